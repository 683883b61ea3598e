#include "ossavin/diarizer/sortformer/sortformer_state_updater.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace ossavin {

namespace {

constexpr float kLn2 = 0.6931472f;
constexpr float kLn4 = 1.3862944f;

std::string lengthText(std::int64_t required, std::size_t available) {
    return std::to_string(required) + " > " + std::to_string(available);
}

}  // namespace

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
    const std::int64_t C = state.spkcacheLength, F = state.fifoLength;

    // Every check first, so a refused update changes nothing.
    if (F > 0 && static_cast<std::int64_t>(preds.size()) < S * (C + F))
        throw SortformerError::insufficientPredsLength("Not enough predictions for FIFO in streaming update: " +
                                                       lengthText(S * (C + F), preds.size()));
    const std::int64_t chunkFrames = static_cast<std::int64_t>(chunk.size()) / D;
    const std::int64_t core = chunkFrames - leftContext - rightContext;
    if (leftContext < 0 || rightContext < 0 || core < 0)
        throw SortformerError::insufficientChunkLength(
            "Not enough chunk embeddings for streaming update: " +
            lengthText((std::int64_t{std::max(leftContext, 0)} + std::max(rightContext, 0)) * D, chunk.size()));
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

    if (F > 0) state.fifoPreds.emplace(preds.begin() + S * C, preds.begin() + S * (C + F));
    const auto coreEmbs = chunk.subspan(static_cast<std::size_t>(leftContext * D), static_cast<std::size_t>(core * D));
    StreamingUpdateResult result;
    result.numSpeakers = static_cast<int>(S);
    result.confirmed.assign(preds.begin() + start, preds.begin() + coreEnd);
    result.tentative.assign(preds.begin() + coreEnd, preds.begin() + end);

    state.fifo.insert(state.fifo.end(), coreEmbs.begin(), coreEmbs.end());
    state.fifoLength = F + core;
    if (!state.fifoPreds) state.fifoPreds.emplace();
    state.fifoPreds->insert(state.fifoPreds->end(), result.confirmed.begin(), result.confirmed.end());

    if (state.fifoLength > config_.fifoLen) {
        const std::int64_t n = std::min<std::int64_t>(
            state.fifoLength, std::max<std::int64_t>(state.fifoLength - config_.fifoLen, config_.spkcacheUpdatePeriod));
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
        if (!(config_.silenceThreshold > sum)) continue;
        const auto n = static_cast<float>(state.silenceFrameCount);
        for (std::size_t d = 0; d < D; ++d) {
            const std::size_t at = static_cast<std::size_t>(i) * static_cast<std::size_t>(config_.preEncoderDims) + d;
            if (at >= embs.size()) break;
            state.meanSilenceEmbedding[d] = (state.meanSilenceEmbedding[d] * n + embs[at]) / (n + 1);
        }
        state.silenceFrameCount += 1;
    }
}

std::vector<float> SortformerStateUpdater::logPredScores(std::span<const float> preds, std::int64_t frameCount) const {
    const std::int64_t S = config_.numSpeakers;
    const float t = config_.predScoreThreshold;
    std::vector<float> scores(static_cast<std::size_t>(frameCount * S));
    std::vector<float> log1mP(scores.size());
    for (std::size_t q = 0; q < scores.size() && q < preds.size(); ++q) {
        const float p = preds[q];
        const float logP = std::log(std::max(p, t));
        log1mP[q] = std::log1p(-std::min(std::max(p, 0.0f), 1.0f - t));
        scores[q] = logP - log1mP[q] + kLn2;
    }
    for (std::int64_t i = 0; i < frameCount; ++i) {
        const float sum = std::accumulate(log1mP.begin() + i * S, log1mP.begin() + (i + 1) * S, 0.0f);
        for (std::int64_t s = 0; s < S; ++s) scores[static_cast<std::size_t>(i * S + s)] += sum;
    }
    return scores;
}

void SortformerStateUpdater::disableLowScores(std::span<const float> preds, std::vector<float>& scores,
                                              std::int64_t frameCount, int minPos) const {
    const std::int64_t S = config_.numSpeakers;
    std::vector<std::int64_t> posCount(static_cast<std::size_t>(S), 0);
    for (std::int64_t i = 0; i < frameCount; ++i)
        for (std::int64_t s = 0; s < S; ++s) {
            const auto q = static_cast<std::size_t>(i * S + s);
            if (preds[q] > 0.5f && scores[q] > 0) ++posCount[static_cast<std::size_t>(s)];
        }
    constexpr float minusInf = -std::numeric_limits<float>::infinity();
    for (std::int64_t i = 0; i < frameCount; ++i)
        for (std::int64_t s = 0; s < S; ++s) {
            const auto q = static_cast<std::size_t>(i * S + s);
            if (preds[q] <= 0.5f)
                scores[q] = minusInf;
            else if (scores[q] <= 0 && posCount[static_cast<std::size_t>(s)] >= minPos)
                scores[q] = minusInf;
        }
}

void SortformerStateUpdater::boostTopKScores(std::vector<float>& scores, std::int64_t frameCount, std::int64_t k,
                                             float amount) const {
    const std::int64_t S = config_.numSpeakers;
    std::vector<std::int64_t> frames;
    for (std::int64_t s = 0; s < S; ++s) {
        frames.clear();
        for (std::int64_t i = 0; i < frameCount; ++i)
            if (scores[static_cast<std::size_t>(i * S + s)] != -std::numeric_limits<float>::infinity())
                frames.push_back(i);
        const auto at = [&](std::int64_t i) { return scores[static_cast<std::size_t>(i * S + s)]; };
        // Stable: on equal scores the earlier frame stays ahead.
        std::stable_sort(frames.begin(), frames.end(), [&](std::int64_t a, std::int64_t b) { return at(a) > at(b); });
        const auto picked = std::min<std::int64_t>(k, static_cast<std::int64_t>(frames.size()));
        for (std::int64_t j = 0; j < picked; ++j) scores[static_cast<std::size_t>(frames[j] * S + s)] += amount;
    }
}

