// Products with weights read where they are held (recurrent layers' steps):
// every stored form against a double-precision product of its decoded
// floats, the same bits as float weights holding those floats, and the same
// bits with the work split over threads. Then a GRU, which runs on these
// products, against a step-by-step reference.

#include <cmath>

#include "mlrt/ops/packed_matrix.h"
#include "mlrt/ops/thread_pool.h"
#include "mlrt/ops/weight_product.h"
#include "op_test_util.h"
#include "reference.h"

namespace mlrt::testing {
namespace {

// 37 rows: past one block of rows and not a multiple of four; 21 columns:
// past two vectors of eight.
constexpr std::int64_t kProductRows = 37, kProductCols = 21;

// The name goes into failure messages and also guards the null case: the test accepts a null
// packed pointer under the name "fp32" alone, so a factory that returned null could not pass as
// float weights.
struct StoredForm {
    std::string name;
    std::shared_ptr<const PackedMatrix> packed;  // null: float weights
};

// Builds the forms from one grid of 37 * 21 = 777 entries. The half floats and byte codes come
// from the random values, the 4-bit codes and palette indices from the position k.
std::vector<StoredForm> storedForms() {
    const std::int64_t n = kProductRows * kProductCols;
    auto values = randomWeights(static_cast<std::size_t>(n), 61, 1.0f);
    std::vector<std::int32_t> bytes, nibbles, indices;
    for (std::int64_t k = 0; k < n; ++k) {
        // Scales by 127 and rounds to the nearest integer, halves away from zero: 0.5 gives 63.5
        // and so code 64.
        bytes.push_back(static_cast<std::int32_t>(std::lround(values[static_cast<std::size_t>(k)] * 127)));
        // Cycles through the sixteen 4-bit codes. A row has 21 of them, an odd number, and row 1
        // starts at code 5, so neighbouring rows differ.
        nibbles.push_back(static_cast<std::int32_t>(k % 16));
        indices.push_back(static_cast<std::int32_t>(k % 4));
    }
    // Puts in the lowest signed byte, which scaling a value by 127 would give only for a value
    // below -1. In the unsigned copy it becomes 0.
    bytes[0] = -128;
    std::vector<std::int32_t> unsignedBytes;
    // Shifts -128..127 to 0..255, so both byte forms start from the same pattern.
    for (auto b : bytes) unsignedBytes.push_back(b + 128);
    auto scales = randomWeights(kProductRows, 62, 0.02f);
    std::vector<float> offsets;
    // Offsets run from 120 to 128 and start again at row 9, so taking a neighbouring row's offset
    // would change the product.
    for (std::int64_t r = 0; r < kProductRows; ++r) offsets.push_back(static_cast<float>(120 + r % 9));
    // Empty braces in place of the offsets leave a form with scales alone. The palette has four
    // entries, one for each index 0..3.
    return {
        {"fp32", nullptr},
        {"fp16", PackedMatrix::fromHalf(values.data(), kProductRows, kProductCols)},
        {"int8 codes, a scale per row",
         PackedMatrix::fromCodes(bytes.data(), kProductRows, kProductCols, scales, {}, 1, false)},
        {"uint8 codes with offsets",
         PackedMatrix::fromCodes(unsignedBytes.data(), kProductRows, kProductCols, scales, offsets, 1, false)},
        {"4-bit codes", PackedMatrix::fromCodes(nibbles.data(), kProductRows, kProductCols, scales, {}, 1, false)},
        {"palette",
         PackedMatrix::fromPalette(indices.data(), kProductRows, kProductCols, {-0.5f, -0.1f, 0.2f, 0.7f}, 1)},
    };
}

// Returns the weights in the form under test and fills decoded with the floats they stand for. The
// reference is computed from decoded, so rounding done by the storage does not count as an error
// of the product.
Tensor weightTensor(const StoredForm& form, std::vector<float>& decoded) {
    Tensor t;
    t.shape = {kProductRows, kProductCols};
    if (form.packed) {
        t.packed = form.packed;
        decoded.resize(static_cast<std::size_t>(kProductRows * kProductCols));
        form.packed->decodeRows(0, kProductRows, decoded.data());
        return t;
    }
    // Same seed, count and range as in storedForms, so the float case runs on the values that the
    // half floats were made from.
    decoded = randomWeights(static_cast<std::size_t>(kProductRows * kProductCols), 61, 1.0f);
    t = Tensor::make(DType::F32, t.shape);
    std::copy(decoded.begin(), decoded.end(), t.f());
    return t;
}

// Runs three products from identical starting contents: the stored form, plain floats with the
// decoded values, and the stored form on the pool. The first is checked against doubles within a
// tolerance, the other two against the first with none.
TEST(WeightProduct, StoredFormsMatchTheirDecodedFloats) {
    // A pool that splits any work, to cover the blocks run on other threads.
    ThreadPool pool(4, 0.0);
    for (const auto& form : storedForms()) {
        ASSERT_TRUE(form.name == "fp32" || form.packed) << form.name;
        std::vector<float> decoded;
        Tensor w = weightTensor(form, decoded);
        Tensor plain = Tensor::make(DType::F32, {kProductRows, kProductCols});
        std::copy(decoded.begin(), decoded.end(), plain.f());
        // One row (a step), four (the most the row kernels take) and six
        // (a matrix product); all rows and a range that starts inside a block.
        for (std::int64_t M : {1, 3, 4, 6})
            for (auto [r0, r1] : {std::pair<std::int64_t, std::int64_t>{0, kProductRows}, {5, kProductRows}}) {
                SCOPED_TRACE(form.name + ", " + std::to_string(M) + " rows from " + std::to_string(r0));
                auto A = randomWeights(static_cast<std::size_t>(M * kProductCols), 63, 1.0f);
                // Leaves two spare columns after each output row. For the range from 5, N is 32
                // and ldc is 34, so columns 32 and 33 must keep their starting values.
                const std::int64_t N = r1 - r0, ldc = N + 2;
                // The product is added to what the output holds, so it starts from random values;
                // overwriting instead of adding would show.
                auto start = randomWeights(static_cast<std::size_t>(M * ldc), 64, 1.0f);
                std::vector<float> got = start, fromFloats = start, split = start;
                addWeightProduct(nullptr, w, r0, r1, A.data(), M, kProductCols, got.data(), ldc);
                addWeightProduct(nullptr, plain, r0, r1, A.data(), M, kProductCols, fromFloats.data(), ldc);
                addWeightProduct(&pool, w, r0, r1, A.data(), M, kProductCols, split.data(), ldc);
                for (std::int64_t m = 0; m < M; ++m)
                    for (std::int64_t j = 0; j < ldc; ++j) {
                        const auto at = static_cast<std::size_t>(m * ldc + j);
                        // Sums in double and keeps the sum of absolute terms beside it, as the
                        // scale for the tolerance.
                        double want = start[at], magnitude = std::abs(want);
                        if (j < N)
                            for (std::int64_t k = 0; k < kProductCols; ++k) {
                                // Output column j belongs to weight row r0 + j: with r0 = 5,
                                // column 2 reads decoded row 7, which starts at 7 * 21 = 147.
                                double term = static_cast<double>(A[static_cast<std::size_t>(m * kProductCols + k)]) *
                                              decoded[static_cast<std::size_t>((r0 + j) * kProductCols + k)];
                                want += term;
                                magnitude += std::abs(term);
                            }
                        // The tolerance follows the size of the terms and not of the result,
                        // because terms of opposite sign can cancel to nearly zero while their
                        // rounding errors remain.
                        ASSERT_NEAR(got[at], want, 1e-6 * magnitude) << m << ", " << j;
                    }
                // Compares whole buffers, spare columns included, without a tolerance. Float
                // addition depends on order, so a kernel that sums one form in another order can
                // fail here and still pass the check above.
                EXPECT_EQ(got, fromFloats);
                EXPECT_EQ(got, split);
            }
    }
}

// gru with gates [r, o, z], input and recurrent biases, over several steps
// and batch items, with the reset gate before or after the product, forward
// and reverse.
TEST(RecurrentOps, GruMatchesAStepByStepReference) {
    // Steps, batch items, input width and hidden width. Five hidden units are not a multiple of
    // four.
    const int S = 3, B = 2, I = 3, H = 5;
    auto x = randomValues(S * B * I, 71);
    // The three gates are stacked by rows of H: r has rows 0..4, o 5..9 and z 10..14. Biases use
    // the same layout.
    auto wih = randomValues(3 * H * I, 72, 0.6), whh = randomValues(3 * H * H, 73, 0.6);
    auto bias = randomValues(3 * H, 74, 0.3), ibias = randomValues(3 * H, 75, 0.3);
    auto h0 = randomValues(B * H, 76, 0.5);
    // Rounds to float before writing the literal, so the program holds the numbers that the
    // reference gets through f.
    auto literal = [](const std::vector<std::int64_t>& dims, const std::vector<double>& v) {
        auto rounded = toFloat(v);
        return tensorLiteral("fp32", dims, std::vector<double>(rounded.begin(), rounded.end()));
    };
    auto f = [](double v) { return static_cast<double>(static_cast<float>(v)); };
    for (bool resetAfter : {false, true})
        for (std::string direction : {"forward", "reverse"}) {
            SCOPED_TRACE(direction + (resetAfter ? ", reset after" : ""));
            std::string body =
                "tensor<fp32, [3, 2, 5]> y, tensor<fp32, [2, 5]> hn = gru(bias = " + literal({3 * H}, bias) +
                ", direction = string(\"" + direction + "\"), initial_h = " + literal({B, H}, h0) +
                ", input_bias = " + literal({3 * H}, ibias) + ", output_sequence = bool(true), reset_after = bool(" +
                (resetAfter ? "true" : "false") + "), weight_hh = " + literal({3 * H, H}, whh) +
                ", weight_ih = " + literal({3 * H, I}, wih) + ", x = x);";
            auto out = runProgram(program("tensor<fp32, [3, 2, 3]> x", body, "y, hn"), {{"x", {S, B, I}, x}});

            std::vector<double> h(h0.size()), y;
            for (std::size_t k = 0; k < h0.size(); ++k) h[k] = f(h0[k]);
            for (int step = 0; step < S; ++step) {
                // In reverse, steps 0, 1, 2 read inputs 2, 1, 0.
                const int t = direction == "reverse" ? S - 1 - step : step;
                // The new state is kept apart until the step is done, since the products for later
                // units still read the old h.
                std::vector<double> next(h.size());
                for (int b = 0; b < B; ++b) {
                    // Input weights times x at time t and item b, plus the input bias. With t = 2
                    // and b = 1 the item starts at (2 * 2 + 1) * 3 = 15.
                    auto input = [&](int row) {
                        double s = f(ibias[static_cast<std::size_t>(row)]);
                        for (int k = 0; k < I; ++k)
                            s += f(wih[static_cast<std::size_t>(row * I + k)]) *
                                 f(x[static_cast<std::size_t>((t * B + b) * I + k)]);
                        return s;
                    };
                    // Takes the state as an argument, so it can run on h or on the state already
                    // scaled by the reset gate. The recurrent bias is left to the caller, as its
                    // place depends on reset_after.
                    auto recurrent = [&](int row, const std::vector<double>& v) {
                        double s = 0;
                        for (int k = 0; k < H; ++k)
                            s += f(whh[static_cast<std::size_t>(row * H + k)]) * v[static_cast<std::size_t>(b * H + k)];
                        return s;
                    };
                    std::vector<double> scaled(h.size());
                    std::vector<double> r(static_cast<std::size_t>(H));
                    // The reset gates need a loop of their own: with the reset before the product,
                    // one candidate value reads the scaled state of all H units.
                    for (int j = 0; j < H; ++j) {
                        r[static_cast<std::size_t>(j)] =
                            sigmoidRef(input(j) + recurrent(j, h) + f(bias[static_cast<std::size_t>(j)]));
                        scaled[static_cast<std::size_t>(b * H + j)] =
                            r[static_cast<std::size_t>(j)] * h[static_cast<std::size_t>(b * H + j)];
                    }
                    for (int j = 0; j < H; ++j) {
                        double z = sigmoidRef(input(2 * H + j) + recurrent(2 * H + j, h) +
                                              f(bias[static_cast<std::size_t>(2 * H + j)]));
                        // With reset_after the gate multiplies the finished product together with
                        // its bias. Otherwise it has scaled the state beforehand and the bias
                        // stays outside it.
                        double o = resetAfter ? std::tanh(input(H + j) + r[static_cast<std::size_t>(j)] *
                                                                             (recurrent(H + j, h) +
                                                                              f(bias[static_cast<std::size_t>(H + j)])))
                                              : std::tanh(input(H + j) + recurrent(H + j, scaled) +
                                                          f(bias[static_cast<std::size_t>(H + j)]));
                        // z is the share of the old state that is kept: z = 1 leaves the unit as
                        // it was, z = 0 replaces it by the candidate.
                        next[static_cast<std::size_t>(b * H + j)] =
                            (1 - z) * o + z * h[static_cast<std::size_t>(b * H + j)];
                    }
                }
                h = next;
                // The sequence is stored in processing order.
                y.insert(y.end(), h.begin(), h.end());
            }
            expectNear(out->multiArray("y"), {S, B, H}, y, 2e-6);
            // hn is the state after the last step processed, which in reverse is the one for time
            // 0.
            expectNear(out->multiArray("hn"), {B, H}, h, 2e-6);
        }
}

}  // namespace
}  // namespace mlrt::testing
