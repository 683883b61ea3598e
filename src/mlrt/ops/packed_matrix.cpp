/*
 * Builds constant weight matrices in several compact layouts and turns rows of them back into
 * floats. Each factory fills a fresh object and hands it out as a shared pointer to const, so its
 * contents stay fixed from then on; those that can refuse their input return null. Some factories
 * start from raw values or codes, others re-lay or extend an existing matrix into a new one and
 * leave the source untouched. The kind, nibble, sign and panel flags set while building decide how
 * the element buffers are read later, so flags and buffers must change together. Readers go
 * through decodeRows, which understands each layout, or use rowForm when the rows can be read in
 * place.
 */
#include "mlrt/ops/packed_matrix.h"

#include <algorithm>

#include "mlrt/array/half.h"
#include "mlrt/ops/integer_gemm.h"
#include "mlrt/ops/panel_gemm.h"

namespace mlrt {

namespace {

// Packs codes as bytes, or as nibbles when every code fits 4 bits.
void store(const std::int32_t* codes, std::size_t n, bool nibbles, BlockVector<std::uint8_t>& out) {
    // The cast keeps the low 8 bits, so -1 is stored as 255; the sign flag kept beside the codes
    // tells the reader how to undo this.
    if (!nibbles) {
        out.resize(n);
        for (std::size_t k = 0; k < n; ++k) out[k] = static_cast<std::uint8_t>(codes[k]);
        return;
    }
    // The buffer must start zeroed because the loop ORs two codes into each byte, the even one in
    // the low half. Codes 3 and -2 give 0x3 and 0xE, stored as 0xE3. With an odd count the last
    // high nibble stays zero.
    out.assign((n + 1) / 2, 0);
    for (std::size_t k = 0; k < n; ++k) out[k / 2] |= static_cast<std::uint8_t>((codes[k] & 0xF) << ((k & 1) * 4));
}

}  // namespace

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
                                                            std::vector<float> offset, std::int64_t blocks,
                                                            bool roundToHalf) {
    std::size_t n = static_cast<std::size_t>(rows * cols);
    // Both bounds start at 0, so lo is negative only when some code is, and codes 5 to 9 count as
    // the range 0 to 9.
    std::int32_t lo = 0, hi = 0;
    for (std::size_t k = 0; k < n; ++k) {
        lo = std::min(lo, codes[k]);
        hi = std::max(hi, codes[k]);
    }
    // One byte format must suit the whole matrix: -1 together with 200 fits neither range and is
    // refused.
    bool fitsSigned = lo >= -128 && hi <= 127, fitsUnsigned = lo >= 0 && hi <= 255;
    // The test for blocks below 1 comes before the remainder, which would otherwise divide by
    // zero. The size checks matter because decodeRows indexes scales and offsets unchecked.
    if ((!fitsSigned && !fitsUnsigned) || blocks < 1 || cols % blocks != 0 ||
        scale.size() != static_cast<std::size_t>(rows * blocks) || (!offset.empty() && offset.size() != scale.size()))
        return nullptr;
    auto m = std::make_shared<PackedMatrix>();
    m->kind_ = Kind::codes;
    m->rows_ = rows;
    m->cols_ = cols;
    m->signedCodes_ = lo < 0;
    // The nibble range follows the sign: -8 to 7 or 0 to 15. Codes from -3 to 9 therefore stay
    // bytes, although they span only 13 values.
    m->nibbles_ = m->signedCodes_ ? (lo >= -8 && hi <= 7) : hi <= 15;
    store(codes, n, m->nibbles_, m->codes_);
    m->blocks_ = blocks;
    m->scale_ = std::move(scale);
    m->offset_ = std::move(offset);
    m->roundToHalf_ = roundToHalf;
    return m;
}

std::shared_ptr<const PackedMatrix> PackedMatrix::fromPalette(const std::int32_t* indices, std::int64_t rows,
                                                              std::int64_t cols, std::vector<float> table,
                                                              std::int64_t groups) {
    // Groups are checked before they are used as a divisor, and each group must own the same
    // number of rows and of table entries.
    if (groups < 1 || rows % groups != 0 || table.empty() || table.size() % static_cast<std::size_t>(groups) != 0)
        return nullptr;
    // A table of 32 floats in 2 groups has 16 entries per group, so its indices run from 0 to 15
    // and fit nibbles.
    std::int64_t entries = static_cast<std::int64_t>(table.size()) / groups;
    // A byte can address at most 256 entries.
    if (entries > 256) return nullptr;
    std::size_t n = static_cast<std::size_t>(rows * cols);
    // Decoding looks the index up without a bounds check, so a bad one has to be refused here.
    for (std::size_t k = 0; k < n; ++k)
        if (indices[k] < 0 || indices[k] >= entries) return nullptr;
    auto m = std::make_shared<PackedMatrix>();
    m->kind_ = Kind::palette;
    m->rows_ = rows;
    m->cols_ = cols;
    m->signedCodes_ = false;
    m->nibbles_ = entries <= 16;
    store(indices, n, m->nibbles_, m->codes_);
    m->groups_ = groups;
    m->table_ = std::move(table);
    return m;
}

