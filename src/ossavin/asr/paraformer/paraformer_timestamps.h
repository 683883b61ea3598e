#pragma once
// Timed segments of a Paraformer transcription. Every token is placed where
// a running sum of the CIF firing weights (three steps of 20 ms per encoder
// frame) crosses 1; its span then becomes the voiced stretch of the audio's
// loudness envelope nearest to that time, or, when none is found, a span of
// plausible length after the previous one. Pieces ending in "@@" are joined
// with the next into one word.

#include <span>
#include <string>
#include <vector>

namespace ossavin {

struct TimestampedSegment {
    double startTime = 0;  // seconds from the start of the audio
    double endTime = 0;
    std::string text;
    bool operator==(const TimestampedSegment&) const = default;
};

struct ParaformerTimestamps {
    // Positions where the running sum reaches the threshold (1 is then taken
    // off); ascending, each at most once.
    static std::vector<int> cifWoHiddenFireIndices(const std::vector<float>& alphas, float threshold);
    // Root mean square of each whole hop of sampleRate × hopSec samples (at
    // least 1); empty when one hop is not shorter than the audio.
    static std::vector<float> energyEnvelope(std::span<const float> audio, double sampleRate, double hopSec);
    // Centred moving average over window/2 values each side, shortened at the
    // ends; unchanged for a window below 2 or not shorter than the list.
    static std::vector<float> smooth(const std::vector<float>& values, int window);
    // The sorted list's element at the integer part of q × (count − 1); 0 for
    // an empty list.
    static float percentile(std::vector<float> values, float q);

    // The segments of the decoded pieces (ids of at least 3 with a non-empty
    // piece, in order), given the encoder frames' firing weights and the
    // audio they came from (16 kHz). Never fails; too few firings give none.
    static std::vector<TimestampedSegment> align(const std::vector<std::string>& pieces,
                                                 const std::vector<float>& alphas, std::span<const float> audio);
};

}  // namespace ossavin
