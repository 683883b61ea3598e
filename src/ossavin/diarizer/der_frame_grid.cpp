/*
 * Turns times in seconds into per-frame flags for the diarization error rate. Turns and collars
 * both become half-open frame spans, are clamped to the grid and merged by disjointUnion, and are
 * then written out as ones or zeros. Edges of turns are rounded to the nearest frame, while
 * collars are widened outwards. The functions keep no state and do not check for finite times or a
 * positive step, so callers must do that first.
 */
#include "ossavin/diarizer/der_frame_grid.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace ossavin::der_grid {

namespace {

// Half-open frame spans [first, last).
using Span = std::pair<std::int64_t, std::int64_t>;

// The union of the spans as disjoint spans in order, so each covered frame
// is visited once however many spans cover it.
std::vector<Span> disjointUnion(std::vector<Span> spans) {
    // Clamping can empty a span: a turn wholly past the grid becomes (frames, frames).
    std::erase_if(spans, [](const Span& span) { return span.first >= span.second; });
    // Sorted by start, a span can only meet the last merged one, so one comparison is enough.
    std::sort(spans.begin(), spans.end());
    std::vector<Span> merged;
    for (const Span& span : spans) {
        // The <= also joins spans that merely touch: [0, 4), [2, 6) and [6, 8) become [0, 8).
        if (!merged.empty() && span.first <= merged.back().second)
            merged.back().second = std::max(merged.back().second, span.second);
        else
            merged.push_back(span);
    }
    return merged;
}

}  // namespace

// Used for both edges, this makes a turn cover the frames whose midpoint lies in [start, end). At
// t / step = 2.5 the result is 2, at 2.6 it is 3.
double frameIndex(double t, double step) { return std::ceil(t / step - 0.5); }

// The clamp comes before the cast, since converting a double outside the integer's range is
// undefined.
std::int64_t clampFrame(double index, std::int64_t frames) {
    return static_cast<std::int64_t>(std::clamp(index, 0.0, static_cast<double>(frames)));
}

std::vector<std::uint8_t> activeFrames(const std::vector<DERSpeakerSegment>& turns,
                                       const std::vector<std::size_t>& labelOfTurn, std::size_t labelCount,
                                       std::int64_t frames, double step) {
    // The turns grouped by label: turnsByLabel[begin[l] ..< begin[l + 1]].
    std::vector<std::size_t> begin(labelCount + 1, 0);
    for (const std::size_t label : labelOfTurn) ++begin[label + 1];
    for (std::size_t l = 0; l < labelCount; ++l) begin[l + 1] += begin[l];
    std::vector<std::size_t> turnsByLabel(turns.size());
    std::vector<std::size_t> next(begin.begin(), begin.end() - 1);
    for (std::size_t t = 0; t < turns.size(); ++t) turnsByLabel[next[labelOfTurn[t]]++] = t;

    std::vector<std::uint8_t> active(static_cast<std::size_t>(frames) * labelCount, 0);
    std::vector<Span> spans;
    for (std::size_t label = 0; label < labelCount; ++label) {
        spans.clear();
        for (std::size_t i = begin[label]; i < begin[label + 1]; ++i) {
            const auto& turn = turns[turnsByLabel[i]];
            if (turn.start < turn.end)
                spans.emplace_back(clampFrame(frameIndex(turn.start, step), frames),
                                   clampFrame(frameIndex(turn.end, step), frames));
        }
        for (const auto& [first, last] : disjointUnion(spans))
            for (auto f = first; f < last; ++f) active[static_cast<std::size_t>(f) * labelCount + label] = 1;
    }
    return active;
}

std::vector<std::uint8_t> scoredFrames(const std::vector<DERSpeakerSegment>& ref, std::int64_t frames, double step,
                                       double collar) {
    std::vector<std::uint8_t> scored(static_cast<std::size_t>(frames), 1);
    // Without this return a zero collar would still drop the frame around an edge that lies
    // between two frame boundaries.
    if (!(collar > 0)) return scored;
    std::vector<Span> collars;
    for (const auto& turn : ref) {
        if (!(turn.start < turn.end)) continue;
        // Floor and ceil drop frames the collar only partly touches. With t = 1, collar 0.5 and
        // step 0.1 the bounds 7.5 and 12.5 give frames 7 to 12.
        for (const double t : {turn.start, turn.end})
            collars.emplace_back(clampFrame(std::floor((t - collar / 2) / step), frames),
                                 clampFrame(std::ceil((t + collar / 2) / step), frames));
    }
    for (const auto& [first, last] : disjointUnion(std::move(collars)))
        std::fill(scored.begin() + first, scored.begin() + last, 0);
    return scored;
}

}  // namespace ossavin::der_grid
