// reduce_* over axes, reduce_argmax/argmin, topk and cumsum.

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "mlrt/ops/kernels.h"
#include "mlrt/ops/nan_order.h"
#include "mlrt/ops/layout.h"

namespace mlrt {

namespace {

// Kernels that collapse, rank or accumulate values along tensor axes, registered by op name at the
// end. The reductions move the reduced axes last, so each output element comes from one contiguous
// run; the other kernels leave the data in place and walk one axis, seeing the tensor as [outer,
// n, inner] with element (a, i, b) at (a * n + i) * inner + b. Arguments are checked before the
// loops index with them. Results are written according to the output's storage, float or int32,
// and handed over with setOutput as the last step.
enum class Reduction { Sum, Mean, Max, Min, Prod, SumSquare, L1, L2, LogSum, LogSumExp };

// R is fixed at compile time, so each registered op gets its own instance and the tests on R
// inside the loops are constant. For x of shape [2, 3, 4] reduced over axis 1, xp is [2, 4, 3],
// inner is 3, outer is 8, and output o reads elements 3o to 3o + 2.
template <Reduction R>
void reduce(OpContext& c) {
    const Tensor& x = c.in("x");
    if (x.isString()) c.fail("cannot reduce strings");
    std::size_t rank = x.rank();
    std::vector<std::int64_t> axes = sortedAxesOrAll(c, rank);
    // unique drops only neighbouring repeats, so it relies on the sorted list. A repeated axis
    // left in would be multiplied into inner twice and send the reads past the run.
    axes.erase(std::unique(axes.begin(), axes.end()), axes.end());
    bool keep = c.boolArg("keep_dims", false);
    Shape outShape;
    for (std::size_t d = 0; d < rank; ++d) {
        bool reduced = std::binary_search(axes.begin(), axes.end(), static_cast<std::int64_t>(d));
        if (!reduced)
            outShape.push_back(x.shape[d]);
        else if (keep)
            outShape.push_back(1);
    }
    // Kept axes stay in their order in front, which makes the o-th run of xp match the o-th
    // element of outShape. Without a real permutation x is used as it is, saving a copy.
    auto perm = axesLastPermutation(rank, axes);
    Tensor xp = isIdentity(perm) ? x : permute(x, perm, c.pool());
    std::int64_t inner = 1;
    for (auto a : axes) inner *= x.shape[static_cast<std::size_t>(a)];
    // The extents of 1 that keep_dims adds don't change this count, so the loop is the same with
    // and without them.
    std::int64_t outer = elementCount(outShape);
    Tensor out = c.makeOutput(0, outShape);
    for (std::int64_t o = 0; o < outer; ++o) {
        double acc;
        auto v = [&](std::int64_t k) { return xp.at(o * inner + k); };
        switch (R) {
            case Reduction::Max:
                acc = -std::numeric_limits<double>::infinity();
                // A NaN is taken as soon as it is met and then stays, because no comparison with
                // NaN is true. One NaN in the run therefore makes the result NaN; Min works the
                // same way.
                for (std::int64_t k = 0; k < inner; ++k) acc = std::isnan(v(k)) || v(k) > acc ? v(k) : acc;
                break;
            case Reduction::Min:
                acc = std::numeric_limits<double>::infinity();
                for (std::int64_t k = 0; k < inner; ++k) acc = std::isnan(v(k)) || v(k) < acc ? v(k) : acc;
                break;
            case Reduction::Prod:
                acc = 1;
                for (std::int64_t k = 0; k < inner; ++k) acc *= v(k);
                break;
            case Reduction::LogSumExp: {
                // The largest value is taken out of the exponentials so that they cannot overflow.
                // For 1000 and 1000, exp(1000) is infinite in a double, but here m is 1000, s is 2
                // and the result is 1000 + log(2), about 1000.693.
                double m = -std::numeric_limits<double>::infinity();
                for (std::int64_t k = 0; k < inner; ++k) m = std::max(m, v(k));
                double s = 0;
                for (std::int64_t k = 0; k < inner; ++k) s += std::exp(v(k) - m);
                acc = m + std::log(s);
                break;
            }
            // The remaining reductions are sums that differ in what is done to each element before
            // adding and to the total after. For 3 and -4, L1 gives 7, SumSquare 25, L2 sqrt(25) =
            // 5 and Mean -0.5.
            default:
                acc = 0;
                for (std::int64_t k = 0; k < inner; ++k) {
                    double e = v(k);
                    if (R == Reduction::SumSquare || R == Reduction::L2) e *= e;
                    if (R == Reduction::L1) e = std::fabs(e);
                    acc += e;
                }
                if (R == Reduction::Mean) acc /= static_cast<double>(inner);
                if (R == Reduction::L2) acc = std::sqrt(acc);
                if (R == Reduction::LogSum) acc = std::log(acc);
                break;
        }
        // The accumulator is a double even for int32 data, so a sum may pass the int32 range
        // midway and is only brought into it here.
        if (out.floatStorage())
            out.f()[o] = static_cast<float>(acc);
        else
            out.i()[o] = saturatingInt32(acc);
    }
    c.setOutput(0, std::move(out));
}

// Finds the position, not the value, of the extreme along one axis. For shape [2, 3, 4] and axis
// 1, the line a = 1, b = 2 starts at element 14 and goes on at 18 and 22; values 5, 9, 9 there
// give argmax 1.
template <bool Max>
void argReduce(OpContext& c) {
    const Tensor& x = c.in("x");
    std::int64_t rank = static_cast<std::int64_t>(x.rank());
    if (rank == 0) c.fail("needs rank >= 1");
    std::int64_t axis = normalizeAxis(c, c.intArg("axis", -1), rank);
    bool keep = c.boolArg("keep_dims", false);
    std::int64_t outer = 1, inner = 1, n = x.shape[static_cast<std::size_t>(axis)];
    for (std::int64_t d = 0; d < axis; ++d) outer *= x.shape[static_cast<std::size_t>(d)];
    for (std::int64_t d = axis + 1; d < rank; ++d) inner *= x.shape[static_cast<std::size_t>(d)];
    Shape shape = x.shape;
    if (keep)
        shape[static_cast<std::size_t>(axis)] = 1;
    else
        shape.erase(shape.begin() + axis);
    Tensor out = c.makeOutput(0, shape);
    // Compares in the storage type (exact: every float and int32 is a double too).
    auto scan = [&](const auto* data) {
        for (std::int64_t a = 0; a < outer; ++a)
            for (std::int64_t b = 0; b < inner; ++b) {
                const auto* p = data + a * n * inner + b;
                std::int64_t best = 0;
                // On an axis of length 0 there is no p[0] to read, hence the test.
                auto bv = n > 0 ? p[0] : 0;
                for (std::int64_t k = 1; k < n; ++k) {
                    auto v = p[k * inner];
                    if (Max ? v > bv : v < bv) {  // first occurrence wins ties
                        bv = v;
                        best = k;
                    }
                }
                if (out.floatStorage())
                    out.f()[a * inner + b] = static_cast<float>(best);
                else
                    out.i()[a * inner + b] = static_cast<std::int32_t>(best);
            }
    };
    if (x.floatStorage())
        scan(static_cast<const float*>(x.f()));
    else
        scan(static_cast<const std::int32_t*>(x.i()));
    c.setOutput(0, std::move(out));
}

// Picks the k best entries of each line along the axis by sorting indices rather than values, so
// that both outputs come from the same order. For 3, 7, 5, 9 and k = 2 the values are 9, 7 and the
// indices 3, 1; with sort off they are 7, 9 and 1, 3.
void kTopk(OpContext& c) {
    const Tensor& x = c.in("x");
    std::int64_t rank = static_cast<std::int64_t>(x.rank());
    if (rank == 0) c.fail("needs rank >= 1");
    std::int64_t axis = normalizeAxis(c, c.intArg("axis", -1), rank);
    std::int64_t n = x.shape[static_cast<std::size_t>(axis)];
    std::int64_t k = c.intArg("k", 1);
    // -1 asks for the whole axis. This has to come before the range check, which rejects other
    // negative values; k = 0 passes and gives an empty result.
    if (k == -1) k = n;
    if (k < 0 || k > n) c.fail("k = " + std::to_string(k) + " out of range for a dimension of " + std::to_string(n));
    bool ascending = c.boolArg("ascending", false);
    bool sort = c.boolArg("sort", true);
    std::int64_t outer = 1, inner = 1;
    for (std::int64_t d = 0; d < axis; ++d) outer *= x.shape[static_cast<std::size_t>(d)];
    for (std::int64_t d = axis + 1; d < rank; ++d) inner *= x.shape[static_cast<std::size_t>(d)];
    Shape shape = x.shape;
    shape[static_cast<std::size_t>(axis)] = k;
    Tensor values = Tensor::make(c.outputDType(0), shape);
    Tensor indices;
    // The second output is optional, and its tensor is allocated only when the program takes it.
    bool withIndices = c.outputCount() > 1;
    if (withIndices) indices = Tensor::make(c.outputDType(1), shape);
    std::vector<std::int64_t> order(static_cast<std::size_t>(n));
    std::vector<double> row(static_cast<std::size_t>(n));  // the line being ranked, read once
    for (std::int64_t a = 0; a < outer; ++a)
        for (std::int64_t b = 0; b < inner; ++b) {
            for (std::int64_t i = 0; i < n; ++i) row[static_cast<std::size_t>(i)] = x.at((a * n + i) * inner + b);
            auto val = [&](std::int64_t i) { return row[static_cast<std::size_t>(i)]; };
            std::iota(order.begin(), order.end(), 0);
            // Asking ranksBefore both ways tells a tie from a loss. Breaking ties by index leaves
            // no two entries equal, so the result is fixed although partial_sort is not stable.
            auto better = [&](std::int64_t p, std::int64_t q) {
                double vp = val(p), vq = val(q);
                if (ranksBefore(vp, vq, ascending)) return true;
                if (ranksBefore(vq, vp, ascending)) return false;
                return p < q;  // ties: lower index first
            };
            // Only the first k places end up ordered; the rest hold the other indices in no set
            // order and are not read. The range check on k keeps order.begin() + k inside the
            // vector.
            std::partial_sort(order.begin(), order.begin() + k, order.end(), better);
            // Restores the input order among the chosen entries; which ones were chosen does not
            // change.
            if (!sort) std::sort(order.begin(), order.begin() + k);
            for (std::int64_t j = 0; j < k; ++j) {
                std::int64_t src = order[static_cast<std::size_t>(j)];
                // The output axis is k long, not n, so its lines are spaced by k. With inner 1, n
                // 4 and k 2, line a = 1 is read from element 4 but written from element 2.
                std::int64_t dst = (a * k + j) * inner + b;
                if (values.floatStorage())
                    values.f()[dst] = static_cast<float>(val(src));
                else
                    values.i()[dst] = static_cast<std::int32_t>(x.intAt((a * n + src) * inner + b));
                if (withIndices) {
                    if (indices.floatStorage())
                        indices.f()[dst] = static_cast<float>(src);
                    else
                        indices.i()[dst] = static_cast<std::int32_t>(src);
                }
            }
        }
    c.setOutput(0, std::move(values));
    if (withIndices) c.setOutput(1, std::move(indices));
}

// Running sum along one axis. For 1, 2, 3 the result is 1, 3, 6; exclusive gives 0, 1, 3, reverse
// 6, 5, 3, and both together 5, 3, 0.
void kCumsum(OpContext& c) {
    const Tensor& x = c.in("x");
    std::int64_t rank = static_cast<std::int64_t>(x.rank());
    if (rank == 0) c.fail("needs rank >= 1");
    std::int64_t axis = normalizeAxis(c, c.intArg("axis", 0), rank);
    bool exclusive = c.boolArg("exclusive", false), reverse = c.boolArg("reverse", false);
    std::int64_t outer = 1, inner = 1, n = x.shape[static_cast<std::size_t>(axis)];
    for (std::int64_t d = 0; d < axis; ++d) outer *= x.shape[static_cast<std::size_t>(d)];
    for (std::int64_t d = axis + 1; d < rank; ++d) inner *= x.shape[static_cast<std::size_t>(d)];
    Tensor out = c.makeOutput(0, x.shape);
    for (std::int64_t a = 0; a < outer; ++a)
        for (std::int64_t b = 0; b < inner; ++b) {
            double acc = 0;
            for (std::int64_t s = 0; s < n; ++s) {
                // Reverse changes only the order of the visit: each sum is still written at the
                // position of the element just read.
                std::int64_t k = reverse ? n - 1 - s : s;
                std::int64_t idx = (a * n + k) * inner + b;
                double v = x.at(idx);
                // Adding before the write includes the element itself, adding after it leaves it
                // out. acc keeps the full double, so rounding or limiting one stored element does
                // not carry into the next.
                if (!exclusive) acc += v;
                if (out.floatStorage())
                    out.f()[idx] = static_cast<float>(acc);
                else
                    out.i()[idx] = saturatingInt32(acc);
                if (exclusive) acc += v;
            }
        }
    c.setOutput(0, std::move(out));
}

}  // namespace

void addReduceKernels(std::vector<KernelEntry>& t) {
    t.insert(t.end(), {
                          {"reduce_sum", reduce<Reduction::Sum>},
                          {"reduce_mean", reduce<Reduction::Mean>},
                          {"reduce_max", reduce<Reduction::Max>},
                          {"reduce_min", reduce<Reduction::Min>},
                          {"reduce_prod", reduce<Reduction::Prod>},
                          {"reduce_sum_square", reduce<Reduction::SumSquare>},
                          {"reduce_l1_norm", reduce<Reduction::L1>},
                          {"reduce_l2_norm", reduce<Reduction::L2>},
                          {"reduce_log_sum", reduce<Reduction::LogSum>},
                          {"reduce_log_sum_exp", reduce<Reduction::LogSumExp>},
                          {"reduce_argmax", argReduce<true>},
                          {"reduce_argmin", argReduce<false>},
                          {"topk", kTopk},
                          {"cumsum", kCumsum},
                      });
}

}  // namespace mlrt
