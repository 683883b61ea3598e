/*
 * Turns text into token ids for the CTC model, and ids back into text, through one immutable
 * BpeTokenizer shared by pointer. Loading resolves a folder, checks for the tokenizer file and
 * reports failures as CtcTokenizerError; the encoding methods then differ only in whether the
 * word-boundary mark is requested.
 */
#include "ossavin/custom_vocabulary/ctc_tokenizer.h"

#include "ossavin/custom_vocabulary/ctc_models.h"

namespace ossavin {

// The numeric error code is the enumerator's position in Kind, so reordering Kind changes the
// codes.
CtcTokenizerError::CtcTokenizerError(Kind kind, const char* label, const std::string& message, std::exception_ptr cause)
    : base::Error("Ossavin.CtcTokenizer.Error", label, static_cast<int>(kind), message, std::move(cause)),
      kind_(kind) {}

CtcTokenizerError CtcTokenizerError::tokenizerNotFound(const std::filesystem::path& file) {
    return CtcTokenizerError(Kind::tokenizerNotFound, "tokenizerNotFound",
                             "tokenizer.json not found at " + file.string());
}
CtcTokenizerError CtcTokenizerError::missingFile(const std::string& name, const std::filesystem::path& folder) {
    return CtcTokenizerError(Kind::missingFile, "missingFile",
                             "Missing required file '" + name + "' in " + folder.string());
}
// The pointer is both described and stored as the cause; it is not moved, because argument
// evaluation order is unspecified.
CtcTokenizerError CtcTokenizerError::initializationFailed(std::exception_ptr underlying) {
    return CtcTokenizerError(Kind::initializationFailed, "initializationFailed",
                             "Failed to initialize HuggingFace tokenizer: " + base::describe(underlying), underlying);
}

// Always the ctc110m folder; for another variant, pass its folder to the overload below.
std::shared_ptr<const CtcTokenizer> CtcTokenizer::load(const base::fs::Environment& env) {
    return load(CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m, env));
}

std::shared_ptr<const CtcTokenizer> CtcTokenizer::load(const std::filesystem::path& folder) {
    const std::filesystem::path file = folder / "tokenizer.json";
    std::error_code ec;
    // Stands outside the try block, otherwise the catch-all would wrap tokenizerNotFound as
    // initializationFailed.
    if (!std::filesystem::exists(file, ec)) throw CtcTokenizerError::tokenizerNotFound(file);
    try {
        return std::make_shared<const CtcTokenizer>(BpeTokenizer::load(folder));
    } catch (...) {
        throw CtcTokenizerError::initializationFailed(std::current_exception());
    }
}

std::vector<int> CtcTokenizer::encode(std::string_view text) const { return bpeTokenizer_->encode(text, false, true); }

std::vector<int> CtcTokenizer::encodeWithoutBoundary(std::string_view text) const {
    return bpeTokenizer_->encode(text, false, false);
}

// The result has one or two entries and is never empty; the marked encoding is always first.
std::vector<std::vector<int>> CtcTokenizer::encodeVariants(std::string_view text) const {
    std::vector<std::vector<int>> variants{encode(text)};
    std::vector<int> plain = encodeWithoutBoundary(text);
    if (plain != variants.front()) variants.push_back(std::move(plain));
    return variants;
}

std::string CtcTokenizer::decode(const std::vector<int>& ids) const { return bpeTokenizer_->decode(ids); }

}  // namespace ossavin