std::pair<std::vector<std::int64_t>, std::vector<bool>> SortformerStateUpdater::topKIndices(
    std::span<const float> scores, std::int64_t frameCount, std::int64_t k) const {
    if (k < 1) return {};
    const std::int64_t S = config_.numSpeakers;
    const std::int64_t positions = frameCount * S;
    std::vector<std::int64_t> order(static_cast<std::size_t>(positions));
    std::iota(order.begin(), order.end(), 0);
    const auto score = [&](std::int64_t q) {
        return scores[static_cast<std::size_t>((q % frameCount) * S + q / frameCount)];
    };
    const std::int64_t m = std::min(positions, k);
    std::partial_sort(order.begin(), order.begin() + m, order.end(), [&](std::int64_t a, std::int64_t b) {
        const float sa = score(a), sb = score(b);
        return sa > sb || (sa == sb && a < b);
    });
    const std::int64_t maxIndex = config_.maxIndex;
    std::vector<std::int64_t> indices(static_cast<std::size_t>(k), maxIndex);
    for (std::int64_t j = 0; j < m; ++j) {
        const std::int64_t q = order[static_cast<std::size_t>(j)];
        indices[static_cast<std::size_t>(j)] = score(q) == -std::numeric_limits<float>::infinity() ? maxIndex : q;
    }
    // maxIndex stays above every real position: positions < frameCount × S.
    std::sort(indices.begin(), indices.end(), [&](std::int64_t a, std::int64_t b) {
        const bool ea = a == maxIndex, eb = b == maxIndex;
        return ea != eb ? eb : a < b;
    });
    std::vector<bool> disabled(static_cast<std::size_t>(k));
    const std::int64_t silenceFrom = frameCount - config_.spkcacheSilFramesPerSpk;
    for (std::size_t j = 0; j < indices.size(); ++j) {
        if (indices[j] == maxIndex) {
            disabled[j] = true;
        } else {
            indices[j] %= frameCount;
            disabled[j] = indices[j] >= silenceFrom;
        }
        if (disabled[j]) indices[j] = 0;
    }
    return {std::move(indices), std::move(disabled)};
}

void SortformerStateUpdater::compressSpkcache(SortformerStreamingState& state) const {
    if (!state.spkcachePreds) return;
    const std::int64_t S = config_.numSpeakers, D = config_.preEncoderDims, L = config_.spkcacheLen;
    const std::int64_t N = state.spkcacheLength;
    const int perSpk = config_.spkcacheLen / config_.numSpeakers - config_.spkcacheSilFramesPerSpk;
    const auto strongK = static_cast<std::int64_t>(static_cast<float>(perSpk) * config_.strongBoostRate);
    const auto weakK = static_cast<std::int64_t>(static_cast<float>(perSpk) * config_.weakBoostRate);
    const auto minPos = static_cast<int>(static_cast<float>(perSpk) * config_.minPosScoresRate);
    std::vector<float>& preds = *state.spkcachePreds;
    preds.resize(static_cast<std::size_t>(N * S), 0.0f);

    std::vector<float> scores = logPredScores(preds, N);
    disableLowScores(preds, scores, N, minPos);
    for (std::int64_t i = L; i < N; ++i)
        for (std::int64_t s = 0; s < S; ++s) scores[static_cast<std::size_t>(i * S + s)] += config_.scoresBoostLatest;
    if (S >= 1 && N >= 1) {
        if (strongK >= 1) boostTopKScores(scores, N, std::min(N, strongK), kLn4);
        if (weakK >= 1) boostTopKScores(scores, N, std::min(N, weakK), kLn2);
    }
    scores.insert(scores.end(), static_cast<std::size_t>(config_.spkcacheSilFramesPerSpk * S),
                  std::numeric_limits<float>::infinity());
    const auto [indices, disabled] = topKIndices(scores, N + config_.spkcacheSilFramesPerSpk, L);

    std::vector<float> cache(static_cast<std::size_t>(L * D), 0.0f);
    std::vector<float> cachePreds(static_cast<std::size_t>(L * S), 0.0f);
    for (std::int64_t j = 0; j < L; ++j) {
        float* slot = cache.data() + j * D;
        if (disabled[static_cast<std::size_t>(j)]) {
            std::copy_n(state.meanSilenceEmbedding.begin(),
                        std::min<std::size_t>(static_cast<std::size_t>(D), state.meanSilenceEmbedding.size()), slot);
            continue;
        }
        const std::int64_t o = indices[static_cast<std::size_t>(j)];
        const std::int64_t from = o * D;
        const std::int64_t available =
            std::clamp<std::int64_t>(static_cast<std::int64_t>(state.spkcache.size()) - from, 0, D);
        std::copy_n(state.spkcache.begin() + from, available, slot);
        std::copy_n(preds.begin() + o * S, S, cachePreds.begin() + j * S);
    }
    state.spkcache = std::move(cache);
    state.spkcacheLength = L;
    state.spkcachePreds = std::move(cachePreds);
}

}  // namespace ossavin
