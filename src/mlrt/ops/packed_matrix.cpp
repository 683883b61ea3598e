#include "mlrt/ops/packed_matrix.h"

#include "mlrt/array/half.h"

namespace mlrt {

std::shared_ptr<const PackedMatrix> PackedMatrix::fromHalf(const float* values, std::int64_t rows, std::int64_t cols) {
    auto m = std::make_shared<PackedMatrix>();
    m->kind_ = Kind::half;
    m->rows_ = rows;
    m->cols_ = cols;
    m->half_.resize(static_cast<std::size_t>(rows * cols));
    floatToHalf(values, m->half_.data(), m->half_.size());
    return m;
}

std::shared_ptr<const PackedMatrix> PackedMatrix::fromCodes(const std::int32_t* codes, std::int64_t rows,
                                                            std::int64_t cols, std::vector<float> scale,
                                                            std::vector<float> offset, bool roundToHalf) {
    std::size_t n = static_cast<std::size_t>(rows * cols);
    bool fitsSigned = true, fitsUnsigned = true;
    for (std::size_t k = 0; k < n; ++k) {
        fitsSigned = fitsSigned && codes[k] >= -128 && codes[k] <= 127;
        fitsUnsigned = fitsUnsigned && codes[k] >= 0 && codes[k] <= 255;
    }
    if ((!fitsSigned && !fitsUnsigned) || scale.size() != static_cast<std::size_t>(rows) ||
        (!offset.empty() && offset.size() != scale.size()))
        return nullptr;
    auto m = std::make_shared<PackedMatrix>();
    m->kind_ = Kind::codes;
    m->rows_ = rows;
    m->cols_ = cols;
    m->signedCodes_ = fitsSigned;
    m->codes_.resize(n);
    for (std::size_t k = 0; k < n; ++k) m->codes_[k] = static_cast<std::uint8_t>(codes[k]);
    m->scale_ = std::move(scale);
    m->offset_ = std::move(offset);
    m->roundToHalf_ = roundToHalf;
    return m;
}

std::size_t PackedMatrix::bytes() const noexcept {
    return half_.size() * 2 + codes_.size() + (scale_.size() + offset_.size()) * 4;
}

void PackedMatrix::decodeRows(std::int64_t r0, std::int64_t r1, float* out) const noexcept {
    std::size_t width = static_cast<std::size_t>(cols_);
    if (kind_ == Kind::half) {
        halfToFloat(half_.data() + static_cast<std::size_t>(r0) * width, out,
                    static_cast<std::size_t>(r1 - r0) * width);
        return;
    }
    for (std::int64_t r = r0; r < r1; ++r) {
        const std::uint8_t* q = codes_.data() + static_cast<std::size_t>(r) * width;
        float* o = out + static_cast<std::size_t>(r - r0) * width;
        float s = scale_[static_cast<std::size_t>(r)];
        float off = offset_.empty() ? 0.0f : offset_[static_cast<std::size_t>(r)];
        // The same expression as expanding the constant at load time.
        if (signedCodes_)
            for (std::size_t k = 0; k < width; ++k)
                o[k] = s * (static_cast<float>(static_cast<std::int8_t>(q[k])) - off);
        else
            for (std::size_t k = 0; k < width; ++k) o[k] = s * (static_cast<float>(q[k]) - off);
        if (roundToHalf_) roundToHalfInPlace(o, width);
    }
}

}  // namespace mlrt
