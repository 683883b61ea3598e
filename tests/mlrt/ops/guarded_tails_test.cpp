// The vector builds' tails on data that ends right before a page the process
// may not touch: a load, store or gather one element past the end faults at
// once. Every masked loop has its test here: element loops and half
// conversions, the panel product's reads and writes of C, the activation
// layout's gathers and stores, binary16 panels' gathers, and the transpose
// of tiles in registers. AddressSanitizer cannot tell: it does not see masked AVX-512 loads,
// stores or gathers. Each run checks the builds of the level it runs at
// (VANTORIL_MLRT_CPU_LEVEL lowers it) and every matrix family the CPU has,
// against the portable result.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "mlrt/array/cpu_dispatch.h"
#include "mlrt/array/half.h"
#include "mlrt/ops/layout.h"
#include "mlrt/ops/panel_gemm.h"
#include "mlrt/ops/vector_loops.h"
#include "mlrt/ops/vector_math.h"
#include "reference.h"

namespace mlrt::testing {
namespace {

// `count` values of T whose last one ends where an inaccessible page begins.
template <typename T>
class GuardedValues {
public:
    explicit GuardedValues(std::size_t count) : count_(count) {
        const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        const std::size_t dataBytes = (count * sizeof(T) + page - 1) / page * page;
        size_ = dataBytes + page;
        void* mapping = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapping == MAP_FAILED) throw std::runtime_error("mmap failed");
        base_ = static_cast<char*>(mapping);
        if (::mprotect(base_ + dataBytes, page, PROT_NONE) != 0) throw std::runtime_error("mprotect failed");
        data_ = reinterpret_cast<T*>(base_ + dataBytes) - count;
    }
    ~GuardedValues() { ::munmap(base_, size_); }
    GuardedValues(const GuardedValues&) = delete;
    GuardedValues& operator=(const GuardedValues&) = delete;

