/*
 * Reads a symbol table once and then answers lookups from it. The constructor only fetches the
 * text and leaves parsing to fromText, which builds a fresh object and returns it only after the
 * whole text has passed. Both tokenIds overloads search the same map and leave out what it lacks.
 */
#include "ossavin/tts/luxtts/luxtts_tokenizer.h"

#include <charconv>
#include <set>

#include "base/fs/files.h"
#include "base/text/utf8.h"
#include "ossavin/shared/app_logger.h"
#include "ossavin/tts/luxtts/luxtts_types.h"

namespace ossavin {

LuxTtsTokenizer::LuxTtsTokenizer(const std::filesystem::path& tokensFile) {
    std::optional<std::string> text;
    try {
        // A missing file arrives as an empty optional and other failures as exceptions; both end
        // as tokenizerFailed, so callers handle one kind.
        text = base::fs::readRegularFile(tokensFile, kMaximumFileBytes);
    } catch (const std::exception& error) {
        throw LuxTtsError::tokenizerFailed("cannot read " + tokensFile.string() + ": " + error.what());
    }
    if (!text) throw LuxTtsError::tokenizerFailed("cannot read " + tokensFile.string() + ": no such file");
    *this = fromText(*text);
}

LuxTtsTokenizer LuxTtsTokenizer::fromText(std::string_view text) {
    LuxTtsTokenizer tokenizer;
    std::size_t lineNumber = 0;
    std::size_t start = 0;
    // Equality is allowed so that the empty remainder after a final newline is visited and
    // skipped. A last line without a newline sets start past the end, which stops the loop.
    while (start <= text.size()) {
        const auto end = std::min(text.find('\n', start), text.size());
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        ++lineNumber;
        if (line.empty()) continue;
        // Lines are named by number: their bytes come from a downloaded file.
        const auto tab = line.find('\t');
        // A line without a tab leaves this empty and is refused below, so tab is a real position
        // when the symbol is cut out.
        const std::string_view idText = tab == std::string_view::npos ? std::string_view{} : line.substr(tab + 1);
        int id = 0;
        const char* first = idText.data();
        const char* last = idText.data() + idText.size();
        // from_chars does not accept a leading plus, so "+7" is read from the 7; a lone "+" leaves
        // nothing and is malformed.
        if (!idText.empty() && *first == '+') ++first;
        const auto [ptr, ec] = std::from_chars(first, last, id);
        // The whole rest of the line must be the number: "7x", "7 " and a carriage return before
        // the newline fail, as does a value too large for int.
        if (idText.empty() || first == last || ec != std::errc{} || ptr != last) {
            throw LuxTtsError::tokenizerFailed("malformed tokens.txt line " + std::to_string(lineNumber));
        }
        if (!tokenizer.tokenToId_.emplace(std::string(line.substr(0, tab)), id).second) {
            throw LuxTtsError::tokenizerFailed("duplicate token on tokens.txt line " + std::to_string(lineNumber));
        }
        // Tested after the insertion, so exactly 65536 symbols still pass.
        if (tokenizer.tokenToId_.size() > kMaximumSymbols) {
            throw LuxTtsError::tokenizerFailed("tokens.txt holds more than " + std::to_string(kMaximumSymbols) +
                                               " symbols");
        }
    }
    const auto pad = tokenizer.tokenToId_.find("_");
    if (pad == tokenizer.tokenToId_.end()) throw LuxTtsError::tokenizerFailed("tokens.txt has no pad token '_'");
    tokenizer.padId_ = pad->second;
    return tokenizer;
}

std::vector<int> LuxTtsTokenizer::tokenIds(std::string_view phonemes) const {
    std::vector<int> ids;
    // A set, so a symbol that occurs many times is named once, in byte order.
    std::set<std::string> unknown;
    std::size_t position = 0;
    while (position < phonemes.size()) {
        // Steps by whole scalars, not bytes: a two-byte stress mark is one lookup. A table symbol
        // of several scalars can therefore match only through the other overload.
        const auto decoded = base::text::decodeScalar(phonemes, position);
        const std::string_view symbol = phonemes.substr(position, decoded.length);
        position += decoded.length;
        if (const auto found = tokenToId_.find(symbol); found != tokenToId_.end()) {
            ids.push_back(found->second);
        } else {
            unknown.emplace(symbol);
        }
    }
    if (!unknown.empty()) {
        std::string list;
        for (const auto& symbol : unknown) list += (list.empty() ? "" : " ") + symbol;
        AppLogger("LuxTtsTokenizer").warning("Skipped OOV phoneme tokens: " + list);
    }
    return ids;
}

// Takes symbols already split, so they may be longer than one scalar. Unknown ones are dropped
// without a warning, and the result can be shorter than the input or empty.
std::vector<int> LuxTtsTokenizer::tokenIds(const std::vector<std::string>& tokens) const {
    std::vector<int> ids;
    for (const auto& token : tokens) {
        if (const auto found = tokenToId_.find(token); found != tokenToId_.end()) ids.push_back(found->second);
    }
    return ids;
}

}  // namespace ossavin
