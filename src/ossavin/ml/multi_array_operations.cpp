/*
 * Fills, copies and touches arrays of any layout. resetData and copyData first test whether the
 * storage is dense and then work on it as one block; otherwise they go element by element through
 * linear indices, which leaves padding alone.
 */
#include "ossavin/ml/multi_array_operations.h"

#include <algorithm>
#include <cstring>

#include "ossavin/ml/ane_memory_utils.h"

namespace ossavin {

using mlrt::MultiArray;
using mlrt::MultiArrayDataType;

namespace {
// Storage byte length: strides[0] × shape[0] elements (one element for rank 0).
std::size_t byteLength(const MultiArray& a) {
    std::size_t es = mlrt::elementSize(a.dataType());
    return a.shape().empty() ? es : static_cast<std::size_t>(storageElementCount(a)) * es;
}
// Dense means the layout spans exactly as many bytes as its elements need. [2, 20] with strides
// [32, 1] spans 64 slots for 40 elements and fails; [2, 32] with the same strides passes.
bool isDense(const MultiArray& a) {
    return byteLength(a) == static_cast<std::size_t>(a.count()) * mlrt::elementSize(a.dataType()) &&
           byteLength(a) <= a.storageBytes();
}
}  // namespace

void resetData(MultiArray& a, double value) {
    if (!a.isValid() || a.count() == 0) return;
    if (isDense(a)) {
        std::int64_t n = a.count();
        // All-zero bytes mean 0 in each of the element types, so one memset serves them all.
        // Negative zero also compares equal and is stored as plain zero.
        if (value == 0) {
            std::memset(a.data(), 0, byteLength(a));
            return;
        }
        switch (a.dataType()) {
            case MultiArrayDataType::Int32:
                std::fill_n(a.dataAs<std::int32_t>(), n, static_cast<std::int32_t>(value));
                return;
            case MultiArrayDataType::Float64: std::fill_n(a.dataAs<double>(), n, value); return;
            case MultiArrayDataType::Float32: std::fill_n(a.dataAs<float>(), n, static_cast<float>(value)); return;
            case MultiArrayDataType::Float16: break;  // element access below
        }
    }
    for (std::int64_t i = 0; i < a.count(); ++i) a.setValue(i, value);
}

void copyData(MultiArray& a, const MultiArray& source) {
    if (!a.isValid() || !source.isValid()) return;
    if (a.dataType() == source.dataType() && a.shape() == source.shape() && a.strides() == source.strides() &&
        isDense(a) && byteLength(source) <= source.storageBytes()) {
        std::memmove(a.data(), source.data(), byteLength(a));
        return;
    }
    std::int64_t n = std::min(a.count(), source.count());
    // All values are read before any is written, so arrays that overlap in storage do not feed
    // already overwritten elements back into the copy.
    std::vector<double> staged(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) staged[static_cast<std::size_t>(i)] = source.value(i);
    for (std::int64_t i = 0; i < n; ++i) a.setValue(i, staged[static_cast<std::size_t>(i)]);
}

void prefetchToNeuralEngine(const MultiArray& a) {
    if (!a.isValid() || a.count() < 1) return;
    // volatile keeps the compiler from dropping reads whose results are not used.
    volatile double first = a.value(0);
    volatile double last = a.value(a.count() - 1);
    (void)first;
    (void)last;
}

}  // namespace ossavin
