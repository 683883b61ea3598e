// The multilingual recogniser's custom-vocabulary side: building the decoder
// bias for the loaded tokenizer.
#include <cstdlib>
#include <map>

#include "base/text/case_folding.h"
#include "ossavin/asr/streaming/nemotron/streaming_nemotron_multilingual_asr_manager.h"

namespace ossavin {

namespace fs = std::filesystem;

// Unset, empty, "0" and "false" in any letter case mean off. Every other value means on, so "no"
// or "off" switches logging on too.
bool StreamingNemotronMultilingualAsrManager::biasLogEnabled(const char* value) {
    if (!value || !*value) return false;
    const std::string lowered = base::text::lowercased(value);
    return lowered != "0" && lowered != "false";
}

// Replaces the whole term list, then rebuilds the bias from it. The inner block ends before the
// rebuild because rebuildVocabularyBias() takes mutex_ itself.
void StreamingNemotronMultilingualAsrManager::setCustomVocabulary(std::vector<NemotronBiasTerm> terms) {
    {
        std::lock_guard lock(mutex_);
        vocabularyTerms_ = std::move(terms);
    }
    rebuildVocabularyBias();
}

std::vector<NemotronBiasTerm> StreamingNemotronMultilingualAsrManager::vocabularyTerms() const {
    std::lock_guard lock(mutex_);
    return vocabularyTerms_;
}

// True only while a bias is stored and the loaded set has a decoder the bias can act on: either
// decoderJoint, or decoder and joint as a pair.
bool StreamingNemotronMultilingualAsrManager::vocabularyBiasPrefersLogits() const {
    std::lock_guard lock(mutex_);
    return vocabularyBias_ && models_ && (models_->decoderJoint || (models_->decoder && models_->joint));
}

// Hands back the very pointer it was given when there is nothing to add: decoderJoint is already
// there, no folder is known, no bundle is found or loading throws. The caller therefore tests
// decoderJoint on the result instead of catching an error.
std::shared_ptr<const NemotronMultilingualModels> StreamingNemotronMultilingualAsrManager::withLogitsStepDecoder(
    std::shared_ptr<const NemotronMultilingualModels> models, const std::optional<fs::path>& folder,
    const mlrt::ModelConfiguration& configuration) const {
    if (models->decoderJoint || !folder) return models;
    try {
        const auto path = locateOptionalModelBundle(*folder, "decoder_joint.mlmodelc", "decoder_joint.mlpackage");
        if (!path) return models;
        // The set is shared and const, so the decoder goes into a copy. Holders of the old pointer
        // keep seeing an unchanged set.
        auto extended = std::make_shared<NemotronMultilingualModels>(*models);
        extended->decoderJoint = std::shared_ptr<const mlrt::Model>(mlrt::Model::load(*path, configuration));
        extended->decoderJointPredictionOptions = makePredictionOptions(extended->decoderJoint.get());
        logger_.info(
            "Loaded decoder_joint for custom vocabulary — the fused-argmax (B2) path exposes no logits, so biased "
            "decoding uses B1");
        return extended;
    } catch (const std::exception& error) {
        logger_.warning("Custom vocabulary: failed to load decoder_joint from " + folder->string() + ": " +
                        error.what());
        return models;
    }
}

// Copies its inputs under the lock, works unlocked while a model may load and the bias is built,
// then publishes through `store` under the lock again. Each way out that returns normally stores
// something, so a bias from an earlier vocabulary doesn't outlive its terms.
void StreamingNemotronMultilingualAsrManager::rebuildVocabularyBias() {
    std::vector<NemotronBiasTerm> terms;
    std::shared_ptr<const NemotronMultilingualModels> models;
    std::optional<fs::path> folder;
    mlrt::ModelConfiguration configuration;
    {
        std::lock_guard lock(mutex_);
        terms = vocabularyTerms_;
        models = models_;
        folder = modelDirectory_;
        configuration = mlConfiguration_;
    }
    // `extended` equals `models` unless a decoder was added, so passing `models` changes the bias
    // alone.
    auto store = [&](std::unique_ptr<NemotronDecodeBias> bias,
                     const std::shared_ptr<const NemotronMultilingualModels>& extended) {
        std::lock_guard lock(mutex_);
        // A set swapped in meanwhile (a load or cleanup) is not replaced.
        if (extended != models && models_ == models) models_ = extended;
        vocabularyBias_ = std::move(bias);
    };
    // An empty list is how a caller turns biasing off. Terms set before loading stay in
    // vocabularyTerms_, but no bias can be built without a tokenizer.
    if (terms.empty() || !models || !models->tokenizer) {
        store(nullptr, models);
        return;
    }
    auto extended = models;
    // The extra decoder is loaded only when argmax is the sole step decoder. A set with
    // decoderJointNoEncProj, decoderJoint or the decoder and joint pair goes on as it is.
    if (!models->decoderJointNoEncProj && models->decoderJointArgmax && !models->decoderJoint &&
        !(models->decoder && models->joint)) {
        extended = withLogitsStepDecoder(models, folder, configuration);
        if (!extended->decoderJoint) {
            store(nullptr, models);
            logger_.error(
                "Custom vocabulary requires a logits-producing step decoder, but only the fused-argmax "
                "(decoder_joint_argmax) asset is loaded. Vocabulary biasing is DISABLED. Ship the "
                "decoder_joint_noencproj or decoder_joint asset to enable it.");
            return;
        }
    }
    // This only warns; the full list is still passed to make().
    if (terms.size() > NemotronVocabularyBias::kMaximumTerms)
        logger_.warning("Custom vocabulary: only the first " + std::to_string(NemotronVocabularyBias::kMaximumTerms) +
                        " of " + std::to_string(terms.size()) + " terms bias the decoder");
    // Terms without a weight of their own are not counted, and a weight exactly at kMaximumWeight
    // is not heavy.
    std::size_t heavy = 0;
    for (const auto& term : terms)
        if (term.weight && *term.weight > NemotronVocabularyBias::kMaximumWeight) ++heavy;
    if (heavy > 0)
        logger_.warning("Custom vocabulary: " + std::to_string(heavy) +
                        " term(s) with weight > 6.0 use the 4.5 default instead (a weight that large is a CTC "
                        "rescoring value, not a per-token logit bonus)");
    // Maps id to vocabulary piece for ids 0 to vocabSize - 1. Ids the tokenizer has no piece for
    // are left out, so the map may have gaps.
    std::map<std::int64_t, std::string> pieces;
    for (std::int64_t id = 0; id < models->config.vocabSize; ++id)
        if (auto piece = models->tokenizer->rawToken(id)) pieces.emplace(id, std::move(*piece));
    auto bias = NemotronVocabularyBias::make(terms, pieces, NemotronVocabularyBias::kDefaultBoost,
                                             models->config.blankIdx, biasLogEnabled(std::getenv("OSSAVIN_BIAS_LOG")));
    // Read before the move below, which leaves `bias` null whether or not one was built.
    const bool built = bias != nullptr;
    // A null result is stored as well, which clears the previous bias; a decoder loaded above is
    // kept for the next rebuild.
    store(std::move(bias), extended);
    if (!built) {
        logger_.warning("Custom vocabulary: no usable terms after length/weight guards");
    } else if (!extended->decoderJointNoEncProj && extended->decoderJointArgmax) {
        logger_.info(
            "Custom vocabulary active: preferring the logits-producing step decoder over the fused-argmax "
            "(decoder_joint_argmax) asset so emissions can be biased");
    }
}

}  // namespace ossavin
