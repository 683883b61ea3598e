#include "ossavin/diarizer/nemotron3/nemotron3_state_updater.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

namespace ossavin {

namespace {

constexpr float nemotron3Ln2 = 0.6931472f;
constexpr float nemotron3Disabled = -std::numeric_limits<float>::infinity();

// Scores of X frames for S speakers, frame-major: the log-odds of each
// speaker plus the frame's log-probability that nobody else speaks.
std::vector<float> logPredScores(std::span<const float> preds, std::int64_t frames, int speakers, float floor) {
    std::vector<float> scores(static_cast<std::size_t>(frames * speakers));
    for (std::int64_t i = 0; i < frames; ++i) {
        const float* p = preds.data() + i * speakers;
        float others = 0;
        for (int j = 0; j < speakers; ++j) others += std::log(std::max(1.0f - p[j], floor));
        for (int k = 0; k < speakers; ++k)
            scores[i * speakers + k] =
                std::log(std::max(p[k], floor)) - std::log(std::max(1.0f - p[k], floor)) + others + nemotron3Ln2;
    }
    return scores;
}

void disableLowScores(std::span<const float> preds, std::vector<float>& scores, std::int64_t frames, int speakers,
                      int minPosScores) {
    std::vector<int> positives(static_cast<std::size_t>(speakers), 0);
    for (std::int64_t i = 0; i < frames; ++i)
        for (int k = 0; k < speakers; ++k)
            if (preds[i * speakers + k] > 0.5f && scores[i * speakers + k] > 0) ++positives[k];
    for (std::int64_t i = 0; i < frames; ++i)
        for (int k = 0; k < speakers; ++k) {
            float& score = scores[i * speakers + k];
            if (preds[i * speakers + k] <= 0.5f)
                score = nemotron3Disabled;
            else if (score <= 0 && positives[k] >= minPosScores)
                score = nemotron3Disabled;
        }
}

// Adds scale × ln 2 to each speaker's k best enabled scores; ties keep the
// earlier frame.
void boostTopKScores(std::vector<float>& scores, std::int64_t frames, int speakers, int k, float scale) {
    if (k <= 0) return;
    std::vector<std::int64_t> chosen;
    for (int s = 0; s < speakers; ++s) {
        chosen.clear();
        for (std::int64_t i = 0; i < frames; ++i) {
            const float score = scores[i * speakers + s];
            if (score == nemotron3Disabled) continue;
            auto better = [&](std::int64_t other) { return score > scores[other * speakers + s]; };
            const auto at = std::find_if(chosen.begin(), chosen.end(), better);
            if (static_cast<int>(chosen.size()) < k) {
                chosen.insert(at, i);
            } else if (at != chosen.end()) {
                chosen.insert(at, i);
                chosen.pop_back();
            }
        }
        for (std::int64_t i : chosen) scores[i * speakers + s] += scale * nemotron3Ln2;
    }
}

}  // namespace

Nemotron3StateUpdater::Nemotron3StateUpdater(Nemotron3Config config, std::vector<float> silenceEmbedding)
    : config_(std::move(config)), silenceEmbedding_(std::move(silenceEmbedding)) {
    config_.validate();
    if (static_cast<std::int64_t>(silenceEmbedding_.size()) != config_.preEncoderDims)
        throw Nemotron3Error::invalidState("the silence embedding holds " + std::to_string(silenceEmbedding_.size()) +
                                           " values, expected " + std::to_string(config_.preEncoderDims));
}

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
    const auto hires =
        highResPredictions.subspan(static_cast<std::size_t>((s + f + lc) * U * S), static_cast<std::size_t>(a * U * S));
    result.probabilities.assign(hires.begin(), hires.end());

    const std::int64_t L = f + a;
    std::vector<float> fifoEmbs(state.fifo.begin(), state.fifo.begin() + f * D);
    fifoEmbs.insert(fifoEmbs.end(), chunkEmbeddings.begin() + lc * D, chunkEmbeddings.begin() + (lc + a) * D);
    std::vector<float> fifoPreds(predictions.begin() + s * S, predictions.begin() + (s + f) * S);
    fifoPreds.insert(fifoPreds.end(), predictions.begin() + (s + f + lc) * S, predictions.begin() + rows * S);

    std::int64_t moved = 0;
    if (a == 0)
        moved = f;
    else if (L > c.fifoLen)
        moved = std::min<std::int64_t>(std::max<std::int64_t>(c.spkcacheUpdatePeriod, L - c.fifoLen), L);

    std::fill(state.fifo.begin(), state.fifo.end(), 0.0f);
    std::fill(state.fifoPreds.begin(), state.fifoPreds.end(), 0.0f);
    std::copy(fifoEmbs.begin() + moved * D, fifoEmbs.end(), state.fifo.begin());
    std::copy(fifoPreds.begin() + moved * S, fifoPreds.end(), state.fifoPreds.begin());
    state.fifoLength = L - moved;