std::shared_ptr<const PackedMatrix> PackedMatrix::scaledPalette(const PackedMatrix& palette, std::vector<float> scale,
                                                                std::vector<float> offset, std::int64_t blocks,
                                                                bool roundToHalf) {
    // A matrix holds a single set of scales, so a palette that already has one cannot take
    // another.
    if (palette.kind_ != Kind::palette || !palette.scale_.empty() || blocks < 1 || palette.cols_ % blocks != 0 ||
        scale.size() != static_cast<std::size_t>(palette.rows_ * blocks) ||
        (!offset.empty() && offset.size() != scale.size()))
        return nullptr;
    // Copies the indices and tables along with the flags, so the result does not depend on the
    // source staying alive.
    auto m = std::make_shared<PackedMatrix>(palette);
    m->blocks_ = blocks;
    m->scale_ = std::move(scale);
    m->offset_ = std::move(offset);
    m->roundToHalf_ = roundToHalf;
    return m;
}

std::shared_ptr<const PackedMatrix> PackedMatrix::fromPanels(const float* values, std::int64_t rows, std::int64_t cols,
                                                             MatrixKernels family) {
    // A family without panels of its own reports 0 rows, which would also be a zero divisor below.
    int P = panelRows(family);
    if (P == 0) return nullptr;
    auto m = std::make_shared<PackedMatrix>();
    m->kind_ = Kind::panels;
    m->rows_ = rows;
    m->cols_ = cols;
    m->family_ = family;
    m->panelRows_ = P;
    // Rows are rounded up to whole panels: 40 rows with P = 16 take 3 panels, room for 48 rows.
    // packPanels fills the spare 8 with zeros.
    m->panels_.resize(static_cast<std::size_t>((rows + P - 1) / P * P * cols));
    packPanels(values, cols, rows, cols, P, m->panels_.data());
    return m;
}

std::shared_ptr<const PackedMatrix> PackedMatrix::decodedPanels(const PackedMatrix& packed, MatrixKernels family) {
    const int P = panelRows(family);
    if (P == 0 || packed.kind_ == Kind::panels || packed.kind_ == Kind::halfPanels) return nullptr;
    auto m = std::make_shared<PackedMatrix>();
    m->kind_ = Kind::panels;
    m->rows_ = packed.rows_;
    m->cols_ = packed.cols_;
    m->family_ = family;
    m->panelRows_ = P;
    // The group is a multiple of P, 128 rows for P of 16 or 32, so each group starts on a panel
    // boundary and only the last can end in a partial panel.
    const std::int64_t K = packed.cols_, group = std::max<std::int64_t>(1, 128 / P) * P;
    m->panels_.resize(static_cast<std::size_t>((packed.rows_ + P - 1) / P * P * K));
    std::vector<float> rows(static_cast<std::size_t>(group * K));
    for (std::int64_t r0 = 0; r0 < packed.rows_; r0 += group) {
        const std::int64_t r1 = std::min(packed.rows_, r0 + group);
        packed.decodeRows(r0, r1, rows.data());
        // Panel r0 / P starts at (r0 / P) * P * K, which equals r0 * K only because r0 is a
        // multiple of P.
        packPanels(rows.data(), K, r1 - r0, K, P, m->panels_.data() + r0 * K);
    }
    return m;
}

std::shared_ptr<const PackedMatrix> PackedMatrix::halfPanels(const PackedMatrix& half, MatrixKernels family) {
    const int P = panelRows(family);
    if (P == 0 || half.kind_ != Kind::half) return nullptr;
    auto m = std::make_shared<PackedMatrix>();
    m->kind_ = Kind::halfPanels;
    m->rows_ = half.rows_;
    m->cols_ = half.cols_;
    m->family_ = family;
    m->panelRows_ = P;
    const std::int64_t K = half.cols_, panels = (half.rows_ + P - 1) / P;
    // Rows past the end are zero (binary16 0 is all zero bits).
    m->half_.assign(static_cast<std::size_t>(panels * P * K), 0);
    for (std::int64_t r = 0; r < half.rows_; ++r) {
        // Element (r, k) lives in panel r / P at k * P + r % P. With P = 16 and K = 8, row 37
        // starts at 2 * 16 * 8 + 5 = 261 and its columns follow 16 apart.
        std::uint16_t* panel = m->half_.data() + (r / P) * P * K + r % P;
        const std::uint16_t* row = half.half_.data() + r * K;
        for (std::int64_t k = 0; k < K; ++k) panel[k * P] = row[k];
    }
    return m;
}

