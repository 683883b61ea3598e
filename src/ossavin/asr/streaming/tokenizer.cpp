/*
 * Loads a JSON map from ids to text pieces and turns sequences of ids into readable text. The
 * constructor checks the file's type and size, parses it and confirms a flat object of strings.
 * Only then does it rescan the raw text for the members in written order, because that scan does
 * no syntax checking of its own. Names that parseId accepts fill idToToken_, which the const
 * lookups read. Decoding joins the pieces first, then replaces word boundaries, then trims the
 * whole result once.
 */
#include "ossavin/asr/streaming/tokenizer.h"

#include <charconv>
#include <system_error>
#include <utility>
#include <vector>

#include "base/fs/files.h"
#include "base/json/parse.h"
#include "base/text/character_set.h"

namespace ossavin {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWordBoundary = "\xE2\x96\x81";  // U+2581

const char* label(TokenizerError::Kind kind) {
    switch (kind) {
        case TokenizerError::Kind::tooLarge: return "tooLarge";
        case TokenizerError::Kind::notAnObject: return "notAnObject";
        case TokenizerError::Kind::nonStringValue: return "nonStringValue";
        case TokenizerError::Kind::tooManyMembers: return "tooManyMembers";
        case TokenizerError::Kind::notARegularFile: return "notARegularFile";
    }
    // Reached only when a value outside the enumerators was cast to Kind.
    return "unknown";
}

// End (one past the closing quote) of the JSON string literal starting at
// `begin`, which holds the opening quote.
std::size_t endOfStringLiteral(std::string_view text, std::size_t begin) {
    std::size_t i = begin + 1;
    while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
    return i + 1;
}

std::size_t skipSpace(std::string_view text, std::size_t i) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    return i;
}

// The members of a flat object of strings in the order the file writes them.
// The text has already been parsed and checked to be exactly such an object,
// so the scan only needs to find the literals; each literal is decoded by
// the JSON parser itself.
std::vector<std::pair<std::string, std::string>> membersInFileOrder(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> members;
    // The first brace is the top-level one, since only white space can precede it in text that
    // parsed as an object.
    std::size_t i = text.find('{') + 1;
    while (true) {
        i = skipSpace(text, i);
        if (i >= text.size() || text[i] == '}') break;
        if (text[i] == ',') {
            ++i;
            continue;
        }
        // In {"7":"a","8":"b"} the first key spans 1 to 4, the colon sits at 4, the value spans 5
        // to 8, and the next round skips the comma at 8. Both slices keep their quotes, so each
        // one is a complete JSON string for the parser.
        std::size_t keyEnd = endOfStringLiteral(text, i);
        std::string key = base::json::parse(text.substr(i, keyEnd - i)).asString();
        i = skipSpace(text, keyEnd);
        i = skipSpace(text, i + 1);  // the colon
        std::size_t valueEnd = endOfStringLiteral(text, i);
        std::string value = base::json::parse(text.substr(i, valueEnd - i)).asString();
        members.emplace_back(std::move(key), std::move(value));
        i = valueEnd;
    }
    return members;
}

}  // namespace

// The numeric code is the enumerator's position, from 0 for tooLarge to 4 for notARegularFile, so
// reordering Kind changes the codes.
TokenizerError::TokenizerError(Kind kind, const fs::path& file, const std::string& detail)
    : base::Error("Ossavin.TokenizerError", label(kind), static_cast<int>(kind),
                  "Vocabulary file " + file.string() + ": " + detail),
      kind_(kind) {}

