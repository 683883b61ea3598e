/*
 * Allocates, copies, views and converts model arrays in a padded layout. calculateOptimalStrides
 * fixes that layout; createAlignedArray sizes its allocation from it, and createZeroCopyView falls
 * back on it when no strides are passed. storageElementCount measures how many slots a layout
 * spans, padding included, and is the yardstick for both block copies and view bounds. The
 * functions share no mutable state, so the order of calls does not matter. Allocation, shape and
 * type failures leave as ANEMemoryError, whereas strideAwareCopy returns silently when its
 * conditions fail.
 */
#include "ossavin/ml/ane_memory_utils.h"

#include <cstdlib>
#include <cstring>
#include <limits>

#include "mlrt/array/half.h"

namespace ossavin {

using mlrt::MultiArray;
using mlrt::MultiArrayDataType;

namespace {
const char* label(ANEMemoryUtils::ANEMemoryError::Kind k) {
    switch (k) {
        case ANEMemoryUtils::ANEMemoryError::Kind::allocationFailed: return "allocationFailed";
        case ANEMemoryUtils::ANEMemoryError::Kind::invalidShape: return "invalidShape";
        case ANEMemoryUtils::ANEMemoryError::Kind::unsupportedDataType: return "unsupportedDataType";
    }
    // Reached only by a value outside the enumeration; the cases above return for each named kind.
    return "";
}

// The number in the text is the enumerator's position, 0 for allocationFailed up to 2 for
// unsupportedDataType, so reordering Kind changes both the message and the error code.
std::string describe(ANEMemoryUtils::ANEMemoryError::Kind k) {
    return "The operation couldn\u2019t be completed. (Ossavin.ANEMemoryUtils.ANEMemoryError error " +
           std::to_string(static_cast<int>(k)) + ".)";
}

// Expects non-negative operands, since it compares b with the largest factor that still fits. The
// test for a == 0 prevents a division by zero, which a shape such as [5, 0] would otherwise cause
// through its zero outer stride.
bool mulOverflows(std::int64_t a, std::int64_t b) { return a != 0 && b > std::numeric_limits<std::int64_t>::max() / a; }
}  // namespace

ANEMemoryUtils::ANEMemoryError::ANEMemoryError(Kind kind)
    : base::Error("Ossavin.ANEMemoryUtils.ANEMemoryError", label(kind), static_cast<int>(kind), describe(kind)),
      kind_(kind) {}

// Counts padding, unlike count(): [80, 100] with strides [112, 1] covers 8960 slots but holds 8000
// elements.
std::int64_t storageElementCount(const MultiArray& a) {
    if (a.shape().empty()) return 0;
    return a.strides()[0] * a.shape()[0];
}

std::vector<std::int64_t> ANEMemoryUtils::calculateOptimalStrides(const std::vector<std::int64_t>& shape) {
    std::size_t n = shape.size();
    std::vector<std::int64_t> strides(n, 1);
    // Ranks 0 and 1 stop here, which also keeps the unsigned n - 2 below from wrapping.
    if (n < 2) return strides;
    // Only the row length is rounded up; the outer strides inherit the padding by multiplication.
    // For [2, 3, 20] the row becomes 32 and the strides [96, 32, 1].
    strides[n - 2] = (shape[n - 1] + aneTileSize - 1) / aneTileSize * aneTileSize;
    // Starts at n - 3, because the decrement happens before the body runs, and does nothing for
    // rank 2.
    for (std::size_t i = n - 2; i-- > 0;) strides[i] = strides[i + 1] * shape[i + 1];
    return strides;
}

std::size_t ANEMemoryUtils::getElementSize(MultiArrayDataType dataType) {
    switch (dataType) {
        case MultiArrayDataType::Float16: return 2;
        case MultiArrayDataType::Float64: return 8;
        default: return 4;
    }
}

MultiArray ANEMemoryUtils::createAlignedArray(const std::vector<std::int64_t>& shape, MultiArrayDataType dataType,
                                              bool zeroClear) {
    // Runs before any arithmetic, as the overflow checks below hold only for non-negative sizes.
    for (auto d : shape)
        if (d < 0) throw ANEMemoryError(ANEMemoryError::Kind::allocationFailed);
    auto strides = calculateOptimalStrides(shape);
    std::int64_t elements = shape.empty() ? 0 : strides[0];
    if (!shape.empty()) {
        if (mulOverflows(elements, shape[0])) throw ANEMemoryError(ANEMemoryError::Kind::allocationFailed);
        elements *= shape[0];
    }
    std::int64_t es = static_cast<std::int64_t>(getElementSize(dataType));
    // The margin of 64 leaves room for rounding the byte count up to the alignment.
    if (mulOverflows(elements, es) || elements * es > std::numeric_limits<std::int64_t>::max() - 64)
        throw ANEMemoryError(ANEMemoryError::Kind::allocationFailed);
    std::size_t bytes = static_cast<std::size_t>(elements * es);
    // std::aligned_alloc expects a multiple of the alignment, so 40 bytes become 64. An empty
    // array also gets 64, which keeps its pointer non-null.
    std::size_t size = bytes == 0 ? aneAlignment : (bytes + aneAlignment - 1) / aneAlignment * aneAlignment;
    void* p = std::aligned_alloc(aneAlignment, size);
    if (!p) throw ANEMemoryError(ANEMemoryError::Kind::allocationFailed);
    // Clears the whole rounded allocation, so the padding slots read as zero too.
    if (zeroClear) std::memset(p, 0, size);
    // The deleter must be free to match aligned_alloc; the memory lives until the last array
    // sharing this pointer is gone.
    std::shared_ptr<void> storage(p, [](void* q) { std::free(q); });
    // A shape without elements keeps its strides; the storage still has 64 bytes.
    return MultiArray::wrap(std::move(storage), size, shape, dataType, strides);
}

void ANEMemoryUtils::strideAwareCopy(const MultiArray& source, MultiArray& destination) {
    const auto& shape = source.shape();
    if (shape.empty()) return;
    // An innermost stride of 1 makes each row one contiguous run, which both copy paths rely on.
    if (shape != destination.shape() || source.dataType() != destination.dataType() || source.strides().back() != 1 ||
        destination.strides().back() != 1)
        return;
    std::size_t es = getElementSize(source.dataType());
    // Equal strides put each element at the same offset on both sides, so padding can travel along
    // in a single block.
    if (source.strides() == destination.strides()) {
        std::size_t bytes = static_cast<std::size_t>(storageElementCount(source)) * es;
        if (bytes > source.storageBytes() || bytes > destination.storageBytes()) return;
        // memmove rather than memcpy, because two views may overlap in the same storage.
        std::memmove(destination.data(), source.data(), bytes);
        return;
    }
    // Must precede the code below: a zero dimension would make the last-row offset negative and
    // could make the row count divide by zero.
    if (source.count() == 0) return;
    // Every row must lie inside both storages.
    std::int64_t lastRowS = 0, lastRowD = 0;
    // Sums the offset of the last row's start. For [2, 3, 20], strides [96, 32, 1] give 160 and
    // dense strides [60, 20, 1] give 100.
    for (std::size_t d = 0; d + 1 < shape.size(); ++d) {
        lastRowS += (shape[d] - 1) * source.strides()[d];
        lastRowD += (shape[d] - 1) * destination.strides()[d];
    }
    std::size_t row = static_cast<std::size_t>(shape.back()) * es;
    if (static_cast<std::size_t>(lastRowS) * es + row > source.storageBytes() ||
        static_cast<std::size_t>(lastRowD) * es + row > destination.storageBytes())
        return;
    std::size_t outer = shape.size() - 1;
    std::vector<std::int64_t> idx(outer, 0);
    const char* src = static_cast<const char*>(source.data());
    char* dst = static_cast<char*>(destination.data());
    // One row per combination of outer indices: 120 elements in rows of 20 make 6 moves.
    std::int64_t rows = source.count() / shape.back();
    for (std::int64_t r = 0; r < rows; ++r) {
        std::int64_t so = 0, doff = 0;
        for (std::size_t d = 0; d < outer; ++d) {
            so += idx[d] * source.strides()[d];
            doff += idx[d] * destination.strides()[d];
        }
        std::memmove(dst + doff * static_cast<std::int64_t>(es), src + so * static_cast<std::int64_t>(es), row);
        // Advances idx like an odometer, last outer dimension fastest; a digit that reaches its
        // size returns to 0 and carries to the one before it.
        for (std::size_t d = outer; d-- > 0;) {
            if (++idx[d] < shape[d]) break;
            idx[d] = 0;
        }
    }
}

MultiArray ANEMemoryUtils::createZeroCopyView(const MultiArray& source, std::int64_t offset,
                                              const std::vector<std::int64_t>& shape,
                                              const std::optional<std::vector<std::int64_t>>& strides) {
    std::vector<std::int64_t> s = strides.value_or(calculateOptimalStrides(shape));
    if (s.size() != shape.size() || offset < 0) throw ANEMemoryError(ANEMemoryError::Kind::invalidShape);
    // The view is charged for its full padded extent. Over a [2, 100] source of 224 slots, a [1,
    // 100] view needs 112, so offset 112 fits and 113 is refused.
    std::int64_t needed = offset + (shape.empty() ? 0 : s[0] * shape[0]);
    std::int64_t available = storageElementCount(source);
    if (available < needed) throw ANEMemoryError(ANEMemoryError::Kind::invalidShape);
    try {
        return MultiArray::view(source, offset, shape, s);
    } catch (const base::Error&) {
        // The layout promised more than the storage holds: never reach past it.
        throw ANEMemoryError(ANEMemoryError::Kind::invalidShape);
    }
}

MultiArray ANEMemoryUtils::convertToFloat16(const MultiArray& input) {
    if (input.dataType() != MultiArrayDataType::Float32)
        throw ANEMemoryError(ANEMemoryError::Kind::unsupportedDataType);
    MultiArray out = createAlignedArray(input.shape(), MultiArrayDataType::Float16, false);
    std::int64_t n = input.count();
    // The count is capped by both storages, 4 bytes per input value and 2 per output value, so
    // neither the read nor the write runs past its end.
    n = std::min<std::int64_t>(n, static_cast<std::int64_t>(input.storageBytes() / 4));
    n = std::min<std::int64_t>(n, static_cast<std::int64_t>(out.storageBytes() / 2));
    mlrt::floatToHalf(input.dataAs<const float>(), out.dataAs<std::uint16_t>(), static_cast<std::size_t>(n));
    return out;
}

}  // namespace ossavin
