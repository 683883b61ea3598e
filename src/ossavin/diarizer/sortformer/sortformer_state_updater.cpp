/*
 * Applies one model call's results to a streaming session. streamingUpdate first validates all
 * lengths, then cuts the probabilities into confirmed and tentative parts, queues the core frames
 * in the FIFO, and moves frames from its front to the speaker cache once it is over length. Popped
 * frames pass through updateSilenceProfile before they can reach compressSpkcache, so the silence
 * mean already includes them when the cache is compressed. Embedding vectors, prediction vectors
 * and frame counts in the state describe the same frames in the same order, so an edit to one must
 * be matched in the others.
 */
#include "ossavin/diarizer/sortformer/sortformer_state_updater.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace ossavin {

namespace {

// Reads as "required > available", for example "128 > 96"; both numbers count floats, not frames.
std::string lengthText(std::int64_t required, std::size_t available) {
    return std::to_string(required) + " > " + std::to_string(available);
}

}  // namespace

// The compressor's capacity is the same spkcacheLen that triggers compression, which is why
// compressSpkcache can set the cache length to that value without measuring the result.
SortformerStateUpdater::SortformerStateUpdater(const SortformerConfig& config)
    : config_(config),
      compressor_({.numSpeakers = config.numSpeakers,
                   .capacity = config.spkcacheLen,
                   .silenceSlotsPerSpeaker = config.spkcacheSilFramesPerSpk,
                   .predScoreThreshold = config.predScoreThreshold,
                   .scoresBoostLatest = config.scoresBoostLatest,
                   .strongBoostRate = config.strongBoostRate,
                   .weakBoostRate = config.weakBoostRate,
                   .minPosScoresRate = config.minPosScoresRate}) {}

// A logit of 0 gives 0.5. For a very negative logit exp(-x) overflows to infinity and the quotient
// becomes 0, so extreme inputs still land in 0..1.
std::vector<float> SortformerStateUpdater::applySigmoid(std::span<const float> logits) {
    std::vector<float> out(logits.size());
    std::transform(logits.begin(), logits.end(), out.begin(), [](float x) { return 1.0f / (1.0f + std::exp(-x)); });
    return out;
}

StreamingUpdateResult SortformerStateUpdater::streamingUpdate(SortformerStreamingState& state,
                                                              std::span<const float> chunk,
                                                              std::span<const float> preds, int leftContext,
                                                              int rightContext) const {
    const std::int64_t S = config_.numSpeakers, D = config_.preEncoderDims;
    // Both lengths are taken before anything is appended, because they describe the layout of
    // `preds`; the offsets below would be wrong with the updated counts.
    const std::int64_t C = state.spkcacheLength, F = state.fifoLength;

    // Every check first, so a refused update changes nothing.
    if (F > 0 && static_cast<std::int64_t>(preds.size()) < S * (C + F))
        throw SortformerError::insufficientPredsLength("Not enough predictions for FIFO in streaming update: " +
                                                       lengthText(S * (C + F), preds.size()));
    // Integer division drops a trailing partial frame. What remains after both contexts is the
    // core, which may be 0 frames: the update then confirms nothing but still returns the
    // tentative part.
    const std::int64_t chunkFrames = static_cast<std::int64_t>(chunk.size()) / D;
    const std::int64_t core = chunkFrames - leftContext - rightContext;
    if (leftContext < 0 || rightContext < 0 || core < 0)
        throw SortformerError::insufficientChunkLength(
            "Not enough chunk embeddings for streaming update: " +
            lengthText((std::int64_t{std::max(leftContext, 0)} + std::max(rightContext, 0)) * D, chunk.size()));
    // Offsets are in floats. With S 4, C 10, F 5, left context 1, core 6 and right context 7,
    // start is 64, coreEnd 88 and end 116, so `preds` must hold at least 116 values.
    const std::int64_t start = S * (C + F + leftContext);
    const std::int64_t coreEnd = S * (C + F + leftContext + core);
    const std::int64_t end = S * (C + F + leftContext + core + rightContext);
    if (static_cast<std::int64_t>(preds.size()) < end) {
        if (static_cast<std::int64_t>(preds.size()) >= coreEnd)
            throw SortformerError::insufficientPredsLength(
                "Not enough predictions for tentative predictions in streaming update: " +
                lengthText(end, preds.size()));
        throw SortformerError::insufficientPredsLength("Not enough predictions for chunk in streaming update: " +
                                                       lengthText(coreEnd, preds.size()));
    }

    // The model scores the FIFO frames again on every call, so their stored probabilities are
    // replaced by the new ones. This has to precede the append of the confirmed values, which
    // belong behind them.
    if (F > 0) state.fifoPreds.emplace(preds.begin() + S * C, preds.begin() + S * (C + F));
    const auto coreEmbs = chunk.subspan(static_cast<std::size_t>(leftContext * D), static_cast<std::size_t>(core * D));
    StreamingUpdateResult result;
    result.numSpeakers = static_cast<int>(S);
    result.confirmed.assign(preds.begin() + start, preds.begin() + coreEnd);
    result.tentative.assign(preds.begin() + coreEnd, preds.begin() + end);

    // Only the core is queued. Context frames are used for scoring and would enter the queue twice
    // if they were kept here.
    state.fifo.insert(state.fifo.end(), coreEmbs.begin(), coreEmbs.end());
    state.fifoLength = F + core;
    if (!state.fifoPreds) state.fifoPreds.emplace();
    state.fifoPreds->insert(state.fifoPreds->end(), result.confirmed.begin(), result.confirmed.end());

    if (state.fifoLength > config_.fifoLen) {
        // Pops at least a whole update period, so that compression does not run for every chunk,
        // but no more than the FIFO holds. With fifoLen 40, a period of 30 and 46 queued frames,
        // the overflow is 6, n is 30 and 16 frames stay.
        const std::int64_t n = std::min<std::int64_t>(
            state.fifoLength, std::max<std::int64_t>(state.fifoLength - config_.fifoLen, config_.spkcacheUpdatePeriod));
        // Copies, because the erase below would invalidate any view into the FIFO, and the frames
        // are still needed for the cache.
        const std::vector<float> popEmbs(state.fifo.begin(), state.fifo.begin() + n * D);
        const std::vector<float> popPreds(
            state.fifoPreds->begin(),
            state.fifoPreds->begin() + std::min<std::int64_t>(n * S, state.fifoPreds->size()));
        updateSilenceProfile(state, popEmbs, popPreds, n);
        state.fifo.erase(state.fifo.begin(), state.fifo.begin() + n * D);
        state.fifoPreds->erase(state.fifoPreds->begin(), state.fifoPreds->begin() + popPreds.size());
        state.fifoLength -= n;
        state.spkcache.insert(state.spkcache.end(), popEmbs.begin(), popEmbs.end());
        state.spkcacheLength += n;
        if (state.spkcachePreds)
            state.spkcachePreds->insert(state.spkcachePreds->end(), popPreds.begin(), popPreds.end());
        if (state.spkcacheLength > config_.spkcacheLen) {
            // Until the first overflow the cache has no stored probabilities. They are then taken
            // from this call's first S * C values, which cover the cache as it was before the pop,
            // followed by those of the popped frames. Later pops append to the stored ones.
            if (!state.spkcachePreds) {
                std::vector<float> cachePreds(preds.begin(), preds.begin() + S * C);
                cachePreds.insert(cachePreds.end(), popPreds.begin(), popPreds.end());
                state.spkcachePreds = std::move(cachePreds);
            }
            compressSpkcache(state);
        }
    }
    return result;
}

