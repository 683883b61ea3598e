/*
 * Reads pronunciation overrides and finds them in running text. load checks the bytes and hands
 * them to parse, which splits lines into words and token texts; fromTexts then turns those into
 * typed tokens, so both file and in-memory input pass the same token checks. The constructor
 * measures the longest word, and longestMatch relies on that figure to bound its search. The first
 * bad line or token throws, so no partly read lexicon is returned.
 */
#include "ossavin/tts/kokoro/g2p/mandarin/mandarin_custom_lexicon.h"

#include <algorithm>
#include <set>

#include "base/text/character_set.h"
#include "base/text/graphemes.h"
#include "base/text/utf8.h"
#include "ossavin/tts/kokoro/g2p/mandarin/mandarin_bopomofo_map.h"
#include "ossavin/tts/kokoro/roveru_zed_error.h"

namespace ossavin {

namespace {

using asset_reading::redacted;

RoveruZedError lexiconError(const std::string& detail) {
    return RoveruZedError::inputProcessingFailed("MandarinCustomLexicon: " + detail);
}

// Every character of the symbols the Kokoro Mandarin voice reads.
const std::set<std::string>& allowedBopomofo() {
    // Collected from the encoder's own tables, so a symbol added there is accepted here too. Tone
    // digits are added by hand because encode writes them without a table.
    static const std::set<std::string> allowed = [] {
        std::set<std::string> set{"1", "2", "3", "4", "5"};
        for (const auto* map : {&MandarinBopomofoMap::initialMap(), &MandarinBopomofoMap::finalMap()})
            for (const auto& [spelling, symbol] : *map)
                for (const auto character : base::text::graphemes(symbol)) set.emplace(character);
        set.insert(MandarinBopomofoMap::allowedPunctuation().begin(), MandarinBopomofoMap::allowedPunctuation().end());
        return set;
    }();
    return allowed;
}

MandarinCustomLexicon::Token parseToken(const std::string& word, const std::string& token) {
    if (token.empty()) throw lexiconError("'" + redacted(word) + "' has an empty token");
    if (token.front() == '@') {
        // The text after "@" is checked character by character against the allowed set and kept as
        // written; whether the symbols form a sensible syllable is not tested.
        const auto rest = token.substr(1);
        if (rest.empty()) throw lexiconError("'" + redacted(word) + "' has a bare '@' token");
        for (const auto character : base::text::graphemes(rest))
            if (!allowedBopomofo().contains(std::string(character)))
                throw lexiconError("'" + redacted(word) + "' bopomofo token contains char '" + redacted(character) +
                                   "' that is not in the v1.1-zh vocab");
        return MandarinCustomLexicon::Bopomofo{rest};
    }
    const auto syllable = MandarinPinyinNormalizer::parseDigitForm(token);
    if (!syllable)
        throw lexiconError("'" + redacted(word) + "' has invalid pinyin token '" + redacted(token) +
                           "' (expected base+tone-digit, e.g. 'zi4')");
    // Encoded only as a test, with the result dropped: a syllable can have a valid shape and still
    // have no symbols. Failing here reports it while the word is known, and the syllable itself is
    // what gets stored.
    if (!MandarinBopomofoMap::encode(syllable->base, syllable->tone, false))
        throw lexiconError("'" + redacted(word) + "' token '" + redacted(token) +
                           "' parsed but MandarinBopomofoMap can't encode it");
    return *syllable;
}

// The pieces of a line between runs of spaces and tabs; line breaks are no
// separators, so a carriage return stays inside its token.
std::vector<std::string> splitAtBlanks(std::string_view line, const base::text::CharacterSet& blanks) {
    std::vector<std::string> pieces;
    std::string piece;
    for (const auto character : base::text::graphemes(line)) {
        const auto first = base::text::firstScalar(character);
        if (first && blanks.contains(*first)) {
            // Several blanks in a row make no empty piece. The clear is needed after the move,
            // which leaves the string's content unspecified.
            if (!piece.empty()) pieces.push_back(std::move(piece));
            piece.clear();
        } else {
            piece += character;
        }
    }
    if (!piece.empty()) pieces.push_back(std::move(piece));
    return pieces;
}

}  // namespace

// The loop reads the member, since the parameter has already been moved from. The maximum is
// counted in grapheme clusters, the unit longestMatch steps in, and stays 0 for an empty lexicon.
MandarinCustomLexicon::MandarinCustomLexicon(Entries entries) : entries_(std::move(entries)) {
    for (const auto& [word, tokens] : entries_)
        maxKeyCharCount_ = std::max(maxKeyCharCount_, base::text::graphemeCount(word));
}

MandarinCustomLexicon MandarinCustomLexicon::fromTexts(const std::map<std::string, std::vector<std::string>>& entries) {
    Entries parsed;
    for (const auto& [word, texts] : entries) {
        if (word.empty()) throw lexiconError("empty word");
        // A word without tokens would match in longestMatch and yield no pronunciation, so it is
        // refused.
        if (texts.empty()) throw lexiconError("'" + redacted(word) + "' has no tokens");
        auto& tokens = parsed[word];
        for (const auto& text : texts) tokens.push_back(parseToken(word, text));
    }
    return MandarinCustomLexicon(std::move(parsed));
}

MandarinCustomLexicon MandarinCustomLexicon::parse(std::string_view text, const MandarinAssetLimits& limits) {
    const auto blanks = base::text::CharacterSet::whitespaces();
    std::map<std::string, std::vector<std::string>> entries;
    std::size_t lineNumber = 0;
    std::size_t start = 0;
    // The "<=" lets the empty piece after a final line break count as a line: "a\n" has two. Empty
    // text is one blank line and gives an empty lexicon.
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const auto raw = text.substr(start, end - start);
        start = end + 1;
        // Counted before blank lines and comments are skipped, so these use up the limit too and
        // the numbers in error messages match the file.
        if (++lineNumber > limits.maximumLines)
            throw lexiconError("more than " + std::to_string(limits.maximumLines) + " lines");
        const auto line = base::text::trimmed(raw, blanks);
        // Only a "#" at the start of the trimmed line makes a comment; further along it is part of
        // the word or a token.
        if (line.empty() || line.front() == '#') continue;
        const auto pieces = splitAtBlanks(line, blanks);
        if (pieces.size() < 2)
            throw lexiconError("line " + std::to_string(lineNumber) + " has no tokens: '" + redacted(line) + "'");
        const auto& word = pieces.front();
        // Without this check the assignment below would silently replace the earlier tokens.
        // Overriding a word is left to merged.
        if (entries.contains(word))
            throw lexiconError("duplicate word '" + redacted(word) + "' on line " + std::to_string(lineNumber));
        // The number of tokens is not compared with the number of characters in the word.
        entries[word] = std::vector<std::string>(pieces.begin() + 1, pieces.end());
    }
    return fromTexts(entries);
}

