/*
 * Condenses a run of frames into a fixed number of cache slots by ranking scores per frame and
 * speaker. compress drives the other methods over one shared score buffer: scoring, disabling,
 * bonuses, then selection. The order matters because disabled entries are marked with −∞, which
 * later steps test by exact comparison and finite bonuses cannot undo. Scores are stored frame by
 * frame but selected speaker by speaker, so topKIndices converts between the two layouts. A frame
 * chosen for two speakers fills two slots.
 */
#include "ossavin/diarizer/speaker_cache_compressor.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace ossavin {

namespace {

// Shifts the scores so that zero means a 0.5 chance of the speaker talking alone: ln 0.5 + ln 2 =
// 0.
constexpr float ln2 = 0.6931472f;
constexpr float disabled = -std::numeric_limits<float>::infinity();

}  // namespace

std::vector<float> SpeakerCacheCompressor::logPredScores(std::span<const float> preds, std::int64_t frameCount) const {
    const std::int64_t S = settings_.numSpeakers;
    const float t = settings_.predScoreThreshold;
    std::vector<float> scores(static_cast<std::size_t>(frameCount * S), 0.0f);
    std::vector<float> log1mP(scores.size(), 0.0f);
    for (std::size_t q = 0; q < scores.size() && q < preds.size(); ++q) {
        const float p = preds[q];
        // The cap at 1 − t keeps the logarithm finite when p reaches 1.
        log1mP[q] = std::log1p(-std::min(std::max(p, 0.0f), 1.0f - t));
        scores[q] = std::log(std::max(p, t)) - log1mP[q] + ln2;
    }
    for (std::int64_t i = 0; i < frameCount; ++i) {
        const float others = std::accumulate(log1mP.begin() + i * S, log1mP.begin() + (i + 1) * S, 0.0f);
        for (std::int64_t s = 0; s < S; ++s) scores[static_cast<std::size_t>(i * S + s)] += others;
    }
    return scores;
}

void SpeakerCacheCompressor::disableLowScores(std::span<const float> preds, std::vector<float>& scores,
                                              std::int64_t frameCount, std::int64_t minPositives) const {
    const std::int64_t S = settings_.numSpeakers;
    // Counted in a full pass first, because the next pass needs each speaker's final total. A
    // speaker with too few clear frames keeps its overlapped ones, so it is not left almost
    // without candidates.
    std::vector<std::int64_t> positives(static_cast<std::size_t>(S), 0);
    for (std::int64_t i = 0; i < frameCount; ++i)
        for (std::int64_t s = 0; s < S; ++s) {
            const auto q = static_cast<std::size_t>(i * S + s);
            if (preds[q] > 0.5f && scores[q] > 0) ++positives[static_cast<std::size_t>(s)];
        }
    for (std::int64_t i = 0; i < frameCount; ++i)
        for (std::int64_t s = 0; s < S; ++s) {
            const auto q = static_cast<std::size_t>(i * S + s);
            if (preds[q] <= 0.5f || (scores[q] <= 0 && positives[static_cast<std::size_t>(s)] >= minPositives))
                scores[q] = disabled;
        }
}

void SpeakerCacheCompressor::boostTopKScores(std::vector<float>& scores, std::int64_t frameCount, std::int64_t k,
                                             float amount) const {
    if (k < 1) return;
    const std::int64_t S = settings_.numSpeakers;
    std::vector<std::int64_t> frames;
    for (std::int64_t s = 0; s < S; ++s) {
        const auto at = [&](std::int64_t i) -> float& { return scores[static_cast<std::size_t>(i * S + s)]; };
        frames.clear();
        for (std::int64_t i = 0; i < frameCount; ++i)
            if (at(i) != disabled) frames.push_back(i);
        // A speaker with fewer enabled frames than k has just those boosted, and one with none is
        // left as it is.
        const auto picked = std::min<std::int64_t>(k, static_cast<std::int64_t>(frames.size()));
        // The frame index settles ties because partial_sort is not stable. The bonus is added
        // after sorting, so the comparison sees unchanging scores.
        std::partial_sort(frames.begin(), frames.begin() + picked, frames.end(),
                          [&](std::int64_t a, std::int64_t b) { return at(a) > at(b) || (at(a) == at(b) && a < b); });
        for (std::int64_t j = 0; j < picked; ++j) at(frames[static_cast<std::size_t>(j)]) += amount;
    }
}

