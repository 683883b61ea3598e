#pragma once
// Cuts long audio into consecutive windows for recognisers that transcribe
// a bounded stretch per call. Each cut falls at the quietest point of the
// window's last stretch, so a word is rarely split between two windows;
// cuts lie on a grid of `grid` samples (a recogniser's feature frame), so
// every window sees the same frames as one pass over the whole audio would.

#include <cstdint>
#include <span>
#include <vector>

namespace ossavin {

struct SampleWindow {
    std::int64_t start = 0;
    std::int64_t end = 0;  // exclusive
};

struct QuietWindowOptions {
    std::int64_t maximumSamples = 0;  // longest window, a multiple of grid
    std::int64_t searchSamples = 0;   // the stretch before the longest end searched for a cut
    std::int64_t grid = 1;            // cut positions are multiples of this
};

// One window covering everything when the audio fits; otherwise windows
// that cover the audio without gap or overlap, each at most
// maximumSamples long and cut where the mean square over the next grid
// step is lowest (the latest such point on ties). No windows for no audio.
std::vector<SampleWindow> quietWindows(std::span<const float> audio, const QuietWindowOptions& options);

}  // namespace ossavin