// Folds the silent frames among the popped ones into a running mean, without keeping the frames
// themselves.
void SortformerStateUpdater::updateSilenceProfile(SortformerStreamingState& state, std::span<const float> embs,
                                                  std::span<const float> preds, std::int64_t frameCount) const {
    const std::int64_t S = config_.numSpeakers;
    const std::size_t D = state.meanSilenceEmbedding.size();
    for (std::int64_t i = 0; i < frameCount; ++i) {
        float sum = 0;
        for (std::int64_t s = 0; s < S; ++s) {
            const auto at = static_cast<std::size_t>(i * S + s);
            if (at < preds.size()) sum += preds[at];
        }
        // A frame is silent when its speaker probabilities sum to less than the threshold. Written
        // negated so that a NaN sum also skips the frame and cannot spoil the mean.
        if (!(config_.silenceThreshold > sum)) continue;
        const auto n = static_cast<float>(state.silenceFrameCount);
        for (std::size_t d = 0; d < D; ++d) {
            const std::size_t at = static_cast<std::size_t>(i) * static_cast<std::size_t>(config_.preEncoderDims) + d;
            if (at >= embs.size()) break;
            // Incremental mean: with n 3, a mean of 0.2 and a new value of 0.6, the result is (0.6
            // + 0.6) / 4 = 0.3.
            state.meanSilenceEmbedding[d] = (state.meanSilenceEmbedding[d] * n + embs[at]) / (n + 1);
        }
        state.silenceFrameCount += 1;
    }
}

// Does nothing while the cache has no stored probabilities, since frames cannot be ranked without
// them.
void SortformerStateUpdater::compressSpkcache(SortformerStreamingState& state) const {
    if (!state.spkcachePreds) return;
    std::vector<float>& preds = *state.spkcachePreds;
    const std::int64_t N = state.spkcacheLength;
    // Gives the compressor exactly one row of probabilities per cached frame; rows that are absent
    // count as zero.
    preds.resize(static_cast<std::size_t>(N * config_.numSpeakers), 0.0f);
    auto compressed =
        compressor_.compress(state.spkcache, config_.preEncoderDims, preds, N, state.meanSilenceEmbedding);
    state.spkcache = std::move(compressed.cache);
    state.spkcacheLength = config_.spkcacheLen;
    state.spkcachePreds = std::move(compressed.cachePreds);
}

}  // namespace ossavin
