#pragma once
// A total order on doubles for the ranking ops (topk, argsort): NaN ranks
// above every number and equal to another NaN, as the reference frameworks
// rank it. Plain < and > are not a strict weak order once NaN is present,
// and sorting with them is undefined behaviour.

#include <cmath>

namespace mlrt {

inline bool nanLastLess(double a, double b) noexcept {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
}

// a ranks strictly before b in the requested direction.
inline bool ranksBefore(double a, double b, bool ascending) noexcept {
    return ascending ? nanLastLess(a, b) : nanLastLess(b, a);
}

}  // namespace mlrt
