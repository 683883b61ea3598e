/*
 * Advances the streaming state after each model run and extracts the speaker probabilities of the
 * newly completed frames. New frames enter the FIFO, its oldest rows move on to the speaker cache,
 * and the cache is compressed back to capacity when they no longer fit. Predictions must come from
 * a run on the same, still unmodified state, because its cache and FIFO lengths are used to locate
 * the rows. All checks come before the first write, so refused input leaves the state unchanged.
 */
#include "ossavin/diarizer/nemotron3/nemotron3_state_updater.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

namespace ossavin {

// The compressor is set up from `config_`, not from the parameter, which has been moved from by
// then. This requires `config_` to be declared before `compressor_` in the class, since members
// are initialised in declaration order.
Nemotron3StateUpdater::Nemotron3StateUpdater(Nemotron3Config config, std::vector<float> silenceEmbedding)
    : config_(std::move(config)),
      silenceEmbedding_(std::move(silenceEmbedding)),
      // Nemotron 3 favours the newest frames only with a positive bonus.
      compressor_({.numSpeakers = config_.numSpeakers,
                   .capacity = config_.spkcacheLen,
                   .silenceSlotsPerSpeaker = config_.spkcacheSilFramesPerSpk,
                   .predScoreThreshold = config_.predScoreThreshold,
                   .scoresBoostLatest = std::max(config_.scoresBoostLatest, 0.0f),
                   .strongBoostRate = config_.strongBoostRate,
                   .weakBoostRate = config_.weakBoostRate,
                   .minPosScoresRate = config_.minPosScoresRate}) {
    config_.validate();
    if (static_cast<std::int64_t>(silenceEmbedding_.size()) != config_.preEncoderDims)
        throw Nemotron3Error::invalidState("the silence embedding holds " + std::to_string(silenceEmbedding_.size()) +
                                           " values, expected " + std::to_string(config_.preEncoderDims));
}

// Counts the frames that remain once both contexts are taken off. With 10 encoder frames, lc = 1
// and rc = 2 this is 7, limited to `chunkLen`; a final chunk of 2 frames gives -1 and is raised to
// 0.
std::int64_t Nemotron3StateUpdater::coreFrames(std::int64_t chunkEncLength, std::int64_t lc,
                                               std::int64_t rc) const noexcept {
    return std::clamp<std::int64_t>(chunkEncLength - lc - rc, 0, config_.chunkLen);
}

Nemotron3ChunkResult Nemotron3StateUpdater::update(Nemotron3StreamingState& state,
                                                   std::span<const float> chunkEmbeddings, std::int64_t chunkEncLength,
                                                   std::span<const float> predictions,
                                                   std::span<const float> highResPredictions, std::int64_t lc,
                                                   std::int64_t rc) const {
    const Nemotron3Config& c = config_;
    const std::int64_t S = c.numSpeakers, D = c.preEncoderDims, U = c.upsampleFactor, C = c.chunkEncFrames();
    auto fail = [](const std::string& text) { throw Nemotron3Error::invalidState(text); };
    auto size = [](const auto& values) { return static_cast<std::int64_t>(values.size()); };
    if (size(state.spkcache) != c.spkcacheLen * D || size(state.spkcachePreds) != c.spkcacheLen * S ||
        size(state.fifo) != c.fifoLen * D || size(state.fifoPreds) != c.fifoLen * S)
        fail("the state's arrays do not have their configured sizes");
    const std::int64_t s = state.spkcacheLength, f = state.fifoLength;
    if (s < 0 || s > c.spkcacheLen || f < 0 || f > c.fifoLen) fail("the state's cache or FIFO length is out of range");
    if (lc < 0 || rc < 0 || lc + rc > C || chunkEncLength < 0 || chunkEncLength > C)
        fail("the chunk's lengths do not fit a chunk of " + std::to_string(C) + " frames");
    const std::int64_t a = coreFrames(chunkEncLength, lc, rc);
    // Prediction rows lie in the order cache, FIFO, left context, new frames. Right-context rows
    // come after these and are not needed, so the arrays may be longer than `rows`.
    const std::int64_t rows = s + f + lc + a;
    if (size(predictions) < rows * S) fail("the predictions are shorter than " + std::to_string(rows) + " frames");
    if (size(highResPredictions) < rows * U * S)
        fail("the 10 ms predictions are shorter than " + std::to_string(rows * U) + " frames");
    if (size(chunkEmbeddings) < (lc + a) * D)
        fail("the chunk embeddings are shorter than " + std::to_string(lc + a) + " frames");

    // From here on nothing can fail.
    Nemotron3ChunkResult result;
    result.numSpeakers = c.numSpeakers;
    result.frameCount = a * U;
    // Every encoder frame has U high-resolution rows of S values. With s = 4, f = 2, lc = 1, a =
    // 3, U = 8 and S = 4, the slice starts at 7 × 32 = 224 and holds 96 values.
    const auto hires =
        highResPredictions.subspan(static_cast<std::size_t>((s + f + lc) * U * S), static_cast<std::size_t>(a * U * S));
    result.probabilities.assign(hires.begin(), hires.end());

    const std::int64_t L = f + a;
    std::vector<float> fifoEmbs(state.fifo.begin(), state.fifo.begin() + f * D);
    fifoEmbs.insert(fifoEmbs.end(), chunkEmbeddings.begin() + lc * D, chunkEmbeddings.begin() + (lc + a) * D);
    // The waiting FIFO rows take their scores from this run instead of the stored `fifoPreds`, so
    // they are rescored with every chunk until they leave. Context rows are left out of both
    // embeddings and scores.
    std::vector<float> fifoPreds(predictions.begin() + s * S, predictions.begin() + (s + f) * S);
    fifoPreds.insert(fifoPreds.end(), predictions.begin() + (s + f + lc) * S, predictions.begin() + rows * S);

    // With no new frames the whole FIFO is flushed into the cache. Otherwise rows move only on
    // overflow, and at least a full update period of them: a capacity of 40, L = 44 and a period
    // of 20 move 20 rows, not 4, and keep 24.
    std::int64_t moved = 0;
    if (a == 0)
        moved = f;
    else if (L > c.fifoLen)
        moved = std::min<std::int64_t>(std::max<std::int64_t>(c.spkcacheUpdatePeriod, L - c.fifoLen), L);

    // Clearing first leaves zeros behind the valid rows. It is possible because the old contents
    // have already been copied to the local vectors, and what remains fits because `moved` covers
    // at least the overflow.
    std::fill(state.fifo.begin(), state.fifo.end(), 0.0f);
    std::fill(state.fifoPreds.begin(), state.fifoPreds.end(), 0.0f);
    std::copy(fifoEmbs.begin() + moved * D, fifoEmbs.end(), state.fifo.begin());
    std::copy(fifoPreds.begin() + moved * S, fifoPreds.end(), state.fifoPreds.begin());
    state.fifoLength = L - moved;

    const std::int64_t X = s + moved;
    // Also taken when nothing moves, as s is within capacity; both copies are then empty.
    if (X <= c.spkcacheLen) {
        std::copy_n(fifoEmbs.begin(), moved * D, state.spkcache.begin() + s * D);
        std::copy_n(fifoPreds.begin(), moved * S, state.spkcachePreds.begin() + s * S);
        state.spkcacheLength = X;
        return result;
    }
    std::vector<float> embs(state.spkcache.begin(), state.spkcache.begin() + s * D);
    embs.insert(embs.end(), fifoEmbs.begin(), fifoEmbs.begin() + moved * D);
    std::vector<float> preds;
    // Before the first compression the cache rows are scored by this run's first s rows.
    // Afterwards the scores stored with the compressed cache are used, and this run's scores for
    // those rows are ignored.
    if (state.spkcacheCompressed)
        preds.assign(state.spkcachePreds.begin(), state.spkcachePreds.begin() + s * S);
    else
        preds.assign(predictions.begin(), predictions.begin() + s * S);
    preds.insert(preds.end(), fifoPreds.begin(), fifoPreds.begin() + moved * S);
    Compressed compressed = compressSpkcache(embs, preds, X);
    state.spkcache = std::move(compressed.cache);
    state.spkcachePreds = std::move(compressed.cachePreds);
    // Compression is reached only with more rows than fit, and the cache counts as full
    // afterwards. The arrays it returns must have the full configured sizes, or the next update
    // refuses the state.
    state.spkcacheLength = c.spkcacheLen;
    state.spkcacheCompressed = true;
    return result;
}

// `embs` and `preds` must both describe `frameCount` rows in the same order, D and S values wide.
// The silence embedding is passed along as the compressor's silence row.
Nemotron3StateUpdater::Compressed Nemotron3StateUpdater::compressSpkcache(std::span<const float> embs,
                                                                          std::span<const float> preds,
                                                                          std::int64_t frameCount) const {
    return compressor_.compress(embs, config_.preEncoderDims, preds, frameCount, silenceEmbedding_);
}

}  // namespace ossavin
