#pragma once
// Text of a multilingual Nemotron decode: the shared vocabulary's pieces
// joined, with the language-tag tokens ("<es>") kept out of the text and the
// first tag reported as the detected language. Immutable after loading, so
// several recognisers may share one instance from any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "ossavin/asr/streaming/tokenizer.h"

namespace ossavin {

struct NemotronMultilingualDecoded {
    std::string text;
    std::optional<std::string> detectedLanguage;
    bool operator==(const NemotronMultilingualDecoded&) const = default;
};

class NemotronMultilingualTokenizer {
public:
    // Reads the id-to-piece file; its errors pass through unchanged.
    NemotronMultilingualTokenizer(const std::filesystem::path& vocabPath, std::set<std::int64_t> langTagTokenIds);

    // Pieces of the non-tag ids joined, "▁" as spaces, spaces and tabs trimmed
    // at both ends, runs of spaces collapsed to one; the first tag with a
    // known piece gives the language.
    NemotronMultilingualDecoded decode(std::span<const std::int64_t> ids) const;
    std::optional<std::string> rawToken(std::int64_t id) const { return base_.piece(id); }
    // The tag id whose piece is exactly "<" + code + ">", or nothing.
    std::optional<std::int64_t> langTagTokenId(const std::string& language) const;
    bool isLanguageTag(std::int64_t id) const { return langTagTokenIds_.contains(id); }

    // "<xx>" → "xx"; anything else unchanged.
    static std::string stripAngleBrackets(const std::string& piece);

    const Tokenizer& base() const noexcept { return base_; }
    const std::set<std::int64_t>& langTagTokenIds() const noexcept { return langTagTokenIds_; }

private:
    Tokenizer base_;
    std::set<std::int64_t> langTagTokenIds_;
};

}  // namespace ossavin
