/*
 * Loads the vocabulary, merge ranks and added tokens in the constructor, after which encode only
 * reads them. Encoding gives the shared segment encoder two callbacks: one splits a piece into a
 * symbol per byte, the other looks up a merged symbol's id. The byte table ties them together,
 * since the vocabulary and merges must be written in its characters to match. puncNorm is a
 * separate step that encode does not run, so the caller applies it first.
 */
#include "ossavin/tts/chatterbox/chatterbox_nano_tokenizer.h"

#include "base/concurrency/cancellation.h"
#include "base/text/ascii.h"
#include "base/text/utf8.h"
#include "ossavin/tts/chatterbox/chatterbox_error.h"
#include "ossavin/tts/chatterbox/chatterbox_tokenizer_file.h"

namespace ossavin {

std::array<std::string, 256> ChatterboxNanoTokenizer::bytesToUnicode() {
    std::array<std::string, 256> table;
    char32_t next = 256;
    for (int b = 0; b < 256; ++b) {
        const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
        // The counter advances only for bytes without a printable form. The space, byte 32, comes
        // after 32 such bytes and so becomes 256 + 32 = 288, U+0120.
        base::text::appendScalar(table[static_cast<std::size_t>(b)], printable ? static_cast<char32_t>(b) : next++);
    }
    return table;
}

ChatterboxNanoTokenizer::ChatterboxNanoTokenizer(const std::filesystem::path& vocabFile,
                                                 const std::filesystem::path& mergesFile,
                                                 const std::filesystem::path& addedTokensFile)
    : splitRegex_(R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)"),
      byteChars_(bytesToUnicode()) {
    vocab_ = chatterbox_text::readIdObject(vocabFile);
    const std::string merges = chatterbox_text::readTokenizerFile(mergesFile);
    if (!base::text::isValidUtf8(merges))
        throw ChatterboxError::malformedAsset(mergesFile.filename().string() + ": not UTF-8 text");
    int rank = 0;
    for (const auto line : base::text::splitDroppingEmpty(merges, '\n')) {
        if (line.starts_with("#")) continue;
        if (static_cast<std::size_t>(rank) >= chatterbox_text::kMaximumTokenizerEntries)
            throw ChatterboxError::malformedAsset(mergesFile.filename().string() + ": over " +
                                                  std::to_string(chatterbox_text::kMaximumTokenizerEntries) +
                                                  " merges");
        // The key is the whole line, both halves with their separator. A repeated line takes the
        // later rank, and the count still moves on.
        mergeRank_.insert_or_assign(std::string(line), rank++);
    }
    std::vector<chatterbox_text::AddedToken> added;
    for (auto& [content, id] : chatterbox_text::readIdObject(addedTokensFile)) added.push_back({content, id, 0});
    addedTokens_ = chatterbox_text::AddedTokenSet(std::move(added));
}

// Covers the ids of both the vocabulary and the added tokens, because the synthesizer uses encoded
// ids directly as rows of the text table.
void ChatterboxNanoTokenizer::validate(std::int64_t rows) const {
    chatterbox_text::validateTokenIds(vocab_, addedTokens_.tokens(), rows, "");
}

std::vector<int> ChatterboxNanoTokenizer::encode(std::string_view text, std::size_t maximumTokens) const {
    return chatterbox_text::encodeSegments(
        chatterbox_text::splitAddedTokens(text, addedTokens_, false), splitRegex_, mergeRank_,
        [this](const std::string& piece) {
            std::vector<std::string> symbols;
            symbols.reserve(piece.size());
            for (std::size_t i = 0; i < piece.size(); ++i) {
                // One word of a long text can hold a million bytes.
                base::checkCancellationEvery(i);
                // The cast keeps bytes from 128 up from becoming negative indices where char is
                // signed. An e with acute accent, bytes 195 and 169, starts as two symbols.
                symbols.push_back(byteChars_[static_cast<unsigned char>(piece[i])]);
            }
            return symbols;
        },
        [this](const std::string& symbol) -> std::optional<int> {
            const auto found = vocab_.find(symbol);
            if (found == vocab_.end()) return std::nullopt;
            return found->second;
        },
        maximumTokens);
}

std::string ChatterboxNanoTokenizer::puncNorm(std::string_view text) {
    // Built once, on the first call, even if several threads arrive together.
    static const chatterbox_text::PunctuationRules rules{
        chatterbox_text::withTypographicFolds({{"\u2026", ", "}, {":", ","}}), {".", "!", "?", "-", ","}, std::nullopt};
    return chatterbox_text::normalizePunctuation(text, rules);
}

}  // namespace ossavin
