#include "ossavin/tts/chatterbox/chatterbox_text_support.h"

#include <algorithm>
#include <cerrno>
#include <limits>

#include "base/concurrency/cancellation.h"
#include "base/fs/file_error.h"
#include "base/fs/files.h"
#include "base/text/ascii.h"
#include "base/text/case_folding.h"
#include "base/text/character_set.h"
#include "base/text/graphemes.h"
#include "base/text/utf8.h"
#include "ossavin/tts/chatterbox/chatterbox_error.h"
#include "ossavin/tts/shared/long_text_characters.h"

namespace ossavin::chatterbox_text {

std::string redacted(std::string_view text, std::size_t maximum) {
    if (text.size() > maximum) return "(unrecognised)";
    for (char c : text)
        if (c < 0x20 || c > 0x7e) return "(unprintable)";
    return std::string(text);
}

std::string readTokenizerFile(const std::filesystem::path& file) {
    auto contents = base::fs::readRegularFile(file, kMaximumTokenizerFileBytes);
    if (!contents) throw base::fs::FileError::reading(file, ENOENT);
    return std::move(*contents);
}

void validateTokenIds(const std::unordered_map<std::string, int>& vocab, const std::vector<AddedToken>& added,
                      std::int64_t rows, std::string_view prefix) {
    const auto check = [&](int id, const std::string& token, std::string_view kind) {
        if (id < 0 || id >= rows)
            throw ChatterboxError::malformedAsset(std::string(prefix) + std::string(kind) + " id " +
                                                  std::to_string(id) + " for '" + redacted(token) + "' outside 0..<" +
                                                  std::to_string(rows));
    };
    for (const auto& [token, id] : vocab) check(id, token, "vocab");
    for (const auto& token : added) check(token.id, token.content, "added-token");
}

std::vector<int> encodeSegments(const std::vector<Segment>& segments, const base::text::Regex& splitRegex,
                                const MergeRanks& ranks,
                                const std::function<std::vector<std::string>(const std::string&)>& symbolsOf,
                                const std::function<std::optional<int>(const std::string&)>& idOf,
                                std::size_t maximumTokens) {
    std::vector<int> ids;
    const auto full = [&] { return ids.size() > maximumTokens; };
    // Ends the search of a segment once the window is full; the words are
    // taken one at a time, so a long segment is neither held whole nor read
    // past the window, and its task may stop it between them.
    struct WindowFull {};
    for (const auto& segment : segments) {
        if (full()) break;
        if (const int* id = std::get_if<int>(&segment)) {
            ids.push_back(*id);
            continue;
        }
        try {
            splitRegex.forEachMatch(std::get<std::string>(segment), [&](const base::text::RegexMatch& match) {
                base::checkCancellation();
                std::size_t looked = 0;
                for (const auto& symbol : mergeBytePairs(symbolsOf(match.text()), ranks)) {
                    if (full()) break;
                    // One word of a long text can hold a million symbols.
                    base::checkCancellationEvery(++looked);
                    if (const auto id = idOf(symbol)) ids.push_back(*id);
                }
                if (full()) throw WindowFull{};
            });
        } catch (const WindowFull&) {
            break;
        }
    }
    return ids;
}

std::string normalizePunctuation(std::string_view input, const PunctuationRules& rules) {
    if (input.empty()) return std::string(kEmptyTextSentence);
    // Each step reads the caller's whole text: its task may stop it between
    // them. Only the first and the last character are looked at as
    // characters, without splitting the whole text into them.
    std::string text(input);
    const std::string first(text.substr(0, base::text::nextCharacterBoundary(text, 0)));
    const std::string upper = base::text::uppercased(first);
    if (upper != first && base::text::lowercased(first) == first) text = upper + text.substr(first.size());
    // Runs of white space become one space, found a piece of the text at a time.
    std::string collapsed;
    bool spaceBefore = false;
    forEachCharacterOfLongText(text, [&](std::string_view character) {
        if (base::text::isWhiteSpace(base::text::decodeScalar(character, 0).scalar)) {
            spaceBefore = !collapsed.empty();
            return;
        }
        if (spaceBefore) collapsed += ' ';
        spaceBefore = false;
        collapsed += character;
    });
    for (const auto& [from, to] : rules.replacements) {
        base::checkCancellation();
        collapsed = base::text::replacingAll(std::move(collapsed), from, to);
    }
    base::checkCancellation();
    while (!collapsed.empty() && collapsed.back() == ' ') collapsed.pop_back();
    if (collapsed.empty()) return rules.emptyResult ? std::string(*rules.emptyResult) : collapsed;
    const std::string_view last =
        std::string_view(collapsed).substr(base::text::previousCharacterBoundary(collapsed, collapsed.size()));
    if (std::find(rules.sentenceEnds.begin(), rules.sentenceEnds.end(), last) == rules.sentenceEnds.end())
        collapsed += '.';
    return collapsed;
}

PunctuationRules::Replacements withTypographicFolds(PunctuationRules::Replacements leading) {
    leading.insert(leading.end(), {{"\u2014", "-"},
                                   {"\u2013", "-"},
                                   {" ,", ","},
                                   {"\u201C", "\""},
                                   {"\u201D", "\""},
                                   {"\u2018", "'"},
                                   {"\u2019", "'"}});
    return leading;
}

}  // namespace ossavin::chatterbox_text
