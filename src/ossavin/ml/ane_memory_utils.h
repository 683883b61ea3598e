#pragma once
// Stateless helpers for model arrays in the layout every consumer honours:
// storage aligned to 64 bytes, the innermost dimension padded to a multiple
// of 16 elements, strides in elements (rank 1 is never padded).

#include <cstdint>
#include <optional>
#include <vector>

#include "base/error/error.h"
#include "mlrt/array/multi_array.h"

namespace ossavin {

struct ANEMemoryUtils {
    static constexpr std::size_t aneAlignment = 64;
    static constexpr std::int64_t aneTileSize = 16;

    class ANEMemoryError : public base::Error {
    public:
        enum class Kind { allocationFailed, invalidShape, unsupportedDataType };
        explicit ANEMemoryError(Kind kind);
        Kind kind() const noexcept { return kind_; }
        bool operator==(const ANEMemoryError& other) const noexcept { return kind_ == other.kind_; }

    private:
        Kind kind_;
    };

    // Row-major strides with the stride of dimension n-2 rounded up to a
    // multiple of 16; [1, 80, 100] -> [8960, 112, 1]; [] -> [].
    static std::vector<std::int64_t> calculateOptimalStrides(const std::vector<std::int64_t>& shape);
    // Bytes per element: 2 for float16, 8 for float64, 4 otherwise.
    static std::size_t getElementSize(mlrt::MultiArrayDataType dataType);
    // A new array in the aligned layout owning its storage (allocation rounded
    // up to 64 bytes, at least 64). Throws allocationFailed.
    static mlrt::MultiArray createAlignedArray(const std::vector<std::int64_t>& shape,
                                               mlrt::MultiArrayDataType dataType, bool zeroClear);
    // Copies source into destination (same shape and type, innermost stride
    // 1 each), as one block when the strides agree, else row by row. Arrays
    // that break these conditions are left untouched.
    static void strideAwareCopy(const mlrt::MultiArray& source, mlrt::MultiArray& destination);
    // An array sharing source's storage from an element offset; strides
    // default to the aligned layout of shape. Throws invalidShape when the
    // view would need more storage than the source has.
    static mlrt::MultiArray createZeroCopyView(const mlrt::MultiArray& source, std::int64_t offset,
                                               const std::vector<std::int64_t>& shape,
                                               const std::optional<std::vector<std::int64_t>>& strides = std::nullopt);
    // A new aligned float16 array holding the float32 input's first `count`
    // storage values converted in storage order. Throws unsupportedDataType.
    static mlrt::MultiArray convertToFloat16(const mlrt::MultiArray& input);
};

// Elements of storage an array's layout covers: strides[0] × shape[0]
// (0 for an empty shape).
std::int64_t storageElementCount(const mlrt::MultiArray& array);

}  // namespace ossavin
