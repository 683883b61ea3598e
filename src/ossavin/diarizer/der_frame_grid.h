#pragma once
// The frame grid of the diarization error rate: which frames each label's
// turns cover, and which frames the collar leaves scored. A turn, or a
// collar around a reference edge, becomes a span of frames clamped once at
// its edges; the spans of a label are merged into disjoint ones before any
// frame is set, so each frame is set once per label however many spans
// cover it. The cost is at most frames × labels + turns log turns, however
// long the turns or wide the collar.

#include <cstdint>
#include <vector>

#include "ossavin/diarizer/diarization_der.h"

namespace ossavin::der_grid {

// t / step rounded to the nearest integer, halves going down.
double frameIndex(double t, double step);

// A frame index kept within 0 … frames.
std::int64_t clampFrame(double index, std::int64_t frames);

// frames × labelCount flags, frame-major: 1 where a turn of the label covers
// the frame, frames frameIndex(start) ..< frameIndex(end) clamped to the
// grid. `labelOfTurn` holds each turn's label (below labelCount); a turn
// with start ≥ end covers nothing.
std::vector<std::uint8_t> activeFrames(const std::vector<DERSpeakerSegment>& turns,
                                       const std::vector<std::size_t>& labelOfTurn, std::size_t labelCount,
                                       std::int64_t frames, double step);

// One flag per frame: 0 within half a collar of an edge of a reference turn
// (frames floor((t − collar / 2) / step) ..< ceil((t + collar / 2) / step),
// clamped), 1 elsewhere. Turns with start ≥ end have no edges.
std::vector<std::uint8_t> scoredFrames(const std::vector<DERSpeakerSegment>& ref, std::int64_t frames, double step,
                                       double collar);

}  // namespace ossavin::der_grid