MandarinCustomLexicon MandarinCustomLexicon::load(const std::filesystem::path& file,
                                                  const MandarinAssetLimits& limits) {
    const auto bytes = asset_reading::readAsset(file, limits.maximumFileBytes);
    // Checked here because parse does not test the encoding itself.
    if (!base::text::isValidUtf8(bytes)) throw lexiconError("file is not valid UTF-8 at " + file.string());
    return parse(bytes, limits);
}

MandarinCustomLexicon MandarinCustomLexicon::merged(const MandarinCustomLexicon& other) const {
    auto entries = entries_;
    // The other lexicon wins for a shared word, and its token list replaces the old one as a
    // whole. Building a new lexicon from the result measures the longest word again.
    for (const auto& [word, tokens] : other.entries_) entries[word] = tokens;
    return MandarinCustomLexicon(std::move(entries));
}

// The characters must be grapheme clusters, as the key length is counted in them. The returned
// pointer refers into this lexicon's entries, so it must not outlive the lexicon.
std::optional<std::pair<std::size_t, const std::vector<MandarinCustomLexicon::Token>*>>
MandarinCustomLexicon::longestMatch(const std::vector<std::string>& characters, std::size_t start) const {
    if (entries_.empty() || start >= characters.size()) return std::nullopt;
    // With 10 characters, start 8 and a longest word of 4, only lengths 2 and 1 are tried. The
    // check above keeps the unsigned subtraction from wrapping.
    const auto longest = std::min(characters.size() - start, maxKeyCharCount_);
    // Going from long to short makes 重庆市 win over 重庆 when both are entries.
    for (auto length = longest; length > 0; --length) {
        std::string key;
        for (auto i = start; i < start + length; ++i) key += characters[i];
        if (const auto found = entries_.find(key); found != entries_.end())
            return std::make_pair(length, &found->second);
    }
    return std::nullopt;
}

}  // namespace ossavin
