#pragma once
// A constant weight matrix [rows, cols] kept in the form the model stores
// it: fp16 values as binary16, or 8-bit integers with a scale and offset
// per row. Products decode a few rows at a time into a scratch block right
// before using them, so a model never holds its weights expanded to fp32.
// Decoding gives exactly the floats that expanding the whole matrix when the
// model loads would give.

#include <cstdint>
#include <memory>
#include <vector>

namespace mlrt {

class PackedMatrix {
public:
    // fp16 weights (already rounded to binary16): stored as binary16.
    static std::shared_ptr<const PackedMatrix> fromHalf(const float* values, std::int64_t rows, std::int64_t cols);
    // Row r decodes to scale[r] · (q − offset[r]) (offsets may be empty),
    // rounded to fp16 when `roundToHalf`. Returns null when a code does not
    // fit 8 bits (signed or unsigned throughout).
    static std::shared_ptr<const PackedMatrix> fromCodes(const std::int32_t* codes, std::int64_t rows,
                                                         std::int64_t cols, std::vector<float> scale,
                                                         std::vector<float> offset, bool roundToHalf);

    std::int64_t rows() const noexcept { return rows_; }
    std::int64_t cols() const noexcept { return cols_; }
    std::size_t bytes() const noexcept;

    // Rows [r0, r1) as floats into out[(r1 - r0) · cols].
    void decodeRows(std::int64_t r0, std::int64_t r1, float* out) const noexcept;

private:
    enum class Kind { half, codes };
    Kind kind_ = Kind::half;
    std::int64_t rows_ = 0, cols_ = 0;
    std::vector<std::uint16_t> half_;
    std::vector<std::uint8_t> codes_;
    bool signedCodes_ = true;
    std::vector<float> scale_, offset_;
    bool roundToHalf_ = false;
};

}  // namespace mlrt
