// Elementwise arithmetic, comparisons, logic, unary math, activations, clip,
// select and cast, all with NumPy broadcasting.

#include <cmath>
#include <cstring>

#include "mlrt/array/half.h"
#include "mlrt/ops/activation.h"
#include "mlrt/ops/broadcast.h"
#include "mlrt/ops/kernels.h"
#include "mlrt/ops/thread_pool.h"
#include "mlrt/ops/vector_loops.h"
#include "mlrt/ops/vector_math.h"

namespace mlrt {

namespace {

// Float view of a tensor's elements (converting int storage when needed).
struct FloatView {
    // Filled only when the tensor has integer storage, and left empty otherwise.
    std::vector<float> copy;
    // Points either into the tensor's own buffer or into copy, so it is valid only while both the
    // tensor and this view are alive. Copying the view would leave the new p aimed at the old
    // view's buffer.
    const float* p = nullptr;
    explicit FloatView(const Tensor& t) {
        // Float tensors are viewed in place without copying, while integer tensors pay for one
        // full conversion here, before any loop starts.
        if (t.floatStorage()) {
            p = t.f();
        } else {
            copy = t.toFloats();
            p = copy.data();
        }
    }
};

// The shared helpers call this on their operands before they touch any element, so a string tensor
// ends in an error message and not in a numeric read.
void requireNumeric(const OpContext& ctx, const Tensor& t) {
    if (t.isString()) ctx.fail("string operands are not supported");
}

// Runs a binary op through ff or fi. The storage of the declared output picks the function, not
// the inputs: two integer tensors with a float result are converted and go through ff, and only an
// integer result uses fi. Callers must therefore supply both, and both must agree on what the op
// means.
template <typename FF, typename FI>
void arithmetic(OpContext& ctx, FF ff, FI fi, double itemCost = cost::arithmetic) {
    const Tensor& x = ctx.in("x");
    const Tensor& y = ctx.in("y");
    requireNumeric(ctx, x);
    requireNumeric(ctx, y);
    Shape shape = broadcastShapes(ctx, x.shape, y.shape);
    Tensor out = ctx.makeOutput(0, shape);
    if (out.floatStorage()) {
        FloatView a(x), b(y);
        float* o = out.f();
        const float* pa = a.p;
        const float* pb = b.p;
        std::int64_t n = out.count();
        // Bound by memory when the element function is a plain operation.
        const double minimumWork = itemCost <= cost::arithmetic ? kMemoryBoundMinimumWork : 0;
        // The three simple cases below share this wrapper. They visit output elements in plain
        // linear order, so any split of 0..n gives the same result and the ranges write disjoint
        // parts of o.
        auto ranges = [&](auto&& body) { parallelRanges(ctx.pool(), n, itemCost, body, minimumWork); };
        // Equal shapes need no offset computation, as element k of both inputs feeds element k of
        // the output.
        if (x.shape == y.shape) {
            ranges([&](std::int64_t b, std::int64_t e) {
                for (std::int64_t k = b; k < e; ++k) o[k] = ff(pa[k], pb[k]);
            });
        } else if (y.count() == 1) {
            // A single-element operand is read once and reused. Its rank does not matter: x of [3]
            // with y of [1, 1] gives [1, 3], which still has x's three elements in x's order, so
            // the index k stays valid for pa.
            float s = pb[0];
            ranges([&](std::int64_t b, std::int64_t e) {
                for (std::int64_t k = b; k < e; ++k) o[k] = ff(pa[k], s);
            });
        } else if (x.count() == 1) {
            // Same shortcut with the operands swapped. The scalar must stay the first argument of
            // ff, because subtraction, division, mod and pow depend on the order.
            float s = pa[0];
            ranges([&](std::int64_t b, std::int64_t e) {
                for (std::int64_t k = b; k < e; ++k) o[k] = ff(s, pb[k]);
            });
        } else {
            // General broadcasting is split by whole rows of the last axis. A [4, 3] result gives
            // inner = 3 and rows = 12 / 3 = 4.
            std::int64_t inner = shape.empty() ? 1 : shape.back();
            // An empty last axis gives zero rows, which also avoids dividing by zero.
            std::int64_t rows = inner == 0 ? 0 : n / inner;
            // The unit of work is now a row, so the cost of one item is multiplied by the row
            // length to keep the estimate comparable with the element loops above.
            parallelRanges(ctx.pool(), rows, itemCost * static_cast<double>(inner),
                           [&](std::int64_t b, std::int64_t e) {
                               // Here b and e count rows, yet i indexes the entire output, so the
                               // threads share o without adding a base offset of their own.
                               forEachBroadcast<2>(
                                   shape, {x.shape, y.shape},
                                   [&](std::int64_t i, const std::array<std::int64_t, 2>& off) {
                                       o[i] = ff(pa[off[0]], pb[off[1]]);
                                   },
                                   b, e);
                           });
        }
    } else {
        // Integer results are computed on the calling thread. fi works on 64-bit values, so an
        // int32 sum or product cannot overflow inside it; the cast back then keeps the low 32
        // bits, and 2147483647 + 1 is stored as -2147483648.
        std::int32_t* o = out.i();
        forEachBroadcast<2>(shape, {x.shape, y.shape}, [&](std::int64_t i, const std::array<std::int64_t, 2>& off) {
            o[i] = static_cast<std::int32_t>(fi(x.intAt(off[0]), y.intAt(off[1])));
        });
    }
    ctx.setOutput(0, std::move(out));
}

// Shared by the comparisons and the logical ops. The result is a Bool tensor whatever type the
// inputs have, with each truth value stored as 0 or 1 in an int32 element.
template <typename C>
void comparison(OpContext& ctx, C cmp) {
    const Tensor& x = ctx.in("x");
    const Tensor& y = ctx.in("y");
    requireNumeric(ctx, x);
    requireNumeric(ctx, y);
    Shape shape = broadcastShapes(ctx, x.shape, y.shape);
    Tensor out = Tensor::make(DType::Bool, shape);
    std::int32_t* o = out.i();
    // One float operand is enough to take this path, so a mixed pair is compared as numbers and
    // the integer side is not reinterpreted. NaN follows the usual rules: only not_equal is true
    // for it among the six comparisons.
    if (x.floatStorage() || y.floatStorage()) {
        forEachBroadcast<2>(shape, {x.shape, y.shape}, [&](std::int64_t i, const std::array<std::int64_t, 2>& off) {
            o[i] = cmp(x.at(off[0]), y.at(off[1]));
        });
    } else {
        forEachBroadcast<2>(shape, {x.shape, y.shape}, [&](std::int64_t i, const std::array<std::int64_t, 2>& off) {
            o[i] = cmp(std::int64_t(x.i()[off[0]]), std::int64_t(y.i()[off[1]]));
        });
    }
    ctx.setOutput(0, std::move(out));
}

// C++ division truncates toward zero, so the quotient is lowered by one when there is a remainder
// and the signs differ. For -7 / 2, q starts at -3 with remainder -1 and becomes -4; -7 / -2 stays
// 3. A zero divisor yields 0, since an integer division by zero would be undefined.
std::int64_t floorDivInt(std::int64_t a, std::int64_t b) {
    if (b == 0) return 0;
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Applies ff to each element. The default cost suits functions such as exp or sin; cheap functions
// should pass cost::arithmetic, as the figure steers how the work is divided among threads.
template <typename FF>
void unaryFloat(OpContext& ctx, FF ff, double itemCost = cost::transcendental) {
    const Tensor& x = ctx.in("x");
    requireNumeric(ctx, x);
    Tensor out = ctx.makeOutput(0, x.shape);
    std::int64_t n = x.count();
    if (out.floatStorage()) {
        FloatView a(x);
        float* o = out.f();
        parallelRanges(ctx.pool(), n, itemCost, [&](std::int64_t b, std::int64_t e) {
            for (std::int64_t k = b; k < e; ++k) o[k] = ff(a.p[k]);
        });
    } else {
        std::int32_t* o = out.i();
        // Integer results still go through float, so inputs beyond 2^24 in magnitude may be
        // rounded before ff sees them. Ops that need exact integers use unaryBoth.
        for (std::int64_t k = 0; k < n; ++k) {
            double v = ff(static_cast<float>(x.at(k)));
            // Converting NaN or an out-of-range double to int32 is undefined, so NaN becomes 0 and
            // the rest is clamped first. The square root of 10 is cut to 3, and exp of 30, about
            // 1e13, is stored as 2147483647. NaN needs its own test because fmin would ignore it
            // and return the upper bound.
            o[k] = std::isnan(v) ? 0 : static_cast<std::int32_t>(std::fmax(-2147483648.0, std::fmin(2147483647.0, v)));
        }
    }
    ctx.setOutput(0, std::move(out));
}

// A unary float op whose float loop is one of vector_loops.h; other
// storage goes through unaryFloat with the same element function.
template <typename FF>
void unaryLoop(OpContext& ctx, void (*loop)(const float*, float*, std::int64_t) noexcept, FF ff) {
    const Tensor& x = ctx.in("x");
    Tensor out = ctx.makeOutput(0, x.shape);
    // The vector loop reads and writes raw float arrays, so both sides must have float storage.
    // Otherwise unaryFloat does the job with an output of its own, and the one made above is
    // dropped.
    if (!x.floatStorage() || !out.floatStorage()) {
        unaryFloat(ctx, ff);
        return;
    }
    const float* a = x.f();
    float* o = out.f();
    // The loop takes a length as its third argument, not an end index, so both pointers are moved
    // to b and e - b is passed.
    parallelRanges(ctx.pool(), x.count(), cost::transcendental,
                   [&](std::int64_t b, std::int64_t e) { loop(a + b, o + b, e - b); });
    ctx.setOutput(0, std::move(out));
}

// Unary ops that also work on int32 exactly.
template <typename FF, typename FI>
void unaryBoth(OpContext& ctx, FF ff, FI fi) {
    const Tensor& x = ctx.in("x");
    // Only the input decides here: float input takes the float function, even when the declared
    // result is integer.
    if (x.floatStorage()) {
        unaryFloat(ctx, ff);
        return;
    }
    // Integer input is evaluated by fi in 64 bits and converted just once, on storing. With an
    // integer result the cast keeps the low 32 bits, so squaring 65536 gives 2^32 and stores 0.
    Tensor out = ctx.makeOutput(0, x.shape);
    std::int64_t n = x.count();
    if (out.floatStorage()) {
        for (std::int64_t k = 0; k < n; ++k) out.f()[k] = static_cast<float>(fi(x.i()[k]));
    } else {
        for (std::int64_t k = 0; k < n; ++k) out.i()[k] = static_cast<std::int32_t>(fi(x.i()[k]));
    }
    ctx.setOutput(0, std::move(out));
}

// Per-channel parameter (axis 1) for prelu and softplus_parametric.
template <typename F>
void perChannel(OpContext& ctx, F f) {
    const Tensor& x = ctx.in("x");
    const Tensor& alpha = ctx.in("alpha");
    // Optional: without it b stays empty and f receives 0 as its third argument. An op that uses
    // only alpha can ignore that argument, as kPrelu does.
    const Tensor* beta = ctx.find("beta");
    if (x.rank() < 2) ctx.fail("input needs a channel axis");
    std::int64_t C = x.shape[1];
    auto a = alpha.toFloats();
    std::vector<float> b = beta ? beta->toFloats() : std::vector<float>();
    // A one-element parameter is shared by all channels. Longer ones are indexed without a bounds
    // check, so the length test below has to come before the first call.
    auto pick = [&](const std::vector<float>& v, std::int64_t c) {
        return v.size() == 1 ? v[0] : v[static_cast<std::size_t>(c)];
    };
    if ((a.size() != 1 && static_cast<std::int64_t>(a.size()) != C) ||
        (beta && b.size() != 1 && static_cast<std::int64_t>(b.size()) != C))
        ctx.fail("per-channel parameter length does not match the channels");
    // Number of elements stored in a row for one channel of one batch item; it stays 1 for a rank
    // 2 input.
    std::int64_t inner = 1;
    for (std::size_t d = 2; d < x.rank(); ++d) inner *= x.shape[d];
    FloatView xv(x);
    Tensor out = ctx.makeOutput(0, x.shape);
    std::int64_t outer = x.shape[0];
    for (std::int64_t n = 0; n < outer; ++n)
        for (std::int64_t c = 0; c < C; ++c) {
            float ac = pick(a, c), bc = beta ? pick(b, c) : 0.0f;
            // Start of the channel's block. For shape [2, 3, 4, 5], inner is 20, so n = 1 and c =
            // 2 start at (1 * 3 + 2) * 20 = 100.
            std::int64_t base = (n * C + c) * inner;
            for (std::int64_t k = 0; k < inner; ++k) out.f()[base + k] = f(xv.p[base + k], ac, bc);
        }
    ctx.setOutput(0, std::move(out));
}

// ---- kernels ----

void kAdd(OpContext& c) {
    arithmetic(
        c, [](float a, float b) { return a + b; }, [](std::int64_t a, std::int64_t b) { return a + b; });
}
void kSub(OpContext& c) {
    arithmetic(
        c, [](float a, float b) { return a - b; }, [](std::int64_t a, std::int64_t b) { return a - b; });
}
void kMul(OpContext& c) {
    arithmetic(
        c, [](float a, float b) { return a * b; }, [](std::int64_t a, std::int64_t b) { return a * b; });
}
// Float division by zero follows IEEE and gives an infinity or NaN, while the integer form gives
// 0. The integer quotient truncates, so -7 / 2 is -3 here but -4 in kFloorDiv.
void kRealDiv(OpContext& c) {
    arithmetic(
        c, [](float a, float b) { return a / b; }, [](std::int64_t a, std::int64_t b) { return b == 0 ? 0 : a / b; });
}
void kFloorDiv(OpContext& c) {
    arithmetic(
        c, [](float a, float b) { return std::floor(a / b); }, floorDivInt);
}
// The result takes the sign of the divisor, unlike the % operator: -7 mod 3 is -7 - (-3 * 3) = 2,
// and 7 mod -3 is 7 - (-3 * -3) = -2. An integer zero divisor gives 0.
void kMod(OpContext& c) {
    arithmetic(
        c, [](float a, float b) { return a - std::floor(a / b) * b; },
        [](std::int64_t a, std::int64_t b) { return b == 0 ? 0 : a - floorDivInt(a, b) * b; });
}
// Squares and square roots are common exponents (norms, energies): a
// multiply or a square root instead of pow. Both give pow's value, except
// that pow(-0, 0.5) is +0 and pow(-inf, 0.5) is +inf where sqrt keeps the
// sign or gives NaN; those two inputs are mapped explicitly.
void kPow(OpContext& c) {
    // Integer powers are evaluated in double and go through saturatingInt32 before they are
    // widened to the 64-bit type that arithmetic expects from its integer function.
    auto intPow = [](std::int64_t a, std::int64_t b) {
        return std::int64_t(saturatingInt32(std::pow(double(a), double(b))));
    };
    const Tensor& y = c.in("y");
    // The shortcuts need one exponent for the whole tensor and float operands. intPow is still
    // handed on, since the declared result may be integer, and it reads the real exponent from y.
    if (y.count() == 1 && y.floatStorage() && c.in("x").floatStorage()) {
        float e = y.f()[0];
        if (e == 2.0f) {
            arithmetic(
                c, [](float a, float) { return a * a; }, intPow);
            return;
        }
        // Adding 0.0f is not redundant: sqrt(-0) is -0, and -0 + 0 is +0, which is the value pow
        // gives.
        if (e == 0.5f) {
            arithmetic(
                c, [](float a, float) { return a == -INFINITY ? INFINITY : std::sqrt(a) + 0.0f; }, intPow);
            return;
        }
    }
    arithmetic(
        c, [](float a, float b) { return std::pow(a, b); }, intPow, cost::transcendental);
}
// NaN in either operand reaches the result, which fmax would not do: a NaN in a is returned by the
// first test, and a NaN in b makes a > b false so that b is returned.
void kMaximum(OpContext& c) {
    arithmetic(
        c, [](float a, float b) { return std::isnan(a) || a > b ? a : b; },
        [](std::int64_t a, std::int64_t b) { return std::max(a, b); });
}
// Handles NaN in the same way as kMaximum, so the two must be changed together.
void kMinimum(OpContext& c) {
    arithmetic(
        c, [](float a, float b) { return std::isnan(a) || a < b ? a : b; },
        [](std::int64_t a, std::int64_t b) { return std::min(a, b); });
}
void kEqual(OpContext& c) {
    comparison(c, [](auto a, auto b) { return a == b; });
}
void kNotEqual(OpContext& c) {
    comparison(c, [](auto a, auto b) { return a != b; });
}
void kGreater(OpContext& c) {
    comparison(c, [](auto a, auto b) { return a > b; });
}
void kGreaterEqual(OpContext& c) {
    comparison(c, [](auto a, auto b) { return a >= b; });
}
void kLess(OpContext& c) {
    comparison(c, [](auto a, auto b) { return a < b; });
}
void kLessEqual(OpContext& c) {
    comparison(c, [](auto a, auto b) { return a <= b; });
}
// The logical ops treat any nonzero value as true, and that includes NaN, because NaN != 0 holds.
void kLogicalAnd(OpContext& c) {
    comparison(c, [](auto a, auto b) { return (a != 0) && (b != 0); });
}
void kLogicalOr(OpContext& c) {
    comparison(c, [](auto a, auto b) { return (a != 0) || (b != 0); });
}
void kLogicalXor(OpContext& c) {
    comparison(c, [](auto a, auto b) { return (a != 0) != (b != 0); });
}

void kLogicalNot(OpContext& c) {
    const Tensor& x = c.in("x");
    Tensor out = Tensor::make(DType::Bool, x.shape);
    // Only an exact zero gives 1, so NaN counts as true here as well, in line with the binary
    // logical ops.
    for (std::int64_t k = 0; k < x.count(); ++k) out.i()[k] = x.at(k) == 0;
    c.setOutput(0, std::move(out));
}

void kAbs(OpContext& c) {
    unaryBoth(
        c, [](float v) { return std::fabs(v); }, [](std::int64_t v) { return v < 0 ? -v : v; });
}
// A float NaN fails both tests and so gives 0.
void kSign(OpContext& c) {
    unaryBoth(
        c, [](float v) { return v > 0   ? 1.0f
                                : v < 0 ? -1.0f
                                        : 0.0f; },
        [](std::int64_t v) { return v > 0   ? 1
                                    : v < 0 ? -1
                                            : 0; });
}
void kSquare(OpContext& c) {
    unaryBoth(
        c, [](float v) { return v * v; }, [](std::int64_t v) { return v * v; });
}
void kExp2(OpContext& c) {
    unaryFloat(c, [](float v) { return std::exp2(v); });
}
void kCeil(OpContext& c) {
    unaryFloat(
        c, [](float v) { return std::ceil(v); }, cost::arithmetic);
}
void kFloor(OpContext& c) {
    unaryFloat(
        c, [](float v) { return std::floor(v); }, cost::arithmetic);
}
// Halfway cases go to the even neighbour: 2.5 becomes 2 and 3.5 becomes 4. std::round would move
// them away from zero instead.
void kRound(OpContext& c) {
    unaryFloat(
        c, [](float v) { return std::nearbyint(v); }, cost::arithmetic);
}  // default mode: ties to even
void kSqrt(OpContext& c) {
    unaryFloat(
        c, [](float v) { return std::sqrt(v); }, cost::arithmetic);
}
// epsilon is added under the root, so by default an input of 0 gives about 1e6 and not infinity.
void kRsqrt(OpContext& c) {
    float eps = static_cast<float>(c.floatArg("epsilon", 1e-12));
    unaryFloat(
        c, [eps](float v) { return 1.0f / std::sqrt(v + eps); }, cost::arithmetic);
}
// epsilon is added to the signed value, so by default 0 gives about 10000, while an input of
// -epsilon is what now divides by zero.
void kInverse(OpContext& c) {
    float eps = static_cast<float>(c.floatArg("epsilon", 1e-4));
    unaryFloat(
        c, [eps](float v) { return 1.0f / (v + eps); }, cost::arithmetic);
}
void kLog(OpContext& c) {
    // The default epsilon 1e-45 is the smallest fp32 subnormal; in fp16 it is 0.
    float eps = static_cast<float>(c.floatArg("epsilon", 1e-45));
    // With the default, log of 0 in fp32 is about -103.3; in fp16 the rounded epsilon vanishes and
    // the result is -infinity.
    if (c.in("x").dtype == DType::F16) eps = roundToHalf(eps);
    unaryFloat(c, [eps](float v) { return std::log(v + eps); });
}
void kExp(OpContext& c) {
    unaryFloat(c, [](float v) { return std::exp(v); });
}
void kErf(OpContext& c) {
    unaryFloat(c, [](float v) { return std::erf(v); });
}
void kSin(OpContext& c) {
    unaryFloat(c, [](float v) { return std::sin(v); });
}
void kCos(OpContext& c) {
    unaryFloat(c, [](float v) { return std::cos(v); });
}
void kTan(OpContext& c) {
    unaryFloat(c, [](float v) { return std::tan(v); });
}
void kAsin(OpContext& c) {
    unaryFloat(c, [](float v) { return std::asin(v); });
}
void kAcos(OpContext& c) {
    unaryFloat(c, [](float v) { return std::acos(v); });
}
void kAtan(OpContext& c) {
    unaryFloat(c, [](float v) { return std::atan(v); });
}
void kAtanh(OpContext& c) {
    unaryFloat(c, [](float v) { return std::atanh(v); });
}
void kSinh(OpContext& c) {
    unaryFloat(c, [](float v) { return std::sinh(v); });
}
void kCosh(OpContext& c) {
    unaryFloat(c, [](float v) { return std::cosh(v); });
}
void kTanh(OpContext& c) {
    unaryFloat(c, [](float v) { return std::tanh(v); });
}
void kIdentity(OpContext& c) {
    const Tensor& x = c.in("x");
    // The declared output type decides: a matching tensor is passed on as it is, and any other is
    // converted.
    c.setOutput(0, x.dtype == c.outputDType(0) ? x : convertTensor(x, c.outputDType(0)));
}

// The upper bound is applied last, so it wins if lo exceeds hi. fmax ignores NaN, which means a
// NaN input comes out as lo, or as hi when that is smaller.
void kClip(OpContext& c) {
    float lo = static_cast<float>(c.floatArg("alpha", -INFINITY));
    float hi = static_cast<float>(c.floatArg("beta", INFINITY));
    unaryFloat(
        c, [lo, hi](float v) { return std::fmin(std::fmax(v, lo), hi); }, cost::arithmetic);
}
// Raises smaller values to alpha, whereas kThresholdedRelu replaces them with 0. With alpha = 1,
// an input of 0.5 gives 1 here and 0 there.
void kThreshold(OpContext& c) {
    float a = static_cast<float>(c.floatArg("alpha", 0));
    unaryFloat(
        c, [a](float v) { return std::fmax(v, a); }, cost::arithmetic);
}
void kRelu(OpContext& c) { unaryFloat(c, act::relu, cost::arithmetic); }
void kRelu6(OpContext& c) {
    unaryFloat(
        c, [](float v) { return std::fmin(std::fmax(v, 0.0f), 6.0f); }, cost::arithmetic);
}
void kLeakyRelu(OpContext& c) {
    float a = static_cast<float>(c.floatArg("alpha", 0.01));
    unaryFloat(
        c, [a](float v) { return v >= 0 ? v : a * v; }, cost::arithmetic);
}
void kElu(OpContext& c) {
    float a = static_cast<float>(c.floatArg("alpha", 1.0));
    unaryFloat(c, [a](float v) { return v > 0 ? v : a * (std::exp(v) - 1.0f); });
}
// Storage decides whether the vector loop or the element function runs, so both must compute the
// same function. The same holds for kSilu.
void kSigmoid(OpContext& c) {
    unaryLoop(c, loops::sigmoid, [](float v) { return vmath::sigmoid(v); });
}
// With the default slope and offset the line reaches 0 at -2.5 and 1 at 2.5, and is flat beyond
// those points.
void kSigmoidHard(OpContext& c) {
    float a = static_cast<float>(c.floatArg("alpha", 0.2)), b = static_cast<float>(c.floatArg("beta", 0.5));
    unaryFloat(
        c, [a, b](float v) { return std::fmin(std::fmax(a * v + b, 0.0f), 1.0f); }, cost::arithmetic);
}
void kSilu(OpContext& c) {
    unaryLoop(c, loops::silu, [](float v) { return vmath::silu(v); });
}
// Equal to log(1 + exp(v)), rearranged so that exp never gets a positive argument. For v = 100 the
// direct form overflows float, while this one gives 100 + log1p(exp(-100)), which is 100.
void kSoftplus(OpContext& c) {
    unaryFloat(c, [](float v) { return std::fmax(v, 0.0f) + std::log1p(std::exp(-std::fabs(v))); });
}
void kSoftsign(OpContext& c) {
    unaryFloat(
        c, [](float v) { return v / (1.0f + std::fabs(v)); }, cost::arithmetic);
}
void kScaledTanh(OpContext& c) {
    float a = static_cast<float>(c.floatArg("alpha", 1)), b = static_cast<float>(c.floatArg("beta", 1));
    unaryFloat(c, [a, b](float v) { return a * std::tanh(b * v); });
}
// beta caps the result from above only. With alpha = 0.1 and beta = 6, an input of 8 gives 6 and
// -20 gives -2.
void kClampedRelu(OpContext& c) {
    float a = static_cast<float>(c.floatArg("alpha", 0)), b = static_cast<float>(c.floatArg("beta", 6));
    unaryFloat(
        c, [a, b](float v) { return std::fmin(b, v >= 0 ? v : a * v); }, cost::arithmetic);
}
// An input equal to alpha is kept, and NaN fails the test and becomes 0.
void kThresholdedRelu(OpContext& c) {
    float a = static_cast<float>(c.floatArg("alpha", 1));
    unaryFloat(
        c, [a](float v) { return v >= a ? v : 0.0f; }, cost::arithmetic);
}
void kLinearActivation(OpContext& c) {
    float a = static_cast<float>(c.floatArg("alpha", 1)), b = static_cast<float>(c.floatArg("beta", 0));
    unaryFloat(
        c, [a, b](float v) { return a * v + b; }, cost::arithmetic);
}
void kGelu(OpContext& c) {
    // activationOf accepts the same three mode names, so a new mode has to be added in both
    // places.
    std::string mode = c.stringArg("mode", "EXACT");
    if (mode == "EXACT") {
        unaryFloat(c, act::geluExact);
    } else if (mode == "TANH_APPROXIMATION") {
        unaryFloat(c, act::geluTanh);
    } else if (mode == "SIGMOID_APPROXIMATION") {
        unaryFloat(c, act::geluSigmoid);
    } else {
        c.fail("unknown mode '" + mode + "'");
    }
}
void kPrelu(OpContext& c) {
    perChannel(c, [](float v, float a, float) { return v > 0 ? v : a * v; });
}
void kSoftplusParametric(OpContext& c) {
    perChannel(c, [](float v, float a, float b) {
        // Uses the rearranged softplus of kSoftplus on b * v, so a large product does not overflow
        // inside exp.
        float z = b * v;
        return a * (std::fmax(z, 0.0f) + std::log1p(std::exp(-std::fabs(z))));
    });
}

void kSelect(OpContext& c) {
    const Tensor& cond = c.in("cond");
    const Tensor& a = c.in("a");
    const Tensor& b = c.in("b");
    // Broadcasting is pairwise, so the condition and a are combined first and that shape is then
    // combined with b. The condition may therefore be the smaller or the larger operand.
    Shape shape = broadcastShapes(c, broadcastShapes(c, cond.shape, a.shape), b.shape);
    Tensor out = c.makeOutput(0, shape);
    if (out.floatStorage()) {
        // Both branches are converted up front if they are integer, although each output element
        // reads just one of them.
        FloatView av(a), bv(b);
        float* o = out.f();
        forEachBroadcast<3>(shape, {cond.shape, a.shape, b.shape},
                            [&](std::int64_t i, const std::array<std::int64_t, 3>& off) {
                                o[i] = cond.at(off[0]) != 0 ? av.p[off[1]] : bv.p[off[2]];
                            });
    } else {
        std::int32_t* o = out.i();
        forEachBroadcast<3>(
            shape, {cond.shape, a.shape, b.shape}, [&](std::int64_t i, const std::array<std::int64_t, 3>& off) {
                o[i] = static_cast<std::int32_t>(cond.at(off[0]) != 0 ? a.intAt(off[1]) : b.intAt(off[2]));
            });
    }
    c.setOutput(0, std::move(out));
}

void kCast(OpContext& c) {
    const Tensor& x = c.in("x");
    std::string dtype = c.stringArg("dtype", "");
    auto target = dtypeFromKeyword(dtype);
    // target is an optional, so this check has to come before it is dereferenced below.
    if (!target) c.fail("unknown dtype '" + dtype + "'");
    // The declared result type is the authority when it differs (int64 stays int32 storage).
    Tensor out = convertTensor(x, *target);
    out.dtype = c.outputDType(0);
    if (isFloat(out.dtype) != isFloat(*target)) out = convertTensor(out, c.outputDType(0));
    c.setOutput(0, std::move(out));
}

}  // namespace

// Maps an op name to its Activation value. geluMode matters only for gelu, and a gelu with an
// unknown mode gives nullopt, just as an op that is not listed does, so callers must handle the
// empty result.
std::optional<Activation> activationOf(std::string_view opType, std::string_view geluMode) {
    if (opType == "relu") return Activation::relu;
    if (opType == "sigmoid") return Activation::sigmoid;
    if (opType == "silu") return Activation::silu;
    if (opType == "gelu") {
        if (geluMode == "EXACT") return Activation::geluExact;
        if (geluMode == "TANH_APPROXIMATION") return Activation::geluTanh;
        if (geluMode == "SIGMOID_APPROXIMATION") return Activation::geluSigmoid;
    }
    return std::nullopt;
}

// Appends to the table and leaves existing entries in place. The kernels have internal linkage, so
// a new one can be reached from outside only after it gets a row here.
void addElementwiseKernels(std::vector<KernelEntry>& t) {
    t.insert(t.end(), {
                          {"add", kAdd},
                          {"sub", kSub},
                          {"mul", kMul},
                          {"real_div", kRealDiv},
                          {"floor_div", kFloorDiv},
                          {"mod", kMod},
                          {"pow", kPow},
                          {"maximum", kMaximum},
                          {"minimum", kMinimum},
                          {"equal", kEqual},
                          {"not_equal", kNotEqual},
                          {"greater", kGreater},
                          {"greater_equal", kGreaterEqual},
                          {"less", kLess},
                          {"less_equal", kLessEqual},
                          {"logical_and", kLogicalAnd},
                          {"logical_or", kLogicalOr},
                          {"logical_xor", kLogicalXor},
                          {"logical_not", kLogicalNot},
                          {"abs", kAbs},
                          {"sign", kSign},
                          {"square", kSquare},
                          {"exp2", kExp2},
                          {"ceil", kCeil},
                          {"floor", kFloor},
                          {"round", kRound},
                          {"sqrt", kSqrt},
                          {"rsqrt", kRsqrt},
                          {"inverse", kInverse},
                          {"log", kLog},
                          {"exp", kExp},
                          {"erf", kErf},
                          {"sin", kSin},
                          {"cos", kCos},
                          {"tan", kTan},
                          {"asin", kAsin},
                          {"acos", kAcos},
                          {"atan", kAtan},
                          {"atanh", kAtanh},
                          {"sinh", kSinh},
                          {"cosh", kCosh},
                          {"tanh", kTanh},
                          {"identity", kIdentity},
                          {"clip", kClip},
                          {"threshold", kThreshold},
                          {"relu", kRelu},
                          {"relu6", kRelu6},
                          {"leaky_relu", kLeakyRelu},
                          {"elu", kElu},
                          {"sigmoid", kSigmoid},
                          {"sigmoid_hard", kSigmoidHard},
                          {"silu", kSilu},
                          {"softplus", kSoftplus},
                          {"softsign", kSoftsign},
                          {"scaled_tanh", kScaledTanh},
                          {"clamped_relu", kClampedRelu},
                          {"thresholded_relu", kThresholdedRelu},
                          {"linear_activation", kLinearActivation},
                          {"gelu", kGelu},
                          {"prelu", kPrelu},
                          {"softplus_parametric", kSoftplusParametric},
                          {"select", kSelect},
                          {"cast", kCast},
                      });
}

}  // namespace mlrt
