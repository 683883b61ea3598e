/*
 * Finds the best-scoring index of each frame by first limiting the frame count to what the storage
 * holds, then converting half floats if needed, then scanning each row. Rows are read from the
 * start of storage, with no offset for the first dimension.
 */
#include "ossavin/ml/logits_argmax.h"

#include <algorithm>

#include "mlrt/array/half.h"

namespace ossavin {

std::vector<int> LogitsArgmax::argmaxPerFrame(const mlrt::MultiArray& logits, int frames) {
    std::vector<int> ids;
    if (frames <= 0 || !logits.isValid() || logits.rank() < 3) return ids;
    std::int64_t V = logits.shape()[2];
    std::int64_t S = logits.strides()[1];
    if (V <= 0) return ids;
    bool isFloat32 = logits.dataType() == mlrt::MultiArrayDataType::Float32;
    std::int64_t available = static_cast<std::int64_t>(logits.storageBytes() / (isFloat32 ? 4 : 2));
    // Frames that fit entirely inside the storage.
    std::int64_t usable = frames;
    // The last frame needs only V values, not a full stride: with 94 slots, V = 30 and S = 32, (94
    // - 30) / 32 + 1 gives 3 frames.
    if (S > 0)
        usable = std::min<std::int64_t>(usable, available >= V ? (available - V) / S + 1 : 0);
    else if (available < V)
        usable = 0;
    const float* values = logits.dataAs<const float>();
    std::vector<float> converted;
    if (!isFloat32) {
        // The second term covers rows longer than the stride, where usable * S would cut off the
        // last row.
        std::int64_t n = std::min<std::int64_t>(
            available, std::max<std::int64_t>(usable * S, usable > 0 ? (usable - 1) * S + V : 0));
        converted.resize(static_cast<std::size_t>(n));
        mlrt::halfToFloat(logits.dataAs<const std::uint16_t>(), converted.data(), converted.size());
        values = converted.data();
    }
    ids.reserve(static_cast<std::size_t>(usable));
    for (std::int64_t f = 0; f < usable; ++f) {
        const float* row = values + f * S;
        ids.push_back(static_cast<int>(std::max_element(row, row + V) - row));  // first of equal maxima
    }
    return ids;
}

}  // namespace ossavin