std::pair<std::vector<std::int64_t>, std::vector<bool>> SpeakerCacheCompressor::topKIndices(
    std::span<const float> scores, std::int64_t frameCount, std::int64_t k) const {
    if (k < 1) return {};
    const std::int64_t S = settings_.numSpeakers;
    const std::int64_t positions = frameCount * S;
    const auto score = [&](std::int64_t q) {
        // Turns a speaker-major position into the frame-major index. With 10 frames and 4
        // speakers, q = 23 is speaker 2, frame 3, stored at 3 × 4 + 2 = 14.
        return scores[static_cast<std::size_t>((q % frameCount) * S + q / frameCount)];
    };
    std::vector<std::int64_t> order(static_cast<std::size_t>(positions));
    std::iota(order.begin(), order.end(), 0);
    const std::int64_t m = std::min(positions, k);
    std::partial_sort(order.begin(), order.begin() + m, order.end(), [&](std::int64_t a, std::int64_t b) {
        const float sa = score(a), sb = score(b);
        return sa > sb || (sa == sb && a < b);
    });
    // A slot without a frame sorts after every real position.
    const std::int64_t none = positions;
    std::vector<std::int64_t> indices(static_cast<std::size_t>(k), none);
    for (std::int64_t j = 0; j < m; ++j) {
        const std::int64_t q = order[static_cast<std::size_t>(j)];
        if (score(q) != disabled) indices[static_cast<std::size_t>(j)] = q;
    }
    // Back from score order to position order, which groups the slots by speaker with time
    // ascending inside each group.
    std::sort(indices.begin(), indices.end());
    std::vector<bool> isDisabled(static_cast<std::size_t>(k));
    const std::int64_t silenceFrom = frameCount - settings_.silenceSlotsPerSpeaker;
    for (std::size_t j = 0; j < indices.size(); ++j) {
        // The empty marker is a multiple of frameCount, so the modulo would turn it into frame 0;
        // it has to be excluded first.
        if (indices[j] != none) indices[j] %= frameCount;
        isDisabled[j] = indices[j] == none || indices[j] >= silenceFrom;
        if (isDisabled[j]) indices[j] = 0;
    }
    return {std::move(indices), std::move(isDisabled)};
}

SpeakerCacheCompressor::Compressed SpeakerCacheCompressor::compress(std::span<const float> embeddings,
                                                                    std::int64_t dims, std::span<const float> preds,
                                                                    std::int64_t frameCount,
                                                                    std::span<const float> silence) const {
    const SpeakerCacheSettings& c = settings_;
    const std::int64_t S = c.numSpeakers, K = c.capacity;
    // Each speaker's share of the cache, less its silence slots.
    const auto budget = static_cast<float>(c.capacity / c.numSpeakers - c.silenceSlotsPerSpeaker);
    // With the default settings the budget is 188 / 4 − 3 = 44, giving strongK 33, weakK 66 and
    // minPositives 22. Fractions are cut off.
    const auto strongK = static_cast<std::int64_t>(budget * c.strongBoostRate);
    const auto weakK = static_cast<std::int64_t>(budget * c.weakBoostRate);
    const auto minPositives = static_cast<std::int64_t>(budget * c.minPosScoresRate);

    std::vector<float> scores = logPredScores(preds, frameCount);
    disableLowScores(preds, scores, frameCount, minPositives);
    // The newest frames, beyond the capacity, are favoured.
    for (std::int64_t q = K * S; q < frameCount * S; ++q)
        if (scores[static_cast<std::size_t>(q)] != disabled) scores[static_cast<std::size_t>(q)] += c.scoresBoostLatest;
    // Ranks with the newest-frame bonus already included. With the default rates the weak pass
    // covers the strong picks again, so a speaker's top 33 gain 3 ln 2 in total and the next 33
    // gain ln 2.
    boostTopKScores(scores, frameCount, std::min(frameCount, strongK), 2 * ln2);
    boostTopKScores(scores, frameCount, std::min(frameCount, weakK), ln2);
    // The silence slots: frames that win every speaker's selection.
    scores.resize(static_cast<std::size_t>((frameCount + c.silenceSlotsPerSpeaker) * S),
                  std::numeric_limits<float>::infinity());
    // The appended frames sit at the end of every speaker's block, so they sort behind that
    // speaker's real frames. By default they take 4 × 3 = 12 of the 188 slots.
    const auto [indices, isDisabled] = topKIndices(scores, frameCount + c.silenceSlotsPerSpeaker, K);

    Compressed out;
    out.cache.assign(static_cast<std::size_t>(K * dims), 0.0f);
    out.cachePreds.assign(static_cast<std::size_t>(K * S), 0.0f);
    for (std::int64_t slot = 0; slot < K; ++slot) {
        float* row = out.cache.data() + slot * dims;
        // Must be tested before the index is used: a disabled slot carries index 0, which would
        // otherwise copy frame 0.
        if (isDisabled[static_cast<std::size_t>(slot)]) {
            std::copy_n(silence.begin(), std::min<std::size_t>(static_cast<std::size_t>(dims), silence.size()), row);
            continue;
        }
        const std::int64_t frame = indices[static_cast<std::size_t>(slot)];
        const std::int64_t from = frame * dims;
        // Handles embeddings that end early. With dims 4 and 10 values, frame 2 starts at 8 and
        // copies 2 values, the rest staying zero; frame 3 starts past the end and copies nothing.
        const std::int64_t available =
            std::clamp<std::int64_t>(static_cast<std::int64_t>(embeddings.size()) - from, 0, dims);
        if (available > 0) std::copy_n(embeddings.begin() + from, available, row);
        // Unlike the embeddings, the probabilities are read without a bound check, so preds must
        // hold frameCount × S values.
        std::copy_n(preds.begin() + frame * S, S, out.cachePreds.begin() + slot * S);
    }
    return out;
}

}  // namespace ossavin
