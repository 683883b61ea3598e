#pragma once
// Turns the token ids a recogniser emits back into text, from a model's
// id-to-piece file: one JSON object whose member names are decimal ids and
// whose values are the pieces ("▁" stands for a space and marks a word
// start). Decoding only; immutable after loading, so any thread may read it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "base/error/error.h"

namespace ossavin {

// A vocabulary file that is too large or not an object of strings. The text
// names the file and what is wrong with it.
class TokenizerError : public base::Error {
public:
    enum class Kind { tooLarge, notAnObject, nonStringValue, tooManyMembers, notARegularFile };
    TokenizerError(Kind kind, const std::filesystem::path& file, const std::string& detail);
    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

// Bounds on what a vocabulary file may make us read.
struct TokenizerLimits {
    std::uintmax_t maximumFileBytes = std::uintmax_t{64} << 20;
    std::size_t maximumMembers = 1'000'000;
};

class Tokenizer {
public:
    using Limits = TokenizerLimits;

    // Reads the file: read errors (base::FileError) and JSON errors
    // (base::json::DecodingError) pass through; a file that is not an object
    // of strings, or breaks a limit, is a TokenizerError. Member names that
    // are not decimal ids are skipped; when two names give one id ("7",
    // "+7", "007") the member written last in the file wins.
    explicit Tokenizer(const std::filesystem::path& vocabPath, const Limits& limits = {});

    // The pieces of the known ids joined, "▁" turned into spaces, leading and
    // trailing spaces and tabs removed.
    std::string decode(std::span<const std::int64_t> ids) const;
    std::string decode(std::span<const int> ids) const;
    // The raw piece of an id ("▁" kept), or nothing.
    std::optional<std::string> piece(std::int64_t id) const;
    std::optional<std::string> rawToken(std::int64_t id) const { return piece(id); }
    const std::unordered_map<std::int64_t, std::string>& vocabulary() const noexcept { return idToToken_; }

    // The accepted id form: optional single sign, one or more ASCII digits,
    // within the signed 64-bit range. "-0" is 0.
    static std::optional<std::int64_t> parseId(std::string_view name);
    // Trims the Unicode space separators and the horizontal tab from both
    // ends (line breaks stay).
    static std::string trimHorizontalSpace(std::string text);
    // Every "▁" replaced by one space.
    static std::string replaceWordBoundaries(std::string_view piece);

private:
    std::unordered_map<std::int64_t, std::string> idToToken_;
};

}  // namespace ossavin
