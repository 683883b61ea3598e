#pragma once
// The companion CTC model's tokenizer: one BpeTokenizer loaded from the
// model's folder, with the encodings the boosting stages use.

#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/fs/environment.h"
#include "ossavin/custom_vocabulary/bpe_tokenizer.h"

namespace ossavin {

class CtcTokenizerError : public base::Error {
public:
    enum class Kind { tokenizerNotFound, missingFile, initializationFailed };
    // "tokenizer.json not found at <path>"
    static CtcTokenizerError tokenizerNotFound(const std::filesystem::path& file);
    // "Missing required file '<name>' in <folder>"
    static CtcTokenizerError missingFile(const std::string& name, const std::filesystem::path& folder);
    // "Failed to initialize HuggingFace tokenizer: " + the underlying error's text.
    static CtcTokenizerError initializationFailed(std::exception_ptr underlying);
    Kind kind() const noexcept { return kind_; }

private:
    CtcTokenizerError(Kind kind, const char* label, const std::string& message, std::exception_ptr cause = nullptr);
    Kind kind_;
};

class CtcTokenizer {
public:
    // From the default folder of the 110M companion model under env's data
    // home (Ossavin/Models/parakeet-ctc-110m-coreml).
    static std::shared_ptr<const CtcTokenizer> load(
        const base::fs::Environment& env = base::fs::Environment::process());
    // Missing "tokenizer.json": tokenizerNotFound; any other loading error
    // is wrapped as initializationFailed.
    static std::shared_ptr<const CtcTokenizer> load(const std::filesystem::path& folder);

    // With the word-boundary mark in front.
    std::vector<int> encode(std::string_view text) const;
    std::vector<int> encodeWithoutBoundary(std::string_view text) const;
    // The encoding with the mark, then the one without it when it differs.
    std::vector<std::vector<int>> encodeVariants(std::string_view text) const;
    // The text of token ids (BpeTokenizer::decode).
    std::string decode(const std::vector<int>& ids) const;

    const BpeTokenizer& bpeTokenizer() const noexcept { return *bpeTokenizer_; }

    explicit CtcTokenizer(std::shared_ptr<const BpeTokenizer> tokenizer) : bpeTokenizer_(std::move(tokenizer)) {}

private:
    std::shared_ptr<const BpeTokenizer> bpeTokenizer_;
};

}  // namespace ossavin
