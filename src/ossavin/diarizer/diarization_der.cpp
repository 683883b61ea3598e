/*
 * Computes the error rate in two sweeps over a common frame grid. The first counts how long each
 * hypothesis speaker talks together with each reference speaker, and the assignment solver turns
 * those counts into a one-to-one mapping. The second sweep uses that mapping to sort the scored
 * frames into missed, false alarm and confused speech. Input checks and size limits come before
 * the large allocations they protect. Counts stay whole numbers until the end, when they are
 * multiplied by the frame step.
 */
#include "ossavin/diarizer/diarization_der.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "ossavin/diarizer/der_frame_grid.h"
#include "ossavin/diarizer/hungarian_assignment.h"

namespace ossavin {

namespace {

// Labels in order of first appearance, and each turn's label index.
struct Labels {
    std::vector<std::string> names;
    std::vector<std::size_t> ofTurn;

    // Turns of speakers a, b, a give names a, b and ofTurn 0, 1, 0. Labels are registered even for
    // turns that cover no frame.
    explicit Labels(const std::vector<DERSpeakerSegment>& turns) {
        std::unordered_map<std::string, std::size_t> index;
        for (const auto& turn : turns) {
            const auto [it, added] = index.try_emplace(turn.speaker, names.size());
            if (added) names.push_back(turn.speaker);
            ofTurn.push_back(it->second);
        }
    }
};

// F × labels activity flags, frame-major.
struct Activity {
    // Declaration order matters: labels must be set before active, whose initializer reads it.
    std::int64_t frames = 0;
    std::size_t labels = 0;
    std::vector<std::uint8_t> active;

    Activity(const std::vector<DERSpeakerSegment>& turns, const Labels& names, std::int64_t frameCount, double step)
        : frames(frameCount),
          labels(names.names.size()),
          active(der_grid::activeFrames(turns, names.ofTurn, labels, frameCount, step)) {}

