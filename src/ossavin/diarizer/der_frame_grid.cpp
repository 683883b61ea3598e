#include "ossavin/diarizer/der_frame_grid.h"

#include <algorithm>
#include <cmath>

namespace ossavin::der_grid {

namespace {

// Counts of open spans per frame: +1 where a span begins, −1 where it ends.
class SpanMarks {
public:
    explicit SpanMarks(std::int64_t frames) : marks_(static_cast<std::size_t>(frames) + 1, 0) {}

    void clear() { std::fill(marks_.begin(), marks_.end(), 0); }
    void add(std::int64_t first, std::int64_t last) {
        if (first >= last) return;
        ++marks_[static_cast<std::size_t>(first)];
        --marks_[static_cast<std::size_t>(last)];
    }
    // Calls covered(frame, open) for every frame, `open` whether a span covers it.
    template <class Visit>
    void sweep(Visit&& covered) const {
        std::int64_t open = 0;
        for (std::size_t f = 0; f + 1 < marks_.size(); ++f) {
            open += marks_[f];
            covered(f, open > 0);
        }
    }

private:
    std::vector<std::int64_t> marks_;
};

}  // namespace

double frameIndex(double t, double step) { return std::ceil(t / step - 0.5); }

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
    SpanMarks marks(frames);
    for (std::size_t label = 0; label < labelCount; ++label) {
        marks.clear();
        for (std::size_t i = begin[label]; i < begin[label + 1]; ++i) {
            const auto& turn = turns[turnsByLabel[i]];
            if (turn.start < turn.end)
                marks.add(clampFrame(frameIndex(turn.start, step), frames),
                          clampFrame(frameIndex(turn.end, step), frames));
        }
        marks.sweep([&](std::size_t f, bool covered) { active[f * labelCount + label] = covered; });
    }
    return active;
}

std::vector<std::uint8_t> scoredFrames(const std::vector<DERSpeakerSegment>& ref, std::int64_t frames, double step,
                                       double collar) {
    std::vector<std::uint8_t> scored(static_cast<std::size_t>(frames), 1);
    if (!(collar > 0)) return scored;
    SpanMarks marks(frames);
    for (const auto& turn : ref) {
        if (!(turn.start < turn.end)) continue;
        for (const double t : {turn.start, turn.end})
            marks.add(clampFrame(std::floor((t - collar / 2) / step), frames),
                      clampFrame(std::ceil((t + collar / 2) / step), frames));
    }
    marks.sweep([&](std::size_t f, bool covered) { scored[f] = !covered; });
    return scored;
}

}  // namespace ossavin::der_grid
