#pragma once
// A constant weight tensor kept in the form the model stores it, seen as a
// matrix [rows, cols] (rows = the first dimension, cols = the rest):
// fp16 values as binary16; integer codes of 8 or 4 bits with a scale (and
// offset) per row or per block of columns in a row; or palette indices of
// 8 or 4 bits into a table per group of rows. Products decode a few rows at
// a time into scratch right before using them, so a model never holds its
// weights expanded to fp32. Decoding gives exactly the floats that
// expanding the whole tensor when the model loads would give.

#include <cstdint>
#include <memory>
#include <vector>

#include "mlrt/ops/buffer_arena.h"
#include "mlrt/ops/matrix_kernels.h"

namespace mlrt {

class PackedMatrix {
public:
    // fp16 weights (already rounded to binary16): stored as binary16.
    static std::shared_ptr<const PackedMatrix> fromHalf(const float* values, std::int64_t rows, std::int64_t cols);
    // Element (r, c) decodes to scale[r·blocks + b] · (q − offset[r·blocks + b])
    // with b = c / (cols / blocks) (offsets may be empty), rounded to fp16
    // when `roundToHalf`. Codes that all fit 4 bits are stored as nibbles.
    // Returns null when a code does not fit 8 bits (signed or unsigned
    // throughout) or the scales do not have that layout.
    static std::shared_ptr<const PackedMatrix> fromCodes(const std::int32_t* codes, std::int64_t rows,
                                                         std::int64_t cols, std::vector<float> scale,
                                                         std::vector<float> offset, std::int64_t blocks,
                                                         bool roundToHalf);
    // Element (r, c) decodes to table[(r / (rows / groups))·entries + index]
    // where entries = table.size() / groups. Null when an index is outside
    // its table or the tables do not divide the rows.
    static std::shared_ptr<const PackedMatrix> fromPalette(const std::int32_t* indices, std::int64_t rows,
                                                           std::int64_t cols, std::vector<float> table,
                                                           std::int64_t groups);
    // A palette followed by a scale (and offset) per row or per block of
    // columns: element (r, c) decodes to scale[r·blocks + b] ·
    // (palette(r, c) − offset[r·blocks + b]), rounded to fp16 when
    // `roundToHalf`. Null when `palette` is not an unscaled palette or the
    // scales do not have that layout.
    static std::shared_ptr<const PackedMatrix> scaledPalette(const PackedMatrix& palette, std::vector<float> scale,
                                                             std::vector<float> offset, std::int64_t blocks,
                                                             bool roundToHalf);
    bool isPalette() const noexcept { return kind_ == Kind::palette; }
    // The same 8-bit codes with one scale per row, laid out for integer
    // products (integer_gemm.h) instead of row by row; null when `codes`
    // is not of that form. Decoding gives the same floats as before.
    static std::shared_ptr<const PackedMatrix> forIntegerProducts(const PackedMatrix& codes);
    bool hasIntegerPanels() const noexcept { return integerPanels_; }
    const std::uint8_t* integerPanels() const noexcept { return codes_.data(); }
    bool codesSigned() const noexcept { return signedCodes_; }
    const float* rowScales() const noexcept { return scale_.data(); }
    // Null when the codes have no offset.
    const float* rowOffsets() const noexcept { return offset_.empty() ? nullptr : offset_.data(); }
    // The sum of each row's codes (integer panels only).
    const std::int32_t* rowCodeSums() const noexcept { return codeSums_.data(); }
    // fp32 weights laid out in the panels of a family's own kernels (see
    // panel_gemm.h), so products never repack them. `family` is avx2 or avx512.
    static std::shared_ptr<const PackedMatrix> fromPanels(const float* values, std::int64_t rows, std::int64_t cols,
                                                          MatrixKernels family);
    // Any other stored form decoded once into the float panels of a family,
    // a group of rows at a time (the weights are never held expanded
    // row-major as well): the products then run as over fp32 weights, on the
    // same floats decoding per call gives. Four bytes per element.
    static std::shared_ptr<const PackedMatrix> decodedPanels(const PackedMatrix& packed, MatrixKernels family);
    // fp16 weights (Kind half) laid out in the same panels, still as
    // binary16: the kernels widen them as they read them, so the weights
    // stay at half the size and are never repacked. Null for other forms.
    static std::shared_ptr<const PackedMatrix> halfPanels(const PackedMatrix& half, MatrixKernels family);
    // The family whose panels this holds, or portable for every other form.
    MatrixKernels panelFamily() const noexcept {
        return kind_ == Kind::panels || kind_ == Kind::halfPanels ? family_ : MatrixKernels::portable;
    }
    // Float panels (null when the panels hold binary16, see panelHalves).
    const float* panelData() const noexcept { return kind_ == Kind::panels ? panels_.data() : nullptr; }
    const std::uint16_t* panelHalves() const noexcept { return kind_ == Kind::halfPanels ? half_.data() : nullptr; }

    std::int64_t rows() const noexcept { return rows_; }
    std::int64_t cols() const noexcept { return cols_; }
    std::size_t bytes() const noexcept;
    // Bits each stored element takes (16, 8 or 4).
    int bitsPerElement() const noexcept;

    // The stored form for kernels that read rows in place instead of
    // decoding them: binary16 values, or 8-bit codes with one scale (and
    // offset) per row that decode to scale · (code − offset) unrounded.
    // Other forms give `other` and are read through decodeRows.
    struct RowForm {
        enum Kind { other, halves, bytes } kind = other;
        const std::uint16_t* half = nullptr;
        const std::uint8_t* codes = nullptr;
        bool signedCodes = true;
        const float* scale = nullptr;
        const float* offset = nullptr;  // null: no offset
    };
    RowForm rowForm() const noexcept;

    // Rows [r0, r1) as floats into out[(r1 - r0) · cols].
    void decodeRows(std::int64_t r0, std::int64_t r1, float* out) const noexcept;

private:
    enum class Kind { half, codes, palette, panels, halfPanels };
    // Code k as stored: a byte, or a nibble (low nibble first).
    std::int32_t code(std::size_t k) const noexcept;
    Kind kind_ = Kind::half;
    std::int64_t rows_ = 0, cols_ = 0;
    BlockVector<std::uint16_t> half_;
    BlockVector<std::uint8_t> codes_;
    bool nibbles_ = false;
    bool signedCodes_ = true;
    std::int64_t blocks_ = 1;  // scale blocks per row
    std::int64_t groups_ = 1;  // palette tables, each for a run of rows
    std::vector<float> scale_, offset_, table_;
    BlockVector<float> panels_;
    MatrixKernels family_ = MatrixKernels::portable;
    int panelRows_ = 0;
    bool roundToHalf_ = false;
    bool integerPanels_ = false;
    std::vector<std::int32_t> codeSums_;
};

}  // namespace mlrt