    bool at(std::int64_t frame, std::size_t label) const {
        return active[static_cast<std::size_t>(frame) * labels + label] != 0;
    }
};

// Must run before any time is turned into a frame index, because a NaN would pass through the
// maximum and the clamp.
void requireFinite(const std::vector<DERSpeakerSegment>& turns) {
    for (const auto& turn : turns)
        if (!std::isfinite(turn.start) || !std::isfinite(turn.end))
            throw std::invalid_argument("Diarization error rate: a turn time is not finite");
}

}  // namespace

DERResult DiarizationDER::compute(const std::vector<DERSpeakerSegment>& ref, const std::vector<DERSpeakerSegment>& hyp,
                                  double frameStep, double collar) {
    // Written as a negated comparison so that NaN is rejected too.
    if (!(frameStep > 0) || !std::isfinite(frameStep))
        throw std::invalid_argument("Diarization error rate: the frame step must be a positive number");
    if (!(collar >= 0) || !std::isfinite(collar))
        throw std::invalid_argument("Diarization error rate: the collar must be zero or more");
    requireFinite(ref);
    requireFinite(hyp);

    const Labels refLabels(ref), hypLabels(hyp);
    if (std::max(refLabels.names.size(), hypLabels.names.size()) > static_cast<std::size_t>(maxLabelsPerSide))
        throw std::invalid_argument("Diarization error rate: more than " + std::to_string(maxLabelsPerSide) +
                                    " speaker labels on one side");
    // Starting at 0 puts the grid's origin at time zero; any part of a turn before that is clamped
    // away.
    double extent = 0;
    for (const auto* side : {&ref, &hyp})
        for (const auto& turn : *side) extent = std::max(extent, turn.end);
    // Only when both sides are empty is the result all zeros at once. With one side empty the
    // sweeps still run and count pure miss or pure false alarm.
    if (refLabels.names.empty() && hypLabels.names.empty()) return {};

    // The extra frame leaves room past the last edge: 1 s at a step of 0.1 gives 11 frames. The
    // size is held in a double and compared before the cast, so a huge or infinite count is
    // refused instead of overflowing.
    const double frameCount = std::ceil(extent / frameStep) + 1;
    const auto labelCount = static_cast<double>(refLabels.names.size() + hypLabels.names.size());
    if (!(frameCount * labelCount <= static_cast<double>(maxActivityCells)))
        throw std::invalid_argument("Diarization error rate: the recording is too long for this frame step");
    const auto frames = static_cast<std::int64_t>(frameCount);

    const Activity refActive(ref, refLabels, frames, frameStep);
    const Activity hypActive(hyp, hypLabels, frames, frameStep);
    const std::size_t R = refActive.labels, H = hypActive.labels;

    // Overlap of every hypothesis speaker with every reference speaker, over
    // all frames: the collar does not apply to the mapping. The pairs are
    // counted before each frame's are visited, so the work stops at the bound.
    std::vector<std::int64_t> overlap(H * R, 0);
    std::vector<std::size_t> activeRef, activeHyp;
    std::int64_t pairs = 0;
    for (std::int64_t f = 0; f < frames; ++f) {
        activeRef.clear();
        activeHyp.clear();
        for (std::size_t r = 0; r < R; ++r)
            if (refActive.at(f, r)) activeRef.push_back(r);
        for (std::size_t h = 0; h < H; ++h)
            if (hypActive.at(f, h)) activeHyp.push_back(h);
        pairs += static_cast<std::int64_t>(activeHyp.size() * activeRef.size());
        if (pairs > maxOverlapPairs)
            throw std::invalid_argument("Diarization error rate: too many speakers talk at once for this frame step");
        for (const auto h : activeHyp)
            for (const auto r : activeRef) ++overlap[h * R + r];
    }

    // The solver needs a square matrix, so the smaller side is padded with dummy speakers.
    const std::size_t n = std::max(R, H);
    const std::int64_t most = overlap.empty() ? 0 : *std::max_element(overlap.begin(), overlap.end());
    // The solver minimizes, so overlap is subtracted from the largest one. With most = 50, an
    // overlap of 50 costs 0 and an overlap of 0 costs 50, the same as a padding cell, so padding
    // does not distort the choice.
    std::vector<std::int64_t> cost(n * n, most);
    for (std::size_t h = 0; h < H; ++h)
        for (std::size_t r = 0; r < R; ++r) cost[h * n + r] = most - overlap[h * R + r];
    const auto solved = HungarianAssignment::solve(cost, static_cast<std::int64_t>(n));
    constexpr auto unmapped = static_cast<std::size_t>(-1);
    std::vector<std::size_t> mappedRef(H, unmapped);
    DERResult result;
    for (std::size_t h = 0; h < H; ++h) {
        const auto r = static_cast<std::size_t>(solved[h]);
        // A column of R or more is a dummy. A pair that shares no frame was matched only to
        // complete the square, so it stays unmapped too.
        if (r < R && overlap[h * R + r] > 0) {
            mappedRef[h] = r;
            result.mapping[hypLabels.names[h]] = refLabels.names[r];
        }
    }

    const std::vector<std::uint8_t> scored = der_grid::scoredFrames(ref, frames, frameStep, collar);

    std::int64_t missFrames = 0, falseAlarmFrames = 0, confusionFrames = 0, refFrames = 0;
    for (std::int64_t f = 0; f < frames; ++f) {
        if (!scored[static_cast<std::size_t>(f)]) continue;
        std::int64_t active = 0, heard = 0, correct = 0;
        for (std::size_t r = 0; r < R; ++r) active += refActive.at(f, r);
        for (std::size_t h = 0; h < H; ++h) {
            if (!hypActive.at(f, h)) continue;
            ++heard;
            // The one-to-one mapping means no reference speaker is credited twice, so correct
            // cannot exceed the smaller of active and heard, and confusion stays at zero or above.
            if (mappedRef[h] != unmapped && refActive.at(f, mappedRef[h])) ++correct;
        }
        // With 1 active, 2 heard and 0 correct, the frame adds 0 to miss, 1 to false alarm and 1
        // to confusion. With 2 active, 1 heard and 1 correct it adds a single miss.
        missFrames += std::max<std::int64_t>(active - heard, 0);
        falseAlarmFrames += std::max<std::int64_t>(heard - active, 0);
        confusionFrames += std::min(active, heard) - correct;
        refFrames += active;
    }

    result.miss = static_cast<double>(missFrames) * frameStep;
    result.falseAlarm = static_cast<double>(falseAlarmFrames) * frameStep;
    result.confusion = static_cast<double>(confusionFrames) * frameStep;
    result.totalRefSpeech = static_cast<double>(refFrames) * frameStep;
    // The rate can exceed 1, as false alarms are not bounded by the reference speech. Without
    // scored reference speech it is 0 even if falseAlarm is not.
    result.der =
        result.totalRefSpeech > 0 ? (result.confusion + (result.falseAlarm + result.miss)) / result.totalRefSpeech : 0;
    return result;
}

}  // namespace ossavin
