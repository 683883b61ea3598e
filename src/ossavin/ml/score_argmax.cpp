/*
 * Chooses the highest score from a span, a whole array or a strided run. Each entry point supplies
 * a small reader that maps an index to a float, and argmaxOf does the one shared scan, so ties and
 * NaN are treated alike everywhere.
 */
#include "ossavin/ml/score_argmax.h"

#include <cmath>
#include <limits>

#include "mlrt/array/half.h"

namespace ossavin {

float readFloatAtOffset(const mlrt::MultiArray& array, std::int64_t offset) noexcept {
    switch (array.dataType()) {
        case mlrt::MultiArrayDataType::Float32: return array.dataAs<const float>()[offset];
        case mlrt::MultiArrayDataType::Float16: return mlrt::halfToFloat(array.dataAs<const std::uint16_t>()[offset]);
        default: return static_cast<float>(array.valueAtOffset(offset));
    }
}

namespace {

template <typename Read>
std::optional<std::int64_t> argmaxOf(std::int64_t count, Read read) {
    // An infinite negative score never beats this start value, yet still counts as a number: {NaN,
    // -inf} yields index 0, while {NaN, -inf, 2, 2} yields 2.
    float best = -std::numeric_limits<float>::max();
    std::int64_t bestIndex = 0;
    bool anyNumber = false;
    for (std::int64_t i = 0; i < count; ++i) {
        const float value = read(i);
        if (std::isnan(value)) continue;
        anyNumber = true;
        if (value > best) {
            best = value;
            bestIndex = i;
        }
    }
    if (!anyNumber) return std::nullopt;
    return bestIndex;
}

}  // namespace

std::optional<std::int64_t> argmaxScores(std::span<const float> scores) {
    return argmaxOf(static_cast<std::int64_t>(scores.size()),
                    [&](std::int64_t i) { return scores[static_cast<std::size_t>(i)]; });
}

std::optional<std::int64_t> argmaxScores(const mlrt::MultiArray& scores) {
    if (!scores.isValid() || scores.count() == 0) return std::nullopt;
    // In a contiguous array the linear index is already the storage offset, which saves computing
    // it for each element.
    const bool contiguous = scores.isContiguous();
    return argmaxOf(scores.count(),
                    [&](std::int64_t i) { return readFloatAtOffset(scores, contiguous ? i : scores.offsetOf(i)); });
}

// Start 10, stride 3 and count 4 read offsets 10, 13, 16 and 19. The result is the position within
// the run, 0 to 3, not a storage offset; a count of zero gives nothing.
std::optional<std::int64_t> argmaxStrided(const mlrt::MultiArray& scores, std::int64_t start, std::int64_t stride,
                                          std::int64_t count) noexcept {
    return argmaxOf(count, [&](std::int64_t i) { return readFloatAtOffset(scores, start + i * stride); });
}

}  // namespace ossavin
