#pragma once
// The speaker-cache compression of the streaming end-to-end diarizers
// (Sortformer and Nemotron 3): when the cache of past encoder frames
// overflows, every (frame, speaker) pair is scored from the frame's speaker
// probabilities, weak pairs are dropped, each speaker's best frames and the
// newest frames get a bonus, and the best pairs fill the cache, grouped
// speaker by speaker in time order, each speaker followed by its reserved
// silence slots; slots without a frame come last. Silence and empty slots
// hold the caller's silence embedding and zero probabilities.
//
// Probabilities and scores are frame-major: S values per frame. Stateless
// apart from its settings; may run on any thread.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace ossavin {

struct SpeakerCacheSettings {
    int numSpeakers = 4;
    std::int64_t capacity = 188;     // frames after compression
    int silenceSlotsPerSpeaker = 3;  // reserved for the silence embedding
    float predScoreThreshold = 0.25f;
    float scoresBoostLatest = 0.05f;  // bonus of the frames beyond the capacity
    float strongBoostRate = 0.75f;
    float weakBoostRate = 1.5f;
    float minPosScoresRate = 0.5f;
};

class SpeakerCacheCompressor {
public:
    explicit SpeakerCacheCompressor(const SpeakerCacheSettings& settings) : settings_(settings) {}

    struct Compressed {
        std::vector<float> cache;       // capacity × dims
        std::vector<float> cachePreds;  // capacity × S
    };
    // Compresses `frameCount` candidate frames (embeddings of `dims` values,
    // missing values read as 0; probabilities of S values) into `capacity`
    // slots. Slots without a frame take the first `dims` values of
    // `silence` (0 beyond it).
    Compressed compress(std::span<const float> embeddings, std::int64_t dims, std::span<const float> preds,
                        std::int64_t frameCount, std::span<const float> silence) const;

    // The steps of the selection, exposed for their own tests.
    // ln p − ln(1 − p) + Σ over the frame's speakers of ln(1 − p) + ln 2,
    // every p kept at least predScoreThreshold away from 0 and 1.
    std::vector<float> logPredScores(std::span<const float> preds, std::int64_t frameCount) const;
    // −∞ where p ≤ 0.5, and where the score ≤ 0 for a speaker with at least
    // `minPositives` frames of p > 0.5 and a positive score.
    void disableLowScores(std::span<const float> preds, std::vector<float>& scores, std::int64_t frameCount,
                          std::int64_t minPositives) const;
    // Adds `amount` to each speaker's k best finite scores (earlier frames
    // win ties).
    void boostTopKScores(std::vector<float>& scores, std::int64_t frameCount, std::int64_t k, float amount) const;
    // The k best speaker-major positions (s × frameCount + i; lower wins
    // ties), sorted, as frame indices; a slot is disabled (index 0) when its
    // score is −∞, no position was left for it, or its frame is one of the
    // last silenceSlotsPerSpeaker frames.
    std::pair<std::vector<std::int64_t>, std::vector<bool>> topKIndices(std::span<const float> scores,
                                                                        std::int64_t frameCount, std::int64_t k) const;

    const SpeakerCacheSettings& settings() const noexcept { return settings_; }

private:
    SpeakerCacheSettings settings_;
};

}  // namespace ossavin