Tokenizer::Tokenizer(const fs::path& vocabPath, const Limits& limits) {
    using Kind = TokenizerError::Kind;
    std::error_code ec;
    auto status = fs::status(vocabPath, ec);
    // A FIFO or device would block or never end; the read reports missing files.
    if (!ec && fs::exists(status) && !fs::is_regular_file(status))
        throw TokenizerError(Kind::notARegularFile, vocabPath, "not a regular file");
    if (!ec && fs::exists(status)) {
        // Rejects an oversized file before any of it is loaded. A failure to get the size is not
        // reported here; the read below decides.
        auto size = fs::file_size(vocabPath, ec);
        if (!ec && size > limits.maximumFileBytes)
            throw TokenizerError(Kind::tooLarge, vocabPath,
                                 "larger than " + std::to_string(limits.maximumFileBytes) + " bytes");
    }
    const std::string text = base::fs::readTextFile(vocabPath);
    // Checked again on the bytes actually read, because the size query may have failed or the file
    // may have grown since.
    if (text.size() > limits.maximumFileBytes)
        throw TokenizerError(Kind::tooLarge, vocabPath,
                             "larger than " + std::to_string(limits.maximumFileBytes) + " bytes");
    const base::json::Value root = base::json::parse(text);
    if (!root.isObject()) throw TokenizerError(Kind::notAnObject, vocabPath, "the top level is not an object");
    const auto& object = root.asObject();
    // The rescan below assumes that every value is a string literal; a number or nested object
    // would throw its positions off.
    for (const auto& [name, value] : object)
        if (!value.isString())
            throw TokenizerError(Kind::nonStringValue, vocabPath, "the value of \"" + name + "\" is not a string");

    auto members = membersInFileOrder(text);
    // The list holds repeated names separately, so duplicates count towards the limit.
    if (members.size() > limits.maximumMembers)
        throw TokenizerError(Kind::tooManyMembers, vocabPath,
                             "more than " + std::to_string(limits.maximumMembers) + " members");
    idToToken_.reserve(members.size());
    // Assigning in file order lets a later spelling of the same id overwrite the earlier piece.
    for (auto& [name, piece] : members)
        if (auto id = parseId(name)) idToToken_[*id] = std::move(piece);
}

std::optional<std::int64_t> Tokenizer::parseId(std::string_view name) {
    bool negative = false;
    // Only one sign is removed, so "+-5" fails the digit check below.
    if (!name.empty() && (name.front() == '+' || name.front() == '-')) {
        negative = name.front() == '-';
        name.remove_prefix(1);
    }
    if (name.empty()) return std::nullopt;
    for (char c : name)
        if (c < '0' || c > '9') return std::nullopt;
    // Parse the magnitude as unsigned so that the most negative id fits.
    std::uint64_t magnitude = 0;
    auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), magnitude);
    // Digits that exceed 64 unsigned bits are reported here as out of range.
    if (error != std::errc() || end != name.data() + name.size()) return std::nullopt;
    constexpr std::uint64_t maxPositive = static_cast<std::uint64_t>(INT64_MAX);
    if (!negative) {
        if (magnitude > maxPositive) return std::nullopt;
        return static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > maxPositive + 1) return std::nullopt;
    // The magnitude 9223372036854775808 has no positive signed counterpart, so it cannot be
    // converted and then negated like the others.
    if (magnitude == maxPositive + 1) return INT64_MIN;
    return -static_cast<std::int64_t>(magnitude);
}

std::string Tokenizer::replaceWordBoundaries(std::string_view piece) {
    std::string out;
    out.reserve(piece.size());
    std::size_t i = 0;
    while (i < piece.size()) {
        // compare clamps its range at the end of the piece, so a tail shorter than the marker is
        // simply copied.
        if (piece.compare(i, kWordBoundary.size(), kWordBoundary) == 0) {
            out += ' ';
            i += kWordBoundary.size();
        } else {
            out += piece[i++];
        }
    }
    return out;
}

std::string Tokenizer::trimHorizontalSpace(std::string text) {
    static const base::text::CharacterSet spaces = base::text::CharacterSet::whitespaces();
    // Pure ASCII ends are the common case; only call into the Unicode sets
    // when an end byte is not plain text.
    auto plain = [](unsigned char c) { return c < 0x80 && c != ' ' && c != '\t'; };
    if (text.empty() ||
        (plain(static_cast<unsigned char>(text.front())) && plain(static_cast<unsigned char>(text.back()))))
        return text;
    return base::text::trimmed(text, spaces);
}

std::string Tokenizer::decode(std::span<const std::int64_t> ids) const {
    std::string joined;
    for (std::int64_t id : ids)
        if (auto it = idToToken_.find(id); it != idToToken_.end()) joined += it->second;
    // Trimming comes last, so only the outer spaces go: "▁he", "llo", "▁you" join to "▁hello▁you"
    // and give "hello you".
    return trimHorizontalSpace(replaceWordBoundaries(joined));
}

std::string Tokenizer::decode(std::span<const int> ids) const {
    std::vector<std::int64_t> wide(ids.begin(), ids.end());
    return decode(std::span<const std::int64_t>(wide));
}

std::optional<std::string> Tokenizer::piece(std::int64_t id) const {
    if (auto it = idToToken_.find(id); it != idToToken_.end()) return it->second;
    return std::nullopt;
}

}  // namespace ossavin
