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
#include "ossavin/tts/chatterbox/chatterbox_error.h"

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
    for (const auto& segment : segments) {
        if (full()) break;
        if (const int* id = std::get_if<int>(&segment)) {
            ids.push_back(*id);
            continue;
        }
        for (const auto& match : splitRegex.matches(std::get<std::string>(segment))) {
            base::checkCancellation();
            for (const auto& symbol : mergeBytePairs(symbolsOf(match.text()), ranks)) {
                if (full()) break;
                if (const auto id = idOf(symbol)) ids.push_back(*id);
            }
            if (full()) break;
        }
    }
    return ids;
}

std::string normalizePunctuation(std::string_view input, const PunctuationRules& rules) {
    if (input.empty()) return std::string(kEmptyTextSentence);
    std::string text(input);
    const auto characters = base::text::graphemes(text);
    if (!characters.empty()) {
        const std::string first(characters.front());
        const std::string upper = base::text::uppercased(first);
        if (upper != first && base::text::lowercased(first) == first)
            text = upper + text.substr(characters.front().size());
    }
    std::string collapsed;
    for (const auto piece : base::text::splitAtWhitespace(text)) {
        if (piece.empty()) continue;
        if (!collapsed.empty()) collapsed += ' ';
        collapsed += piece;
    }
    for (const auto& [from, to] : rules.replacements) collapsed = base::text::replacingAll(collapsed, from, to);
    while (!collapsed.empty() && collapsed.back() == ' ') collapsed.pop_back();
    if (collapsed.empty()) return rules.emptyResult ? std::string(*rules.emptyResult) : collapsed;
    const auto last = base::text::graphemes(collapsed).back();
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