std::shared_ptr<const PackedMatrix> PackedMatrix::forIntegerProducts(const PackedMatrix& source) {
    // Integer panels need whole bytes and one scale per row, and the column count is capped at the
    // depth limit of the integer kernels.
    if (source.kind_ != Kind::codes || source.nibbles_ || source.blocks_ != 1 || source.integerPanels_ ||
        source.cols_ < 1 || source.cols_ > kIntegerProductMaxDepth)
        return nullptr;
    // The copy carries over scales, offsets, sign and rounding; only the code layout is replaced,
    // and padding in it stays zero.
    auto m = std::make_shared<PackedMatrix>(source);
    m->codes_.assign(integerPanelBytes(source.rows_, source.cols_), 0);
    m->codeSums_.assign(static_cast<std::size_t>(source.rows_), 0);
    for (std::int64_t r = 0; r < source.rows_; ++r) {
        std::int32_t sum = 0;
        for (std::int64_t c = 0; c < source.cols_; ++c) {
            std::size_t k = static_cast<std::size_t>(r * source.cols_ + c);
            // The sum uses the signed or unsigned value of the code, while the next step moves the
            // raw byte. Both read from the source, whose codes are still row by row.
            sum += source.code(k);
            m->codes_[integerPanelOffset(r, c, source.cols_)] = source.codes_[k];
        }
        m->codeSums_[static_cast<std::size_t>(r)] = sum;
    }
    // From here code() no longer applies to this matrix, since it assumes row order; the flag
    // steers decodeRows and rowForm away from it.
    m->integerPanels_ = true;
    return m;
}

// Counts the payload of the buffers, including panel padding, scales and tables, but not spare
// capacity or the object itself.
std::size_t PackedMatrix::bytes() const noexcept {
    return half_.size() * 2 + codes_.size() + codeSums_.size() * 4 +
           (scale_.size() + offset_.size() + table_.size() + panels_.size()) * 4;
}

// Float panels report 32. Integer panels report 8, as they are built only from byte codes.
int PackedMatrix::bitsPerElement() const noexcept {
    return kind_ == Kind::half || kind_ == Kind::halfPanels ? 16 : kind_ == Kind::panels ? 32 : nibbles_ ? 4 : 8;
}

std::int32_t PackedMatrix::code(std::size_t k) const noexcept {
    if (!nibbles_) return signedCodes_ ? static_cast<std::int8_t>(codes_[k]) : codes_[k];
    std::int32_t v = (codes_[k / 2] >> ((k & 1) * 4)) & 0xF;
    // Sign-extends a nibble: 0xE reads as 14 and becomes 14 - 16 = -2.
    return signedCodes_ && v >= 8 ? v - 16 : v;
}

// RowForm has no place for several blocks, nibbles or a rounding step, so matrices with these stay
// `other`, as do panel layouts, whose rows are not contiguous. The pointers refer to this matrix's
// buffers and are valid only while it lives.
PackedMatrix::RowForm PackedMatrix::rowForm() const noexcept {
    RowForm form;
    if (kind_ == Kind::half) {
        form.kind = RowForm::halves;
        form.half = half_.data();
    } else if (kind_ == Kind::codes && !nibbles_ && blocks_ == 1 && !roundToHalf_ && !integerPanels_) {
        form.kind = RowForm::bytes;
        form.codes = codes_.data();
        form.signedCodes = signedCodes_;
        form.scale = scale_.data();
        form.offset = offset_.empty() ? nullptr : offset_.data();
    }
    return form;
}

