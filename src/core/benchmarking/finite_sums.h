#pragma once
// Sums for benchmark figures that must stay encodable: JSON cannot hold a
// non-finite number, so a summary whose figures overflowed could not be
// written at all, and the whole run's evidence would be lost.

#include <cmath>
#include <cstdint>
#include <optional>

namespace vantoril::core::benchmark_sums {

// Adds `value` to `sum` when the result is finite: a non-finite term (it
// carries no measurement) or one that would overflow the sum is left out.
inline void addFinite(double& sum, double value) noexcept {
    const double next = sum + value;
    if (std::isfinite(next)) sum = next;
}

// Checked signed addition; nothing on overflow.
inline std::optional<std::int64_t> checkedAdd(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t out = 0;
    if (__builtin_add_overflow(a, b, &out)) return std::nullopt;
    return out;
}

// numerator / denominator when the quotient is finite, else `fallback`.
inline double finiteRatio(double numerator, double denominator, double fallback = 0.0) noexcept {
    const double ratio = numerator / denominator;
    return std::isfinite(ratio) ? ratio : fallback;
}

}  // namespace vantoril::core::benchmark_sums
