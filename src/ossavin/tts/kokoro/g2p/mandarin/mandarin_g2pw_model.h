#pragma once
// The g2pW polyphone model: a BERT encoder over a sentence, one token per
// character, that scores every reading of the polyphone catalogue for one
// target character. Its folder holds "vocab.txt" (one token per line, the
// line number its id, [CLS] [SEP] [PAD] [UNK] required),
// "POLYPHONIC_CHARS.txt" and the compiled program "g2pw.mlmodelc":
//   input_ids, attention_mask, token_type_ids  int32 [1, N]
//   target_position                            int32 [1]
//   -> logits, one score per catalogue label once flattened
// Only compiled model folders load, on the CPU.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mlrt/model/model.h"
#include "ossavin/tts/kokoro/g2p/mandarin/mandarin_assets.h"
#include "ossavin/tts/kokoro/g2p/mandarin/mandarin_polyphone_catalog.h"

namespace ossavin {

class MandarinBertTokenizer {
public:
    static constexpr std::size_t defaultMaxLength = 512;

    struct Encoded {
        std::vector<std::int32_t> inputIds;
        std::vector<std::int32_t> attentionMask;
        std::vector<std::int32_t> tokenTypeIds;
        std::vector<std::size_t> tokenPositionForChar;
        bool operator==(const Encoded&) const = default;
    };

    // MandarinAssetError "missingSpecialToken" naming the first of [CLS],
    // [SEP], [PAD], [UNK] the map lacks.
    explicit MandarinBertTokenizer(std::unordered_map<std::string, std::int32_t> vocab);
    // "emptyVocab" for a file without text; more lines than
    // limits.maximumLines, or a file that is not UTF-8, are refused too.
    static MandarinBertTokenizer load(const std::filesystem::path& vocabFile, const MandarinAssetLimits& limits = {});

    // The first maxLength - 2 characters between [CLS] and [SEP], padded to
    // maxLength. A maxLength below 2 leaves no room for the two markers and
    // is refused with MandarinAssetError "invalidLength".
    Encoded encode(const std::vector<std::string>& characters, std::size_t maxLength = defaultMaxLength) const;

    const std::unordered_map<std::string, std::int32_t>& vocab() const noexcept { return vocab_; }
    std::int32_t clsId() const noexcept { return clsId_; }
    std::int32_t sepId() const noexcept { return sepId_; }
    std::int32_t padId() const noexcept { return padId_; }
    std::int32_t unkId() const noexcept { return unkId_; }

private:
    std::unordered_map<std::string, std::int32_t> vocab_;
    std::int32_t clsId_ = 0, sepId_ = 0, padId_ = 0, unkId_ = 0;
};

class MandarinG2pwModel {
public:
    MandarinG2pwModel(std::shared_ptr<const mlrt::Model> model, MandarinBertTokenizer tokenizer,
                      MandarinPolyphoneCatalog catalog,
                      std::size_t maxLength = MandarinBertTokenizer::defaultMaxLength);
    // Reads the tokenizer and catalogue and loads the compiled program from
    // the folder.
    static std::shared_ptr<MandarinG2pwModel> load(const std::filesystem::path& folder,
                                                   const MandarinAssetLimits& limits = {});

    // For each resolvable target (a character index inside the kept
    // characters whose character the catalogue lists), the best-scoring of
    // its candidate labels; ties go to the candidate listed first. Errors:
    // MandarinAssetError "missingOutput" / "shapeMismatch", or the runtime's.
    std::map<std::size_t, std::string> disambiguate(const std::vector<std::string>& characters,
                                                    const std::vector<std::ptrdiff_t>& targets);

    const MandarinPolyphoneCatalog& catalog() const noexcept { return catalog_; }

private:
    std::vector<float> runOne(const MandarinBertTokenizer::Encoded& encoded, std::int32_t targetPosition) const;

    std::shared_ptr<const mlrt::Model> model_;
    MandarinBertTokenizer tokenizer_;
    MandarinPolyphoneCatalog catalog_;
    std::size_t maxLength_;
    std::mutex mutex_;
};

}  // namespace ossavin
