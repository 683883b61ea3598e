/*
 * Creates aligned arrays, keeps some in a pool by key, and does the bounds arithmetic for float
 * copies and views. The lock guards the pool's map, not what callers later do with the arrays they
 * receive.
 */
#include "ossavin/ml/ane_memory_optimizer.h"

#include "ossavin/diarizer/diarizer_error.h"

namespace ossavin {

using mlrt::MultiArray;
using mlrt::MultiArrayDataType;

// Turns any standard exception from the allocation into one DiarizerError, so callers have a
// single failure to handle.
MultiArray ANEMemoryOptimizer::makeArray(const std::vector<std::int64_t>& shape, MultiArrayDataType dataType) {
    try {
        return ANEMemoryUtils::createAlignedArray(shape, dataType, true);
    } catch (const std::exception&) {
        throw DiarizerError::memoryAllocationFailed();
    }
}

MultiArray ANEMemoryOptimizer::createAlignedArray(const std::vector<std::int64_t>& shape, MultiArrayDataType dataType) {
    return makeArray(shape, dataType);
}

MultiArray ANEMemoryOptimizer::getPooledBuffer(const std::string& key, const std::vector<std::int64_t>& shape,
                                               MultiArrayDataType dataType) {
    std::lock_guard lock(bufferLock_);
    auto it = bufferPool_.find(key);
    // An entry is reused only if shape and type both match; otherwise a new array takes over the
    // key. Holding the lock while allocating stops two threads from each creating one.
    if (it != bufferPool_.end() && it->second.shape() == shape && it->second.dataType() == dataType) return it->second;
    MultiArray fresh = makeArray(shape, dataType);
    bufferPool_.insert_or_assign(key, fresh);
    return fresh;
}

MultiArray ANEMemoryOptimizer::initializePooledBuffer(const std::string& key, const std::vector<std::int64_t>& shape,
                                                      MultiArrayDataType dataType) {
    std::lock_guard lock(bufferLock_);
    // Allocated before the map is touched, so a failure leaves the existing entry in place. Unlike
    // getPooledBuffer, this replaces even a matching entry.
    MultiArray fresh = makeArray(shape, dataType);
    bufferPool_.insert_or_assign(key, fresh);
    return fresh;
}

void ANEMemoryOptimizer::clearBufferPool() {
    std::lock_guard lock(bufferLock_);
    bufferPool_.clear();
}

std::size_t ANEMemoryOptimizer::pooledBufferCount() const {
    std::lock_guard lock(bufferLock_);
    return bufferPool_.size();
}

std::int64_t ANEMemoryOptimizer::copyRoom(const MultiArray& destination, std::int64_t offset) {
    if (!destination.isValid() || destination.dataType() != MultiArrayDataType::Float32) return -1;
    // Storage slots, never more than the storage actually holds.
    std::int64_t slots =
        std::min<std::int64_t>(destination.count(), static_cast<std::int64_t>(destination.storageBytes() / 4));
    // An offset equal to the slot count is valid and leaves room 0: with 100 slots, offset 100
    // gives 0 and 101 gives -1.
    if (offset < 0 || offset > slots) return -1;
    return slots - offset;
}

// Expects a valid Float32 array and a non-negative start, the conditions copyRoom tests. A start
// at or past the end writes nothing.
void ANEMemoryOptimizer::zeroTail(MultiArray& destination, std::int64_t from) {
    std::int64_t slots =
        std::min<std::int64_t>(destination.count(), static_cast<std::int64_t>(destination.storageBytes() / 4));
    if (from < slots)
        std::memset(destination.dataAs<float>() + from, 0, static_cast<std::size_t>(slots - from) * sizeof(float));
}

MultiArray ANEMemoryOptimizer::createZeroCopyView(const MultiArray& source, const std::vector<std::int64_t>& shape,
                                                  std::int64_t offset) {
    auto strides = ANEMemoryUtils::calculateOptimalStrides(shape);
    // The outer stride times the outer dimension spans the whole view, padding included. With an
    // outer stride of 16, shape {2, 10} at offset 8 needs 8 + 32 = 40 elements.
    std::int64_t needed = offset + (shape.empty() ? 0 : strides[0] * shape[0]);
    if (offset < 0 || storageElementCount(source) < needed) throw DiarizerError::invalidArrayBounds();
    try {
        return MultiArray::view(source, offset, shape, strides);
    } catch (const base::Error&) {
        throw DiarizerError::invalidArrayBounds();
    }
}

}  // namespace ossavin
