// softmax, layer_norm, batch_norm, instance_norm and l2_norm. Variances are
// biased and epsilons sit inside the square root.

#include <algorithm>
#include <cmath>
#include <limits>

#include "mlrt/ops/broadcast.h"
#include "mlrt/ops/kernels.h"
#include "mlrt/ops/layout.h"
#include "mlrt/ops/thread_pool.h"
#include "mlrt/ops/vector_loops.h"
#include "mlrt/ops/vector_math.h"

namespace mlrt {

namespace {

// Reads an optional per-element parameter as exactly n floats, so the kernels can index it without
// bounds checks. An absent parameter becomes n copies of the fallback, a single value is repeated
// n times, and other sizes fail. With n = 3, {2} becomes {2, 2, 2}, while {1, 2} is rejected.
std::vector<float> paramOr(OpContext& c, const char* name, std::size_t n, float fallback) {
    const Tensor* t = c.find(name);
    if (!t) return std::vector<float>(n, fallback);
    auto v = t->toFloats();
    if (v.size() == 1 && n != 1) v.assign(n, v[0]);
    if (v.size() != n)
        c.fail(std::string("'") + name + "' has " + std::to_string(v.size()) + " values, expected " +
               std::to_string(n));
    return v;
}

// Views the tensor as outer blocks of n steps along the axis, with inner interleaved lines per
// block. For shape {2, 3, 4} and axis 1, outer = 2, n = 3 and inner = 4, so step k of line b in
// block a sits at a * 12 + b + k * 4.
void kSoftmax(OpContext& c) {
    Tensor x = asFloat(c.in("x"));
    std::int64_t rank = static_cast<std::int64_t>(x.rank());
    if (rank == 0) c.fail("needs rank >= 1");
    std::int64_t axis = normalizeAxis(c, c.intArg("axis", -1), rank);
    std::int64_t outer = 1, inner = 1, n = x.shape[static_cast<std::size_t>(axis)];
    for (std::int64_t d = 0; d < axis; ++d) outer *= x.shape[static_cast<std::size_t>(d)];
    for (std::int64_t d = axis + 1; d < rank; ++d) inner *= x.shape[static_cast<std::size_t>(d)];
    Tensor out = c.makeOutput(0, x.shape);
    const float* in = x.f();
    float* o = out.f();
    double lineCost = static_cast<double>(n * inner) * cost::transcendental;
    parallelRanges(c.pool(), outer, lineCost, [&](std::int64_t a0, std::int64_t a1) {
        for (std::int64_t a = a0; a < a1; ++a) {
            if (inner == 1) {
                // Contiguous rows: every loop below vectorises.
                const float* p = in + a * n;
                float* q = o + a * n;
                // Subtracting the row's maximum makes the largest exponent 0, so exp cannot
                // overflow for finite inputs and the sum is not tiny. For {1000, 1001} the
                // exponentials are about 0.368 and 1, giving 0.269 and 0.731, where exp(1000)
                // would already be infinite in float.
                loops::expShifted(p, q, n, loops::maximum(p, n));
                float sum = vmath::sum(n, [&](std::int64_t k) { return q[k]; });
                for (std::int64_t k = 0; k < n; ++k) q[k] /= sum;
                continue;
            }
            // Same arithmetic as the contiguous case, but neighbours along the axis lie inner
            // floats apart, so each access is strided.
            for (std::int64_t b = 0; b < inner; ++b) {
                const float* p = in + a * n * inner + b;
                float* q = o + a * n * inner + b;
                float mx = -std::numeric_limits<float>::infinity();
                for (std::int64_t k = 0; k < n; ++k) mx = std::fmax(mx, p[k * inner]);
                for (std::int64_t k = 0; k < n; ++k) q[k * inner] = vmath::exp(p[k * inner] - mx);
                float sum = vmath::sum(n, [&](std::int64_t k) { return q[k * inner]; });
                for (std::int64_t k = 0; k < n; ++k) q[k * inner] /= sum;
            }
        }
    });
    c.setOutput(0, std::move(out));
}

// The sum x + residual (NumPy broadcasting), for a residual add the
// planner moved into layer_norm.
Tensor residualSum(OpContext& c, const Tensor& a, const Tensor& b) {
    Tensor fa = asFloat(a), fb = asFloat(b);
    Shape shape = broadcastShapes(c, fa.shape, fb.shape);
    Tensor sum = Tensor::make(DType::F32, shape);
    // Equal shapes need no index arithmetic. Everything else goes through the per-dimension
    // strides below.
    if (fa.shape == shape && fb.shape == shape) {
        for (std::int64_t k = 0; k < sum.count(); ++k) sum.f()[k] = fa.f()[k] + fb.f()[k];
        return sum;
    }
    // The strides are expressed in the output's rank, so one index vector addresses both operands.
    // For shapes {2, 1} and {3} the result is {2, 3}, and its element (1, 2) reads a at offset 1
    // and b at offset 2.
    Shape sa = broadcastStrides(fa.shape, shape), sb = broadcastStrides(fb.shape, shape);
    Shape idx(shape.size(), 0);
    for (std::int64_t k = 0; k < sum.count(); ++k) {
        std::int64_t oa = 0, ob = 0;
        for (std::size_t d = 0; d < shape.size(); ++d) {
            oa += idx[d] * sa[d];
            ob += idx[d] * sb[d];
        }
        sum.f()[k] = fa.f()[oa] + fb.f()[ob];
        // Steps the index like an odometer, last dimension fastest: in shape {2, 3}, (0, 2) wraps
        // to (1, 0). The test decrements d before the body runs, which lets an unsigned counter
        // reach 0 and stop.
        for (std::size_t d = shape.size(); d-- > 0;) {
            if (++idx[d] < shape[d]) break;
            idx[d] = 0;
        }
    }
    return sum;
}

// Rearranges the input so the normalised axes are trailing, treats it as outer contiguous rows of
// inner values, normalises each row, then restores the layout. With a residual operand it
// normalises x + residual and also returns that sum as output 1. The sum is either computed up
// front by residualSum or filled row by row in the main loop, with fused telling the two cases
// apart.
void kLayerNorm(OpContext& c) {
    const Tensor* residual = c.find(kResidual);
    Tensor sum;
    const Tensor* fused = nullptr;
    if (residual) {
        // Same-shaped operands are added row by row inside the norm's own
        // pass below (the same float sums as a separate add).
        const Tensor& in = c.in("x");
        if (in.shape != residual->shape || !in.floatStorage() || !residual->floatStorage())
            sum = residualSum(c, in, *residual);
        else
            fused = residual;
    }
    // In the fused case x is still the bare input here, and the residual is added later. Otherwise
    // a residual has already been included through sum.
    Tensor x = residual && !fused ? sum : asFloat(c.in("x"));
    std::size_t rank = x.rank();
    std::vector<std::int64_t> axes = sortedAxesOrAll(c, rank);
    // The axes come back sorted, so duplicates are adjacent. A repeated axis would count its
    // dimension twice in inner.
    if (std::adjacent_find(axes.begin(), axes.end()) != axes.end()) c.fail("repeated axis");
    auto perm = axesLastPermutation(rank, axes);
    bool moved = !isIdentity(perm);
    Tensor xp = moved ? permute(x, perm, c.pool()) : x;
    std::int64_t inner = 1;
    for (auto a : axes) inner *= x.shape[static_cast<std::size_t>(a)];
    // An empty normalised dimension gives inner = 0. Setting outer to 0 avoids dividing by zero
    // and skips the loop.
    std::int64_t outer = inner == 0 ? 0 : x.count() / inner;
    auto gamma = paramOr(c, "gamma", static_cast<std::size_t>(inner), 1.0f);
    auto beta = paramOr(c, "beta", static_cast<std::size_t>(inner), 0.0f);
    double eps = c.floatArg("epsilon", 1e-5);
    Tensor y = Tensor::make(c.outputDType(0), xp.shape);
    // The fused loop reads the residual at the same offsets as xp, and the residual is never
    // permuted, so this only works while xp keeps x's own layout.
    if (fused) {
        if (moved) c.fail("a residual add needs the trailing axes normalised");
        sum = Tensor::make(DType::F32, x.shape);
    }
    parallelRanges(
        c.pool(), outer, static_cast<double>(inner) * 4 * cost::arithmetic,
        [&](std::int64_t o0, std::int64_t o1) {
            for (std::int64_t o = o0; o < o1; ++o) {
                const float* p = xp.f() + o * inner;
                if (fused) {
                    float* s = sum.f() + o * inner;
                    const float* r = fused->f() + o * inner;
                    // The sum is stored as well as used, because it becomes output 1. Rows do not
                    // overlap, so parallel ranges write to separate parts of it.
                    for (std::int64_t k = 0; k < inner; ++k) s[k] = p[k] + r[k];
                    p = s;
                }
                float* q = y.f() + o * inner;
                // Mean, then the deviations' sum and squares in float
                // (vectorised). The deviations' mean (drift) is what the
                // rounded mean missed; it is subtracted from each deviation
                // rather than folded into the mean, which a float could not
                // hold more exactly, so rows with a large common offset keep
                // their accuracy.
                float count = static_cast<float>(inner);
                float mean = vmath::sum(inner, [&](std::int64_t k) { return p[k]; }) / count;
                float drift = vmath::sum(inner, [&](std::int64_t k) { return p[k] - mean; }) / count;
                float squares = vmath::sum(inner, [&](std::int64_t k) {
                    float d = p[k] - mean;
                    return d * d;
                });
                // Subtracting drift squared corrects for measuring deviations from a slightly
                // wrong mean. If {1, 2, 4} had mean 2, the deviations -1, 0, 2 give drift 1/3 and
                // 5/3 - 1/9 = 14/9, the exact variance. Rounding can push a near-zero result below
                // zero, so it is clamped before the square root.
                float var = std::fmax(squares / count - drift * drift, 0.0f);
                // Epsilon keeps this finite for a constant row, whose deviations are 0 and whose
                // output is therefore beta.
                float inv = 1.0f / std::sqrt(var + static_cast<float>(eps));
                const float* g = gamma.data();
                const float* be = beta.data();
                for (std::int64_t k = 0; k < inner; ++k) q[k] = ((p[k] - mean) - drift) * inv * g[k] + be[k];
            }
        },
        kMemoryBoundMinimumWork);
    // Undoes the earlier permutation so output 0 has the input's axis order.
    c.setOutput(0, moved ? permute(y, inversePermutation(perm), c.pool()) : y);
    if (residual) c.setOutput(1, std::move(sum));
}

// Normalises x[N, C, *] per channel with given mean/variance, or per (n, c)
// over the spatial positions when `instance` is set.
void channelNorm(OpContext& c, bool instance) {
    Tensor x = asFloat(c.in("x"));
    if (x.rank() < 2) c.fail("needs an input of rank >= 2");
    std::int64_t N = x.shape[0], C = x.shape[1];
    std::int64_t inner = 1;
    for (std::size_t d = 2; d < x.rank(); ++d) inner *= x.shape[d];
    // Scale and offset are per channel in both modes, and are shared by all N batch entries.
    auto gamma = paramOr(c, "gamma", static_cast<std::size_t>(C), 1.0f);
    auto beta = paramOr(c, "beta", static_cast<std::size_t>(C), 0.0f);
    double eps = c.floatArg("epsilon", 1e-5);
    std::vector<float> mean, var;
    // Only batch mode takes its statistics from operands. Their sizes are checked here because the
    // loop indexes them by channel unchecked.
    if (!instance) {
        mean = c.in("mean").toFloats();
        var = c.in("variance").toFloats();
        if (static_cast<std::int64_t>(mean.size()) != C || static_cast<std::int64_t>(var.size()) != C)
            c.fail("mean and variance need one value per channel");
    }
    Tensor out = c.makeOutput(0, x.shape);
    double planeCost = static_cast<double>(inner) * (instance ? 4 : 2) * cost::arithmetic;
    // Batch and channel are flattened into one plane index so that work can be split even when N
    // is 1. With C = 3, plane 7 is batch entry 2, channel 1. If C is 0 there are no planes, so the
    // division by C is not reached.
    parallelRanges(c.pool(), N * C, planeCost, [&](std::int64_t p0, std::int64_t p1) {
        for (std::int64_t plane = p0; plane < p1; ++plane) {
            std::int64_t n = plane / C, ch = plane % C;
            const float* p = x.f() + (n * C + ch) * inner;
            float* q = out.f() + (n * C + ch) * inner;
            double m, v;
            if (instance) {
                // Two passes in double, mean first and then squared deviations, divided by inner
                // rather than inner - 1. A rank-2 input has inner = 1, so each value equals its
                // own mean and the output is beta.
                m = 0;
                for (std::int64_t k = 0; k < inner; ++k) m += p[k];
                m /= static_cast<double>(inner);
                v = 0;
                for (std::int64_t k = 0; k < inner; ++k) v += (p[k] - m) * (p[k] - m);
                v /= static_cast<double>(inner);
            } else {
                m = mean[static_cast<std::size_t>(ch)];
                v = var[static_cast<std::size_t>(ch)];
            }
            double scale = gamma[static_cast<std::size_t>(ch)] / std::sqrt(v + eps);
            for (std::int64_t k = 0; k < inner; ++k)
                q[k] = static_cast<float>((p[k] - m) * scale + beta[static_cast<std::size_t>(ch)]);
        }
    });
    c.setOutput(0, std::move(out));
}

void kBatchNorm(OpContext& c) { channelNorm(c, false); }
void kInstanceNorm(OpContext& c) { channelNorm(c, true); }

// Divides each block by its Euclidean length. A block is the last three dimensions, or the whole
// tensor below rank 3: {2, 3, 4, 5} gives 2 blocks of 60 values, and {4, 5} gives one of 20.
void kL2Norm(OpContext& c) {
    Tensor x = asFloat(c.in("x"));
    std::size_t r = x.rank();
    if (r < 1) c.fail("needs rank >= 1");
    std::size_t batchDims = r >= 3 ? r - 3 : 0;
    std::int64_t inner = 1;
    for (std::size_t d = batchDims; d < r; ++d) inner *= x.shape[d];
    std::int64_t outer = inner == 0 ? 0 : x.count() / inner;
    double eps = c.floatArg("epsilon", 1e-6);
    Tensor out = c.makeOutput(0, x.shape);
    for (std::int64_t o = 0; o < outer; ++o) {
        double s = 0;
        // Squares are summed in double, since a float such as 1e20 would overflow when squared in
        // float. For {3, 4} the sum is 25, so the outputs are about 0.6 and 0.8. An all-zero block
        // stays zero thanks to epsilon.
        for (std::int64_t k = 0; k < inner; ++k) s += double(x.f()[o * inner + k]) * x.f()[o * inner + k];
        double inv = 1.0 / std::sqrt(s + eps);
        for (std::int64_t k = 0; k < inner; ++k)
            out.f()[o * inner + k] = static_cast<float>(x.f()[o * inner + k] * inv);
    }
    c.setOutput(0, std::move(out));
}

// x / (k + alpha/size · Σ x²)^beta, the sum running over a window of `size`
// channels around each channel (floor((size−1)/2) before, the rest after),
// clipped at the first and last channel.
void kLocalResponseNorm(OpContext& c) {
    Tensor x = asFloat(c.in("x"));
    if (x.rank() < 3) c.fail("needs an input of rank >= 3");
    // The default of 0 fails the next check, which makes size a required argument.
    std::int64_t size = c.intArg("size", 0);
    if (size < 1) c.fail("size must be at least 1");
    float alpha = static_cast<float>(c.floatArg("alpha", 1e-4));
    float beta = static_cast<float>(c.floatArg("beta", 0.75));
    float k = static_cast<float>(c.floatArg("k", 1.0));
    std::int64_t N = x.shape[0], C = x.shape[1];
    // The max avoids a division by zero when N or C is 0. The count is then 0 too, and no plane is
    // processed.
    std::int64_t inner = x.count() / std::max<std::int64_t>(1, N * C);
    // An even size puts the extra channel after the centre: size 4 gives 1 before and 2 after,
    // size 5 gives 2 and 2.
    std::int64_t before = (size - 1) / 2, after = size - 1 - before;
    Tensor out = c.makeOutput(0, x.shape);
    parallelRanges(c.pool(), N * C, static_cast<double>(inner * size) * cost::arithmetic,
                   [&](std::int64_t p0, std::int64_t p1) {
                       for (std::int64_t plane = p0; plane < p1; ++plane) {
                           std::int64_t n = plane / C, ch = plane % C;
                           std::int64_t lo = std::max<std::int64_t>(0, ch - before);
                           std::int64_t hi = std::min<std::int64_t>(C - 1, ch + after);
                           const float* p = x.f() + plane * inner;
                           float* q = out.f() + plane * inner;
                           for (std::int64_t i = 0; i < inner; ++i) {
                               float sum = 0;
                               for (std::int64_t w = lo; w <= hi; ++w) {
                                   // Offsetting by n * C keeps the window inside the same batch
                                   // entry. Neighbours are read from x, not from out, so results
                                   // do not depend on the order of planes.
                                   float v = x.f()[(n * C + w) * inner + i];
                                   sum += v * v;
                               }
                               // Alpha is divided by the full size even where the window is
                               // clipped at an edge, so edge channels sum fewer terms without a
                               // larger weight.
                               q[i] = p[i] / std::pow(k + alpha / static_cast<float>(size) * sum, beta);
                           }
                       }
                   });
    c.setOutput(0, std::move(out));
}

}  // namespace

// Appends to the table, leaving entries already in it untouched. The strings are the op names
// paired with each kernel.
void addNormKernels(std::vector<KernelEntry>& t) {
    t.insert(t.end(), {{"softmax", kSoftmax},
                       {"layer_norm", kLayerNorm},
                       {"batch_norm", kBatchNorm},
                       {"instance_norm", kInstanceNorm},
                       {"l2_norm", kL2Norm},
                       {"local_response_norm", kLocalResponseNorm}});
}

}  // namespace mlrt
