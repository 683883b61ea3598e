#pragma once
// Frame-based diarization error rate of a hypothesis against a reference.
//
// Both sides are sampled on a grid of `frameStep` seconds; each hypothesis
// speaker is mapped to at most one reference speaker by a maximum-overlap
// one-to-one assignment over every frame; frames within half a collar of a
// reference boundary are then left out of the counts. Labels of the two sides
// are independent texts. Stateless; may run on any thread.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ossavin {

struct DERSpeakerSegment {
    std::string speaker;
    double start = 0;
    double end = 0;
    bool operator==(const DERSpeakerSegment&) const = default;
};

struct DERResult {
    double der = 0;  // a fraction; 0 when there is no scored reference speech
    double confusion = 0;
    double falseAlarm = 0;
    double miss = 0;
    double totalRefSpeech = 0;                   // seconds, overlapping speakers each counted
    std::map<std::string, std::string> mapping;  // hypothesis label → reference label, mapped pairs only
    bool operator==(const DERResult&) const = default;
};

struct DiarizationDER {
    DiarizationDER() = delete;

    // The largest grid computed: frames × (reference + hypothesis labels).
    // One hour at 10 ms is 360,000 frames, so this leaves room for hundreds
    // of speakers while keeping the activity matrices near 256 MB at most.
    static constexpr std::int64_t maxActivityCells = std::int64_t{1} << 28;
    // The most labels of one side. The speaker mapping solves a square
    // matrix of the larger side's label count in cubic time: 500 labels
    // make a 2 MB matrix and a fraction of a second of work.
    static constexpr std::int64_t maxLabelsPerSide = 500;
    // The most (hypothesis, reference) pairs counted over all frames: the
    // overlap count visits every pair of speakers active in a frame. An hour
    // at 10 ms leaves room for about 27 × 27 speakers talking throughout.
    static constexpr std::int64_t maxOverlapPairs = std::int64_t{1} << 28;

    // Turns may come in any order and overlap; turns with start ≥ end only
    // register their label. Throws std::invalid_argument for a frame step not
    // above 0, a negative or non-finite collar, a time that is not finite,
    // a grid over maxActivityCells or more than maxLabelsPerSide labels on a
    // side (both before any work), or more than maxOverlapPairs active pairs
    // (as soon as the count passes it).
    static DERResult compute(const std::vector<DERSpeakerSegment>& ref, const std::vector<DERSpeakerSegment>& hyp,
                             double frameStep, double collar);
};

}  // namespace ossavin
