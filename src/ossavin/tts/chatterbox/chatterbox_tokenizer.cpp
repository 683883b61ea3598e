/*
 * Turns text into token ids for the multilingual engine. The constructor fills the vocabulary,
 * added tokens and merge ranks from one parsed file, and encoding then only reads them. Encoding
 * rewrites the whole text first (case, decomposition, language tag, spaces), cuts it at the added
 * tokens, and hands the segments to the shared encoder with two callbacks: one splits a word into
 * symbols, the other maps a symbol to its id. The punctuation clean-up is static and needs none of
 * the loaded tables.
 */
#include "ossavin/tts/chatterbox/chatterbox_tokenizer.h"

#include "base/concurrency/cancellation.h"
#include "base/text/ascii.h"
#include "base/text/case_folding.h"
#include "base/text/normalization.h"
#include "base/text/utf8.h"
#include "ossavin/tts/chatterbox/chatterbox_error.h"
#include "ossavin/tts/chatterbox/chatterbox_tokenizer_file.h"

namespace ossavin {

ChatterboxTokenizer::ChatterboxTokenizer(const std::filesystem::path& tokenizerJson)
    : splitRegex_(R"([\w]+|[^\w\s]+)") {
    auto file = chatterbox_text::readMultilingualTokenizer(tokenizerJson);
    vocab_ = std::move(file.vocab);
    addedTokens_ = chatterbox_text::AddedTokenSet(std::move(file.addedTokens));
    mergeRank_ = std::move(file.mergeRanks);
    // A vocabulary without "[UNK]" falls back to id 1, which validate() still checks against the
    // row count.
    const auto unknown = vocab_.find("[UNK]");
    unkId_ = unknown != vocab_.end() ? unknown->second : 1;
}

void ChatterboxTokenizer::validate(std::int64_t rows) const {
    chatterbox_text::validateTokenIds(vocab_, addedTokens_.tokens(), rows, "tokenizer ");
    if (unkId_ < 0 || unkId_ >= rows)
        throw ChatterboxError::malformedAsset("tokenizer [UNK] id " + std::to_string(unkId_) + " out of range");
}

std::vector<int> ChatterboxTokenizer::encode(std::string_view text, std::string_view languageId,
                                             std::size_t maximumTokens) const {
    // Each step reads the caller's whole text: its task may stop it between them.
    std::string prepared = base::text::lowercased(text);
    base::checkCancellation();
    prepared = base::text::normalized(prepared, base::text::NormalizationForm::nfkd);
    base::checkCancellation();
    prepared = "[" + base::text::lowercased(languageId) + "]" + prepared;
    // NFKD turns a no-break space into a plain one, so spaces are replaced only after it. "Hi you"
    // with language "EN" becomes "[en]hi[SPACE]you".
    prepared = base::text::replacingAll(std::move(prepared), " ", "[SPACE]");
    base::checkCancellation();
    return chatterbox_text::encodeSegments(
        chatterbox_text::splitAddedTokens(prepared, addedTokens_, true), splitRegex_, mergeRank_,
        [](const std::string& word) {
            std::vector<std::string> symbols;
            base::text::forEachScalar(word, [&](char32_t, std::size_t begin, std::size_t end) {
                // One word of a long text can hold a million symbols.
                base::checkCancellationEvery(symbols.size());
                symbols.emplace_back(word.substr(begin, end - begin));
            });
            return symbols;
        },
        [this](const std::string& symbol) -> std::optional<int> {
            // The lookup never returns none: a symbol outside the vocabulary still takes a place
            // in the output, as unkId_.
            const auto found = vocab_.find(symbol);
            return found != vocab_.end() ? found->second : unkId_;
        },
        maximumTokens);
}

std::string ChatterboxTokenizer::puncNorm(std::string_view text) {
    // Built on the first call and shared by later ones; C++ makes this initialization thread-safe.
    static const chatterbox_text::PunctuationRules rules{
        chatterbox_text::withTypographicFolds(
            {{"...", ", "}, {"\u2026", ", "}, {":", ","}, {" - ", ", "}, {";", ", "}}),
        {".", "!", "?", "-", ",", "\u3001", "\uFF0C", "\u3002", "\uFF1F", "\uFF01"},
        "."};
    return chatterbox_text::normalizePunctuation(text, rules);
}

}  // namespace ossavin