// Row r is written at (r - r0) * cols of `out`. The range is not checked, so the caller must keep
// it within the matrix and provide the room.
void PackedMatrix::decodeRows(std::int64_t r0, std::int64_t r1, float* out) const noexcept {
    std::size_t width = static_cast<std::size_t>(cols_);
    if (kind_ == Kind::panels) {
        auto P = static_cast<std::size_t>(panelRows_);
        for (std::int64_t r = r0; r < r1; ++r) {
            // The division comes first and drops the remainder, giving the start of the panel; r %
            // P then picks the lane inside each column.
            const float* panel = panels_.data() + static_cast<std::size_t>(r) / P * P * width;
            float* o = out + static_cast<std::size_t>(r - r0) * width;
            for (std::size_t k = 0; k < width; ++k) o[k] = panel[k * P + static_cast<std::size_t>(r) % P];
        }
        return;
    }
    if (kind_ == Kind::halfPanels) {
        auto P = static_cast<std::size_t>(panelRows_);
        for (std::int64_t r = r0; r < r1; ++r) {
            const std::uint16_t* panel = half_.data() + static_cast<std::size_t>(r) / P * P * width;
            float* o = out + static_cast<std::size_t>(r - r0) * width;
            for (std::size_t k = 0; k < width; ++k) o[k] = halfToFloat(panel[k * P + static_cast<std::size_t>(r) % P]);
        }
        return;
    }
    if (kind_ == Kind::half) {
        // Rows are contiguous in this form, so the whole range converts in one call.
        halfToFloat(half_.data() + static_cast<std::size_t>(r0) * width, out,
                    static_cast<std::size_t>(r1 - r0) * width);
        return;
    }
    // Must come before the general loop, which would read these codes as if they were in row
    // order. One scale per row is enough because only single-block matrices get this layout.
    if (integerPanels_) {
        for (std::int64_t r = r0; r < r1; ++r) {
            float* o = out + static_cast<std::size_t>(r - r0) * width;
            float s = scale_[static_cast<std::size_t>(r)];
            float off = offset_.empty() ? 0.0f : offset_[static_cast<std::size_t>(r)];
            for (std::int64_t c = 0; c < cols_; ++c) {
                std::uint8_t b = codes_[integerPanelOffset(r, c, cols_)];
                float q = signedCodes_ ? static_cast<float>(static_cast<std::int8_t>(b)) : static_cast<float>(b);
                o[c] = s * (q - off);
            }
            if (roundToHalf_) roundToHalfInPlace(o, width);
        }
        return;
    }
    for (std::int64_t r = r0; r < r1; ++r) {
        std::size_t base = static_cast<std::size_t>(r) * width;
        float* o = out + static_cast<std::size_t>(r - r0) * width;
        std::size_t span = width / static_cast<std::size_t>(blocks_);
        if (kind_ == Kind::palette) {
            // Picks the table of the row's group: with 8 rows in 2 groups, row 5 gives 5 / 4 = 1,
            // the second table.
            const float* table = table_.data() + static_cast<std::size_t>(r / (rows_ / groups_)) *
                                                     (table_.size() / static_cast<std::size_t>(groups_));
            for (std::size_t k = 0; k < width; ++k) o[k] = table[code(base + k)];
            if (scale_.empty()) continue;
            // The same expression as expanding the chained scale at load time.
            for (std::int64_t b = 0; b < blocks_; ++b) {
                std::size_t at = static_cast<std::size_t>(r * blocks_ + b);
                float s = scale_[at];
                float off = offset_.empty() ? 0.0f : offset_[at];
                float* ob = o + static_cast<std::size_t>(b) * span;
                // Works in place on the looked-up values, so the lookup for the row has to be
                // finished first.
                for (std::size_t k = 0; k < span; ++k) ob[k] = s * (ob[k] - off);
            }
            if (roundToHalf_) roundToHalfInPlace(o, width);
            continue;
        }
        for (std::int64_t b = 0; b < blocks_; ++b) {
            // Scales are stored row after row: with 3 blocks, row 1 and block 2 use entry 5. For
            // 12 columns that block covers columns 8 to 11.
            std::size_t at = static_cast<std::size_t>(r * blocks_ + b);
            float s = scale_[at];
            float off = offset_.empty() ? 0.0f : offset_[at];
            std::size_t k0 = static_cast<std::size_t>(b) * span;
            // The same expression as expanding the constant at load time.
            if (!nibbles_ && signedCodes_) {
                const std::uint8_t* q = codes_.data() + base + k0;
                for (std::size_t k = 0; k < span; ++k)
                    o[k0 + k] = s * (static_cast<float>(static_cast<std::int8_t>(q[k])) - off);
            } else if (!nibbles_) {
                const std::uint8_t* q = codes_.data() + base + k0;
                for (std::size_t k = 0; k < span; ++k) o[k0 + k] = s * (static_cast<float>(q[k]) - off);
            } else {
                // Nibbles have no byte address of their own, so each goes through code(). A code
                // of 7 with scale 0.5 and offset 2 gives 2.5.
                for (std::size_t k = 0; k < span; ++k) o[k0 + k] = s * (static_cast<float>(code(base + k0 + k)) - off);
            }
        }
        // Rounding comes last, on the finished products, because a scaled code need not be a
        // binary16 value.
        if (roundToHalf_) roundToHalfInPlace(o, width);
    }
}

}  // namespace mlrt
