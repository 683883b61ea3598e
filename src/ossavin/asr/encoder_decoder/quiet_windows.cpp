/*
 * Splits audio from left to right: each round starts where the last window ended, tries
 * grid-aligned cuts backwards from the longest allowed end, and keeps the one followed by the
 * least energy. The remainder becomes the last window once it fits.
 */
#include "ossavin/asr/encoder_decoder/quiet_windows.h"

#include <algorithm>
#include <stdexcept>

namespace ossavin {

std::vector<SampleWindow> quietWindows(std::span<const float> audio, const QuietWindowOptions& options) {
    const std::int64_t grid = std::max<std::int64_t>(options.grid, 1);
    const std::int64_t longest = options.maximumSamples / grid * grid;
    if (longest <= 0) throw std::invalid_argument("window shorter than one grid step");
    // Stopping one grid step short of the whole window puts the earliest cut at start + grid, so
    // each round moves forward and the loop ends. With a maximum of 1000 and a grid of 300,
    // longest is 900 and search at most 600.
    const std::int64_t search = std::clamp<std::int64_t>(options.searchSamples / grid * grid, 0, longest - grid);
    const auto total = static_cast<std::int64_t>(audio.size());

    std::vector<SampleWindow> windows;
    for (std::int64_t start = 0; start < total;) {
        if (total - start <= longest) {
            windows.push_back({start, total});
            break;
        }
        std::int64_t cut = start + longest;
        double quietest = -1;
        for (std::int64_t candidate = start + longest; candidate >= start + longest - search; candidate -= grid) {
            double energy = 0;
            const std::int64_t stop = std::min(candidate + grid, total);
            for (std::int64_t i = candidate; i < stop; ++i)
                energy += static_cast<double>(audio[i]) * static_cast<double>(audio[i]);
            energy /= static_cast<double>(std::max<std::int64_t>(stop - candidate, 1));
            if (quietest < 0 || energy < quietest) {
                quietest = energy;
                cut = candidate;
            }
        }
        windows.push_back({start, cut});
        start = cut;
    }
    return windows;
}

}  // namespace ossavin
