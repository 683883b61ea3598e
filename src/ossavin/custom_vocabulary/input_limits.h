#pragma once
// Limits on the files custom-vocabulary boosting reads. Tokenizer and token
// tables come from the model hub and vocabulary files from the user, so each
// reader bounds what it accepts and fails with a clear error instead of
// exhausting memory or time. Nesting depth is bounded by the JSON parser
// (base::json::kMaximumNestingDepth).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error/error.h"

namespace ossavin {

struct BoostingInputLimits {
    BoostingInputLimits() = delete;
    // A hub tokenizer file of a few thousand pieces is well under 1 MiB;
    // large multilingual ones stay below 20 MiB.
    static constexpr std::uintmax_t maxTokenizerFileBytes = 64ull << 20;
    static constexpr std::uintmax_t maxTokenTableFileBytes = 32ull << 20;
    static constexpr std::uintmax_t maxVocabularyFileBytes = 16ull << 20;
    static constexpr std::size_t maxTokenPieces = 1'000'000;
    static constexpr std::size_t maxMergeRules = 1'000'000;
    static constexpr std::size_t maxAddedTokens = 100'000;
    static constexpr std::size_t maxVocabularyTerms = 100'000;
};

class BoostingInputError : public base::Error {
public:
    enum class Kind { fileTooLarge, tooManyEntries };

    // "<what> at <path> is larger than the limit of <limit> bytes"
    static BoostingInputError fileTooLarge(const std::string& what, const std::filesystem::path& path,
                                           std::uintmax_t limit);
    // "<what> holds more than the limit of <limit> entries"
    static BoostingInputError tooManyEntries(const std::string& what, std::size_t limit);

    Kind kind() const noexcept { return kind_; }

private:
    BoostingInputError(Kind kind, const char* label, const std::string& message);
    Kind kind_;
};

// The whole file, refused before reading when it is larger than maxBytes.
// Read errors are base::fs::FileError.
std::vector<std::uint8_t> readBoundedFile(const std::filesystem::path& path, std::uintmax_t maxBytes,
                                          const std::string& what);

}  // namespace ossavin
