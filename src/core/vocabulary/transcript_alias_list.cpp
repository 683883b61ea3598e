/*
 * Turns the edited text of an alias list into checked aliases and back. Parsing goes line by line,
 * tests each line from its syntax to its uniqueness, and stops at the first problem with an error
 * made by one of the factories. The factories put the message and the numbers behind it into the
 * same error, so a caller can show the text or read the parts. Writing does no such checks and
 * only leaves out incomplete pairs.
 */
#include "core/vocabulary/transcript_alias_list.h"

#include <unordered_map>

#include "core/vocabulary/transcript_lexical_normalizer.h"
#include "core/vocabulary/vocabulary_text.h"

namespace vantoril::core {

namespace {

const char* labelOf(TranscriptAliasListError::Kind kind) {
    using K = TranscriptAliasListError::Kind;
    switch (kind) {
        case K::invalidSyntax: return "invalidSyntax";
        case K::emptySpokenForm: return "emptySpokenForm";
        case K::emptyWrittenForm: return "emptyWrittenForm";
        case K::unsupportedSpokenForm: return "unsupportedSpokenForm";
        case K::duplicateSpokenForm: return "duplicateSpokenForm";
        case K::valueTooLong: return "valueTooLong";
        case K::tooManyAliases: return "tooManyAliases";
    }
    return "";
}

std::string lineText(int line) { return "Line " + std::to_string(line); }

}  // namespace

// The enumerator's position doubles as the numeric error code, from 0 for invalidSyntax to 6 for
// tooManyAliases, so a kind inserted in the middle would renumber those after it. A line,
// firstLine or maximum of 0 and an empty side mean that the value does not apply to the kind.
TranscriptAliasListError::TranscriptAliasListError(Kind kind, const std::string& message, int line, int firstLine,
                                                   std::string side, int maximum)
    : base::Error(domainName, labelOf(kind), static_cast<int>(kind), message),
      kind_(kind),
      line_(line),
      firstLine_(firstLine),
      side_(std::move(side)),
      maximum_(maximum) {}

TranscriptAliasListError TranscriptAliasListError::invalidSyntax(int line) {
    return {Kind::invalidSyntax, lineText(line) + " must use spoken phrase => written term.", line, 0, {}, 0};
}

TranscriptAliasListError TranscriptAliasListError::emptySpokenForm(int line) {
    return {Kind::emptySpokenForm, lineText(line) + " needs a spoken phrase before =>.", line, 0, {}, 0};
}

TranscriptAliasListError TranscriptAliasListError::emptyWrittenForm(int line) {
    return {Kind::emptyWrittenForm, lineText(line) + " needs a written term after =>.", line, 0, {}, 0};
}

TranscriptAliasListError TranscriptAliasListError::unsupportedSpokenForm(int line) {
    return {Kind::unsupportedSpokenForm,
            lineText(line) + "'s spoken phrase may contain only words separated by spaces.",
            line,
            0,
            {},
            0};
}

TranscriptAliasListError TranscriptAliasListError::duplicateSpokenForm(int line, int firstLine) {
    return {Kind::duplicateSpokenForm,
            lineText(line) + " duplicates the spoken phrase on line " + std::to_string(firstLine) + ".",
            line,
            firstLine,
            {},
            0};
}

TranscriptAliasListError TranscriptAliasListError::valueTooLong(int line, std::string side, int maximum) {
    // Built before the return statement because side is moved into the error there.
    const std::string message =
        lineText(line) + "'s " + side + " side exceeds " + std::to_string(maximum) + " characters.";
    return {Kind::valueTooLong, message, line, 0, std::move(side), maximum};
}

TranscriptAliasListError TranscriptAliasListError::tooManyAliases(int maximum) {
    return {Kind::tooManyAliases,
            "Use at most " + std::to_string(maximum) + " phrase corrections per app.",
            0,
            0,
            {},
            maximum};
}

std::vector<TranscriptAlias> TranscriptAliasList::parse(std::string_view text) {
    using vocabulary_text::characterCount;
    std::vector<TranscriptAlias> result;
    std::unordered_map<std::string, int> lineByKey;
    int lineNumber = 0;
    std::size_t start = 0;
    // The comparison includes the end of the text, so a text without a final line feed and one
    // with it both finish properly. For "a => b\n", 7 bytes long, the second round starts at 7,
    // sees an empty line and sets start to 8, which ends the loop.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        // Counted before blank lines are skipped, so the numbers in errors match the lines of the
        // text as typed.
        ++lineNumber;
        const std::string line = vocabulary_text::trimmed(text.substr(start, end - start));
        start = end + 1;
        if (line.empty()) continue;

        // The first arrow splits the line, and later ones belong to the written term: "a => b =>
        // c" gives "a" and "b => c".
        const std::size_t arrow = line.find("=>");
        if (arrow == std::string::npos) throw TranscriptAliasListError::invalidSyntax(lineNumber);
        const std::string spoken = vocabulary_text::trimmed(std::string_view(line).substr(0, arrow));
        const std::string written = vocabulary_text::trimmed(std::string_view(line).substr(arrow + 2));
        if (spoken.empty()) throw TranscriptAliasListError::emptySpokenForm(lineNumber);
        if (written.empty()) throw TranscriptAliasListError::emptyWrittenForm(lineNumber);
        // Lengths are counted in characters, not bytes, and a side of exactly the maximum length
        // still passes.
        if (characterCount(spoken) > static_cast<std::size_t>(maximumSpokenLength))
            throw TranscriptAliasListError::valueTooLong(lineNumber, "spoken", maximumSpokenLength);
        if (characterCount(written) > static_cast<std::size_t>(maximumWrittenLength))
            throw TranscriptAliasListError::valueTooLong(lineNumber, "written", maximumWrittenLength);
        // Uniqueness is judged on the key, so "New York" and "new  york" count as the same spoken
        // phrase.
        std::optional<std::string> key = TranscriptLexicalNormalizer::phraseKey(spoken);
        if (!key) throw TranscriptAliasListError::unsupportedSpokenForm(lineNumber);
        // When the key is already there, emplace leaves the map unchanged and found points to the
        // earlier entry, whose value is the first line to name in the error.
        const auto [found, inserted] = lineByKey.emplace(std::move(*key), lineNumber);
        if (!inserted) throw TranscriptAliasListError::duplicateSpokenForm(lineNumber, found->second);
        TranscriptAlias alias;
        alias.spoken = spoken;
        alias.written = written;
        result.push_back(std::move(alias));
        // Tested after the insertion, so 100 aliases pass and the 101st throws; blank lines do not
        // count.
        if (result.size() > static_cast<std::size_t>(maximumCount))
            throw TranscriptAliasListError::tooManyAliases(maximumCount);
    }
    return result;
}

std::string TranscriptAliasList::serialize(const std::vector<TranscriptAlias>& aliases) {
    std::string text;
    bool first = true;
    for (const TranscriptAlias& alias : aliases) {
        if (alias.spoken.empty() || alias.written.empty()) continue;
        // A flag decides on the line feed, not the position in the list, because the first aliases
        // may have been skipped.
        if (!first) text += '\n';
        first = false;
        text += alias.spoken;
        text += " => ";
        text += alias.written;
    }
    return text;
}

}  // namespace vantoril::core
