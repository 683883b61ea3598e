#pragma once
// Custom-vocabulary bias for the multilingual decoder. Every term (and each
// alias) becomes a sequence of lower-cased, NFC-composed Unicode scalars with
// the word-start mark "▁" before each word (none when the term starts with a
// CJK character). Vocabulary pieces that can begin a term, or continue a term
// whose beginning ends the text emitted so far, get the term's boost added
// to their logit. The emitted text is kept as a tail no longer than the
// longest term, and the answer is cached until the next emitted piece.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ossavin/asr/streaming/nemotron/nemotron_decode_bias.h"

namespace ossavin {

// The fields of a custom vocabulary term the bias reads.
struct NemotronBiasTerm {
    std::string text;
    std::optional<float> weight;
    std::vector<std::string> aliases;
};

class NemotronVocabularyBias final : public NemotronDecodeBias {
public:
    static constexpr float kDefaultBoost = 4.5f;
    // Larger weights are rescoring values, not logit bonuses.
    static constexpr float kMaximumWeight = 6.0f;
    // Bounds on what one vocabulary may cost: longer surfaces and further
    // terms are left out.
    static constexpr std::size_t kMaximumTerms = 5000;
    static constexpr std::size_t kMaximumSurfaceScalars = 128;

    // Nothing when no term yields a usable surface. `pieces` maps token ids
    // to their raw pieces; pieces shaped "<...>" never take part. With
    // `logFlips`, every choice the bias changes is written to standard error
    // ("bias-flip: '<from>'(<logit>) -> '<to>'(<logit>)").
    static std::unique_ptr<NemotronVocabularyBias> make(const std::vector<NemotronBiasTerm>& terms,
                                                        const std::map<std::int64_t, std::string>& pieces,
                                                        float defaultBoost = kDefaultBoost, std::int64_t blankId = -1,
                                                        bool logFlips = false);

    // Sorted by token id, so equal boosted scores always resolve the same way.
    std::vector<Candidate> candidates() const override;
    void observe(std::int64_t tokenId) override;
    void resetMatchState() override;
    std::unique_ptr<NemotronDecodeBias> clone() const override;
    void noteFlip(std::int64_t from, float fromLogit, std::int64_t to, float toLogit) const override;

    // The boost of a term: its weight when present and at most 6, else the
    // default. No boost (nothing) when that is not positive.
    static std::optional<float> boostFor(const NemotronBiasTerm& term, float defaultBoost);
    // The term's text and aliases with at least 3 non-space characters (2
    // when one is CJK), in order.
    static std::vector<std::string> usableSurfaces(const NemotronBiasTerm& term, float defaultBoost);
    // "New York" → "▁new▁york"; "東京 Tower" → "東京tower".
    static std::u32string pieceForm(const std::string& surface);
    // Lower-cased, then NFC.
    static std::string normalisePiece(const std::string& piece);

    std::size_t entryCount() const noexcept { return shared_->entries.size(); }
    std::size_t tailCap() const noexcept { return shared_->tailCap; }

    // The bias-flip line's number format: the shortest text that reads back
    // as the same float.
    static std::string formatLogit(float value);

private:
    struct Entry {
        std::u32string pieceForm;
        float boost = 0.0f;
    };
    struct TrieNode {
        std::map<char32_t, std::size_t> children;
        std::vector<std::size_t> entryIndices;
    };
    // What never changes after construction, shared by clones.
    struct Tables {
        std::vector<Entry> entries;
        std::vector<TrieNode> trie;  // node 0 is the root
        std::map<std::int64_t, float> freshStart;
        std::unordered_map<std::string, std::vector<std::int64_t>> idsByPiece;
        std::unordered_map<std::int64_t, std::u32string> pieceById;
        std::unordered_map<std::int64_t, std::string> rawPieces;
        std::size_t tailCap = 0;
        std::int64_t blankId = -1;
        bool logFlips = false;
    };

    explicit NemotronVocabularyBias(std::shared_ptr<const Tables> tables) : shared_(std::move(tables)) {}
    static void accumulate(const Tables& tables, const Entry& entry, std::size_t offset,
                           std::map<std::int64_t, float>& into);

    std::shared_ptr<const Tables> shared_;
    std::u32string tail_;
    mutable std::optional<std::vector<Candidate>> cached_;
};

}  // namespace ossavin
