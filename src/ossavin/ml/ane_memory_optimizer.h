#pragma once
// A per-user pool of named model arrays in the aligned layout, shared safely
// between threads (every pool operation holds the lock throughout, array
// creation included). Copies and views take no lock.

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>
#include <ranges>

#include "mlrt/array/multi_array.h"
#include "ossavin/ml/ane_memory_utils.h"

namespace ossavin {

class ANEMemoryOptimizer {
public:
    static constexpr std::size_t aneAlignment = ANEMemoryUtils::aneAlignment;
    static constexpr std::int64_t aneTileSize = ANEMemoryUtils::aneTileSize;

    ANEMemoryOptimizer() = default;

    // A zero-cleared aligned array; failures are DiarizerError::memoryAllocationFailed.
    mlrt::MultiArray createAlignedArray(const std::vector<std::int64_t>& shape, mlrt::MultiArrayDataType dataType);
    // The pooled array for key when its shape and type match (the same array
    // every time); otherwise a new zero-cleared one replaces it.
    mlrt::MultiArray getPooledBuffer(const std::string& key, const std::vector<std::int64_t>& shape,
                                     mlrt::MultiArrayDataType dataType);
    // Always makes and stores a new zero-cleared array under key.
    mlrt::MultiArray initializePooledBuffer(const std::string& key, const std::vector<std::int64_t>& shape,
                                            mlrt::MultiArrayDataType dataType);
    void clearBufferPool();

    // Copies floats into a float32 array's storage slots from `offset` on
    // (strides are not consulted), zeroing the rest up to count - 1 when
    // `pad`. Non-float32 destinations and offsets past the end are left alone.
    template <typename Range>
    static void optimizedCopy(const Range& values, mlrt::MultiArray& destination, std::int64_t offset, bool pad) {
        std::int64_t room = copyRoom(destination, offset);
        if (room < 0) return;
        float* dst = destination.dataAs<float>() + offset;
        std::int64_t n = 0;
        if constexpr (std::ranges::contiguous_range<Range>) {
            n = std::min<std::int64_t>(room, static_cast<std::int64_t>(std::ranges::size(values)));
            if (n > 0) std::memcpy(dst, std::ranges::data(values), static_cast<std::size_t>(n) * sizeof(float));
        } else {
            for (auto v : values) {
                if (n >= room) break;
                dst[n++] = static_cast<float>(v);
            }
        }
        if (pad) zeroTail(destination, offset + n);
    }

    // A view in the aligned layout of shape over source's storage from
    // offset; DiarizerError::invalidArrayBounds when it would not fit.
    static mlrt::MultiArray createZeroCopyView(const mlrt::MultiArray& source, const std::vector<std::int64_t>& shape,
                                               std::int64_t offset);

    std::size_t pooledBufferCount() const;

private:
    // Slots available from offset, or -1 when nothing may be written.
    static std::int64_t copyRoom(const mlrt::MultiArray& destination, std::int64_t offset);
    static void zeroTail(mlrt::MultiArray& destination, std::int64_t from);
    mlrt::MultiArray makeArray(const std::vector<std::int64_t>& shape, mlrt::MultiArrayDataType dataType);

    std::map<std::string, mlrt::MultiArray> bufferPool_;
    mutable std::mutex bufferLock_;
};

}  // namespace ossavin