    T* data() { return data_; }
    T& operator[](std::size_t i) { return data_[i]; }
    std::size_t size() const { return count_; }

private:
    std::size_t count_;
    std::size_t size_ = 0;
    char* base_ = nullptr;
    T* data_ = nullptr;
};

template <typename T>
void fillGuarded(GuardedValues<T>& target, const std::vector<double>& values) {
    for (std::size_t i = 0; i < target.size(); ++i) target[i] = static_cast<T>(values[i]);
}

// The level this process runs at is the CPU's, lowered by the variable:
// otherwise a per-level run would check the widest build again.
TEST(CpuLevel, TheVariableLowersTheLevelOfEveryKernel) {
    const cpu::Level machine = __builtin_cpu_supports("avx512f") ? cpu::Level::avx512
                               : __builtin_cpu_supports("avx2")  ? cpu::Level::avx2
                                                                 : cpu::Level::baseline;
    cpu::Level expected = machine;
    if (const char* value = std::getenv(cpu::kLevelVariable)) {
        const std::string cap = value;
        const cpu::Level named = cap == "baseline" ? cpu::Level::baseline
                                 : cap == "avx2"   ? cpu::Level::avx2
                                                   : cpu::Level::avx512;
        expected = std::min(machine, named);
    }
    EXPECT_EQ(cpu::level(), expected);
    EXPECT_EQ(cpu::has(cpu::Feature::avx512f), expected == cpu::Level::avx512);
    EXPECT_EQ(cpu::has(cpu::Feature::avx2), expected >= cpu::Level::avx2);
    EXPECT_EQ(cpu::has(cpu::Feature::f16c), expected >= cpu::Level::avx2 && __builtin_cpu_supports("f16c"));
    const bool ours = resolveMatrixKernels(MatrixKernels::automatic) == MatrixKernels::avx512;
    EXPECT_EQ(ours, expected == cpu::Level::avx512);
}

TEST(GuardedTails, ElementLoopsStopAtTheirLastValue) {
    for (std::int64_t n = 0; n <= 70; ++n) {
        SCOPED_TRACE("n=" + std::to_string(n));
        const auto values = randomValues(static_cast<std::size_t>(n), 7 + static_cast<unsigned>(n), 8.0);
        GuardedValues<float> in(static_cast<std::size_t>(n)), out(static_cast<std::size_t>(n));
        fillGuarded(in, values);
        const auto expectEach = [&](float (*reference)(float), const char* name) {
            for (std::int64_t k = 0; k < n; ++k)
                ASSERT_EQ(std::bit_cast<std::uint32_t>(out[k]), std::bit_cast<std::uint32_t>(reference(in[k])))
                    << name << " at " << k;
        };
        loops::sigmoid(in.data(), out.data(), n);
        expectEach(vmath::sigmoid, "sigmoid");
        loops::silu(in.data(), out.data(), n);
        expectEach(vmath::silu, "silu");
        loops::expShifted(in.data(), out.data(), n, 0.5f);
        expectEach([](float v) { return vmath::exp(v - 0.5f); }, "expShifted");

        float largest = -INFINITY;
        for (std::int64_t k = 0; k < n; ++k) largest = std::max(largest, in[k]);
        EXPECT_EQ(loops::maximum(in.data(), n), largest);

        loops::addInPlace(out.data(), in.data(), n);
        for (std::int64_t k = 0; k < n; ++k) ASSERT_EQ(out[k], vmath::exp(in[k] - 0.5f) + in[k]) << "add at " << k;
    }
}

TEST(GuardedTails, HalfConversionsStopAtTheirLastValue) {
    for (std::size_t n = 0; n <= 40; ++n) {
        SCOPED_TRACE("n=" + std::to_string(n));
        const auto values = randomValues(n, 31 + static_cast<unsigned>(n), 70000.0);
        GuardedValues<float> floats(n), widened(n);
        GuardedValues<std::uint16_t> halves(n);
        fillGuarded(floats, values);
        floatToHalf(floats.data(), halves.data(), n);
        for (std::size_t k = 0; k < n; ++k) ASSERT_EQ(halves[k], floatToHalf(floats[k])) << "narrowing at " << k;
        halfToFloat(halves.data(), widened.data(), n);
        for (std::size_t k = 0; k < n; ++k)
            ASSERT_EQ(std::bit_cast<std::uint32_t>(widened[k]), std::bit_cast<std::uint32_t>(halfToFloat(halves[k])))
                << "widening at " << k;
        roundToHalfInPlace(floats.data(), n);
        for (std::size_t k = 0; k < n; ++k)
            ASSERT_EQ(std::bit_cast<std::uint32_t>(floats[k]), std::bit_cast<std::uint32_t>(widened[k]))
                << "rounding at " << k;
    }
}

// A is read by gathers whose lanes past the last row are masked off; C is
// read (from the second 256-deep pass on) and written by masked loads and
// stores over the columns that exist. Both end at the guard.
TEST(GuardedTails, PanelProductsTouchOnlyTheirRowsAndColumns) {
    const std::int64_t K = 300;  // two passes: the second accumulates into C
    for (MatrixKernels family : {MatrixKernels::avx2, MatrixKernels::avx512}) {
        if (resolveMatrixKernels(family) != family) continue;  // this CPU, at this level, lacks it
        const int P = panelRows(family);
        for (std::int64_t M : {1, 5, activationTileRows(family) + 1})
            for (std::int64_t n : {std::int64_t{1}, std::int64_t{7}, std::int64_t{P - 1}, std::int64_t{P + 3}}) {
                SCOPED_TRACE(std::string(toString(family)) + " M=" + std::to_string(M) + " n=" + std::to_string(n));
                const auto a = randomValues(static_cast<std::size_t>(M * K), 41);
                const auto w = randomValues(static_cast<std::size_t>(n * K), 42);
                GuardedValues<float> A(static_cast<std::size_t>(M * K)), C(static_cast<std::size_t>(M * n));
                fillGuarded(A, a);
                const std::vector<float> weights = toFloat(w);
                std::vector<float> panels(static_cast<std::size_t>((n + P - 1) / P * P * K));
                packPanels(weights.data(), K, n, K, P, panels.data());
                panelProduct(family, A.data(), K, M, K, panels.data(), n, C.data(), n);
                for (std::int64_t i = 0; i < M; ++i)
                    for (std::int64_t j = 0; j < n; ++j) {
                        double sum = 0;
                        for (std::int64_t k = 0; k < K; ++k)
                            sum += a[static_cast<std::size_t>(i * K + k)] * w[static_cast<std::size_t>(j * K + k)];
                        ASSERT_NEAR(C[static_cast<std::size_t>(i * n + j)], sum, 1e-4) << i << ", " << j;
                    }
            }
    }
}

// Binary16 right operands are laid into panels sixteen rows at a time by
// 32-bit gathers over pairs of columns; the last row of B ends at the guard,
// and an odd depth leaves one column outside every pair.
TEST(GuardedTails, HalfRightOperandsAreGatheredWithinTheirRows) {
    const std::int64_t M = 3, K = 67;
    for (MatrixKernels family : {MatrixKernels::avx2, MatrixKernels::avx512}) {
        if (resolveMatrixKernels(family) != family) continue;
        for (std::int64_t N : {16, 33}) {
            SCOPED_TRACE(std::string(toString(family)) + " N=" + std::to_string(N));
            const auto a = toFloat(randomValues(static_cast<std::size_t>(M * K), 51));
            const auto b = randomValues(static_cast<std::size_t>(N * K), 52);
            GuardedValues<std::uint16_t> B(static_cast<std::size_t>(N * K));
            for (std::size_t i = 0; i < B.size(); ++i) B[i] = floatToHalf(static_cast<float>(b[i]));
            std::vector<float> C(static_cast<std::size_t>(M * N));
            panelMatmul(nullptr, family, false, true, M, N, K, 1.0f, a.data(), K, B.data(), K, C.data());
            for (std::int64_t i = 0; i < M; ++i)
                for (std::int64_t j = 0; j < N; ++j) {
                    double sum = 0;
                    for (std::int64_t k = 0; k < K; ++k)
                        sum += double(a[static_cast<std::size_t>(i * K + k)]) *
                               halfToFloat(B[static_cast<std::size_t>(j * K + k)]);
                    ASSERT_NEAR(C[static_cast<std::size_t>(i * N + j)], sum, 1e-3) << i << ", " << j;
                }
        }
    }
}

// Activations are laid out tile by tile of rows: the AVX-512 build stores
// each column of a tile with a mask over its rows, the AVX2 one gathers
// and stores it under a mask of lanes. The last tile of the last block of
// columns ends where the layout does, at the guard, whether its last
// column comes from a transposed block of sixteen (a depth that sixteen
// divides) or from a gather. The layout is checked through the product
// that reads it.
TEST(GuardedTails, ActivationTilesAreStoredWithinTheirRows) {
    for (MatrixKernels family : {MatrixKernels::avx2, MatrixKernels::avx512}) {
        if (resolveMatrixKernels(family) != family) continue;
        const int P = panelRows(family), tile = activationTileRows(family);
        const std::int64_t n = P + 3;
        for (std::int64_t M : {std::int64_t{1}, std::int64_t{tile - 1}, std::int64_t{tile + 1}})
            for (std::int64_t K : {32, 37, 272, 300}) {
                SCOPED_TRACE(std::string(toString(family)) + " M=" + std::to_string(M) + " K=" + std::to_string(K));
                const auto a = randomValues(static_cast<std::size_t>(M * K), 61);
                const auto w = randomValues(static_cast<std::size_t>(n * K), 62);
                GuardedValues<float> A(static_cast<std::size_t>(M * K)), laid(static_cast<std::size_t>(M * K));
                fillGuarded(A, a);
                packActivations(nullptr, family, A.data(), K, M, K, laid.data());
                const std::vector<float> weights = toFloat(w);
                std::vector<float> panels(static_cast<std::size_t>((n + P - 1) / P * P * K));
                packPanels(weights.data(), K, n, K, P, panels.data());
                std::vector<float> C(static_cast<std::size_t>(M * n));
                packedPanelProduct(family, laid.data(), M, K, {0, M}, panels.data(), n, C.data(), n);
                for (std::int64_t i = 0; i < M; ++i)
                    for (std::int64_t j = 0; j < n; ++j) {
                        double sum = 0;
                        for (std::int64_t k = 0; k < K; ++k)
                            sum += a[static_cast<std::size_t>(i * K + k)] * w[static_cast<std::size_t>(j * K + k)];
                        ASSERT_NEAR(C[static_cast<std::size_t>(i * n + j)], sum, 1e-4) << i << ", " << j;
                    }
            }
    }
}

// A transpose of the last two axes turns tiles of sixteen rows in
// registers: each input line is loaded under a mask of the tile's rows and
// each output row stored under a mask of the tile's columns. The input and
// the output end at the guard, so the last tile's last line and last row
// touch the page after them when a mask is one too wide. Shapes whose
// sides sixteen does and does not divide, smaller than a tile and of one
// element, and batches whose tiles stop at each batch's end.
TEST(GuardedTails, TransposedTilesTouchOnlyTheirRowsAndColumns) {
    if (cpu::level() != cpu::Level::avx512) GTEST_SKIP() << "the tiles are turned in registers on AVX-512 only";
    struct Case {
        std::int64_t batch, rows, cols;  // the input's shape, [batch, rows, cols]
    };
    const std::vector<Case> cases = {{1, 21, 19}, {1, 16, 16}, {1, 32, 17}, {1, 5, 3},
                                     {1, 1, 1},   {1, 1, 20},  {3, 18, 7},  {2, 7, 33}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.batch) + "x" + std::to_string(c.rows) + "x" + std::to_string(c.cols));
        const std::size_t count = static_cast<std::size_t>(c.batch * c.rows * c.cols);
        GuardedValues<std::uint32_t> in(count), out(count);
        for (std::size_t i = 0; i < count; ++i) in[i] = static_cast<std::uint32_t>(i + 1);
        // The view [batch, cols, rows] of the input, a transpose as [0, 2, 1].
        copyStridedView(nullptr, in.data(), 0, {c.batch, c.cols, c.rows}, {c.rows * c.cols, 1, c.cols}, out.data());
        for (std::int64_t b = 0; b < c.batch; ++b)
            for (std::int64_t j = 0; j < c.cols; ++j)
                for (std::int64_t i = 0; i < c.rows; ++i)
                    ASSERT_EQ(out[static_cast<std::size_t>((b * c.cols + j) * c.rows + i)],
                              in[static_cast<std::size_t>((b * c.rows + i) * c.cols + j)])
                        << b << ", " << j << ", " << i;
    }
}

}  // namespace
}  // namespace mlrt::testing