    const std::int64_t X = s + moved;
    if (X <= c.spkcacheLen) {
        std::copy_n(fifoEmbs.begin(), moved * D, state.spkcache.begin() + s * D);
        std::copy_n(fifoPreds.begin(), moved * S, state.spkcachePreds.begin() + s * S);
        state.spkcacheLength = X;
        return result;
    }
    std::vector<float> embs(state.spkcache.begin(), state.spkcache.begin() + s * D);
    embs.insert(embs.end(), fifoEmbs.begin(), fifoEmbs.begin() + moved * D);
    std::vector<float> preds;
    if (state.spkcacheCompressed)
        preds.assign(state.spkcachePreds.begin(), state.spkcachePreds.begin() + s * S);
    else
        preds.assign(predictions.begin(), predictions.begin() + s * S);
    preds.insert(preds.end(), fifoPreds.begin(), fifoPreds.begin() + moved * S);
    Compressed compressed = compressSpkcache(embs, preds, X);
    state.spkcache = std::move(compressed.cache);
    state.spkcachePreds = std::move(compressed.cachePreds);
    state.spkcacheLength = c.spkcacheLen;
    state.spkcacheCompressed = true;
    return result;
}

Nemotron3StateUpdater::Compressed Nemotron3StateUpdater::compressSpkcache(std::span<const float> embs,
                                                                          std::span<const float> preds,
                                                                          std::int64_t X) const {
    const Nemotron3Config& c = config_;
    const int S = c.numSpeakers;
    const std::int64_t D = c.preEncoderDims, K = c.spkcacheLen;
    const float budget = static_cast<float>(c.spkcacheLen / S - c.spkcacheSilFramesPerSpk);
    const int strong = static_cast<int>(c.strongBoostRate * budget);
    const int weak = static_cast<int>(c.weakBoostRate * budget);
    const int minPositives = static_cast<int>(c.minPosScoresRate * budget);

    std::vector<float> scores = logPredScores(preds, X, S, c.predScoreThreshold);
    disableLowScores(preds, scores, X, S, minPositives);
    if (c.scoresBoostLatest > 0 && X > K)
        for (std::int64_t i = K; i < X; ++i)
            for (int k = 0; k < S; ++k)
                if (scores[i * S + k] != nemotron3Disabled) scores[i * S + k] += c.scoresBoostLatest;
    boostTopKScores(scores, X, S, strong, 2.0f);
    boostTopKScores(scores, X, S, weak, 1.0f);
    const std::int64_t silence = c.spkcacheSilFramesPerSpk;
    const std::int64_t frames = X + silence;
    scores.resize(static_cast<std::size_t>(frames * S), std::numeric_limits<float>::infinity());

    // The K best (speaker, frame) pairs by score, equal scores by the
    // smaller speaker-major number q = k × frames + i.
    struct Pair {
        float score;
        std::int64_t q;
    };
    std::vector<Pair> pairs;
    pairs.reserve(static_cast<std::size_t>(frames * S));
    for (int k = 0; k < S; ++k)
        for (std::int64_t i = 0; i < frames; ++i) pairs.push_back({scores[i * S + k], k * frames + i});
    const std::size_t keep = static_cast<std::size_t>(std::min<std::int64_t>(frames * S, K));
    std::partial_sort(
        pairs.begin(), pairs.begin() + static_cast<std::ptrdiff_t>(keep), pairs.end(),
        [](const Pair& x, const Pair& y) { return x.score > y.score || (x.score == y.score && x.q < y.q); });
    const std::int64_t unused = std::max<std::int64_t>(c.maxIndex, frames * S);
    std::vector<std::int64_t> indices(static_cast<std::size_t>(K), unused);
    for (std::size_t j = 0; j < keep; ++j)
        if (pairs[j].score != nemotron3Disabled) indices[j] = pairs[j].q;
    std::sort(indices.begin(), indices.end());

    Compressed out;
    out.cache.assign(static_cast<std::size_t>(K * D), 0.0f);
    out.cachePreds.assign(static_cast<std::size_t>(K * S), 0.0f);
    for (std::int64_t slot = 0; slot < K; ++slot) {
        const std::int64_t q = indices[slot];
        const std::int64_t frame = q == unused ? -1 : q % frames;
        if (frame < 0 || frame >= frames - silence) {
            std::copy_n(silenceEmbedding_.begin(), D, out.cache.begin() + slot * D);
            continue;
        }
        std::copy_n(embs.begin() + frame * D, D, out.cache.begin() + slot * D);
        std::copy_n(preds.begin() + frame * S, S, out.cachePreds.begin() + slot * S);
    }
    return out;
}

}  // namespace ossavin
