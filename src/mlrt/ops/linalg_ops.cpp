// linear, matmul, einsum (two-operand) and scaled_dot_product_attention.

#include <algorithm>
#include <cmath>
#include <memory>
#include <limits>

#include "mlrt/array/cpu_dispatch.h"
#include "mlrt/ops/blas.h"
#include "mlrt/ops/broadcast.h"
#include "mlrt/ops/buffer_arena.h"
#include "mlrt/ops/integer_gemm.h"
#include "mlrt/ops/kernels.h"
#include "mlrt/ops/panel_gemm.h"
#include "mlrt/ops/thread_pool.h"
#include "mlrt/ops/vector_loops.h"
#include "mlrt/ops/vector_math.h"
#include "mlrt/ops/weight_panels.h"
#include "mlrt/ops/weight_product.h"

namespace mlrt {

namespace {

void requireFloatOutput(OpContext& c) {
    if (!isFloat(c.outputDType(0))) c.fail("result must be a float type");
}

// The right-hand operand of products: floats, or binary16 values our own
// kernels lay into their panels as they are: a state the planner passed
// (kStateOperands) or an fp16 weight kept as binary16. On other kernels a
// state is read into a float copy (a weight is decoded by the caller).
struct Operand {
    const float* floats = nullptr;
    const std::uint16_t* halves = nullptr;
    Tensor copy;
};

// The binary16 values of `t` when it holds them row-major and our kernels
// read them; null otherwise.
const std::uint16_t* halvesFor(const OpContext& c, const Tensor& t) {
    static const bool f16c = cpu::has(cpu::Feature::f16c);
    const MatrixKernels family = c.matrixKernels();
    if (family != MatrixKernels::avx512 && !(family == MatrixKernels::avx2 && f16c)) return nullptr;
    if (t.packed) {
        const PackedMatrix::RowForm form = t.packed->rowForm();
        return form.kind == PackedMatrix::RowForm::halves ? form.half : nullptr;
    }
    if (t.stateIndex < 0) return nullptr;
    const MultiArray& state = c.stateArray(t);
    return state.dataType() == MultiArrayDataType::Float16 && state.isContiguous() ? state.dataAs<const std::uint16_t>()
                                                                                   : nullptr;
}

Operand operand(const OpContext& c, const Tensor& t, std::vector<float>& scratch) {
    Operand o;
    if ((o.halves = halvesFor(c, t))) return o;
    if (t.stateIndex < 0) {
        o.floats = floatData(t, scratch);
        return o;
    }
    const MultiArray& state = c.stateArray(t);
    o.copy = Tensor::make(DType::F32, state.shape());
    state.readFloats(0, state.count(), o.copy.f());
    o.floats = o.copy.f();
    return o;
}

// panelMatmul over B[offset...] of either kind.
void panelMatmulOf(ThreadPool* pool, MatrixKernels family, bool tx, bool ty, std::int64_t M, std::int64_t N,
                   std::int64_t K, float alpha, const float* A, std::int64_t lda, const Operand& B, std::int64_t offset,
                   std::int64_t ldb, float* C) {
    if (B.halves)
        panelMatmul(pool, family, tx, ty, M, N, K, alpha, A, lda, B.halves + offset, ldb, C);
    else
        panelMatmul(pool, family, tx, ty, M, N, K, alpha, A, lda, B.floats + offset, ldb, C);
}

// One weight matrix [dout × din] of a product over laid-out x, where its
// result goes, and what finishes each block of it (null: nothing).
struct LinearTarget {
    const Tensor* w = nullptr;
    std::int64_t dout = 0;
    float* o = nullptr;
    const BlockFinish* finish = nullptr;
};

// linear on our own kernels: y[m × dout] = x · wᵀ over panels of weight
// rows. Weights already in panels are used as they are; any other form
// (fp32, fp16, integer codes, palettes) is decoded a few panels at a time
// into this thread's scratch, so compressed weights are never expanded
// whole and every form gives the same sums.
//
// The work is split over the pool by items of one panel and one tile of
// rows, in panel order: a range of items runs whole panels over all rows,
// with a panel's remaining rows before them and some of the next panel's
// rows after. The first ranges take several panels each, and the last
// ones, which decide when the job ends, are a few tiles of rows rather than
// a whole panel (one panel of a 4096-deep layer over 188 rows is 0.3 ms on
// one core). Several weight matrices over the same x (merged sibling
// layers) share the layout of x and one split: their items follow each
// other.
void panelLinear(OpContext& c, MatrixKernels family, const float* px, std::int64_t m, std::int64_t din,
                 const std::vector<LinearTarget>& targets) {
    const int P = panelRows(family);
    const std::int64_t tileRows = activationTileRows(family);
    const std::int64_t rowTiles = (m + tileRows - 1) / tileRows;
    std::vector<WeightPanels> weights;
    weights.reserve(targets.size());
    // Items of each target start at first[t]; all of them at first.back().
    std::vector<std::int64_t> first{0};
    for (const LinearTarget& t : targets) {
        weights.emplace_back(*t.w, family);
        first.push_back(first.back() + (t.dout + P - 1) / P * rowTiles);
    }
    const Tensor& w = *targets.front().w;
    const bool inPanels = weights.front().inPanels();
    const std::int64_t group = weights.front().groupRows() / P;
    // A product over few rows of x streams its weights and is bound by that.
    const double weightBytes = w.packed ? w.packed->bitsPerElement() / 8.0 : 4.0;
    const double panelCost = static_cast<double>(P * din) *
                             (std::max(cost::multiplyAdd * static_cast<double>(m), cost::streamedByte * weightBytes) +
                              (inPanels ? 0.0 : 2 * cost::copy));
    // x is laid out once for every panel, thread and target, in a buffer of
    // the prediction's arena (a fresh one would fault in its pages every call).
    c.checkScratch({m, din});
    Tensor laidX = Tensor::make(DType::F32, {m, din});
    packActivations(c.pool(), family, px, din, m, din, laidX.f());
    // Panels [p0, p1) of target t over rows [m0, m1).
    const auto product = [&](std::size_t t, std::int64_t p0, std::int64_t p1, std::int64_t m0, std::int64_t m1,
                             WeightPanels::Scratch& scratch) {
        const LinearTarget& target = targets[t];
        const std::int64_t r0 = p0 * P, r1 = std::min(target.dout, p1 * P);
        float* o = target.o + r0;
        if (const std::uint16_t* halves = weights[t].halves(r0))
            packedPanelProduct(family, laidX.f(), m, din, {m0, m1}, halves, r1 - r0, o, target.dout);
        else
            packedPanelProduct(family, laidX.f(), m, din, {m0, m1}, weights[t].floats(r0, r1, scratch), r1 - r0, o,
                               target.dout);
        if (target.finish) (*target.finish)(m0, std::min(m, m1), r0, r1);
    };
    parallelRanges(c.pool(), first.back(), panelCost / static_cast<double>(rowTiles),
                   [&](std::int64_t i0, std::int64_t i1) {
                       WeightPanels::Scratch scratch;
                       std::size_t t = 0;
                       for (std::int64_t i = i0; i < i1;) {
                           while (i >= first[t + 1]) ++t;
                           // Items of this target, counted from its first.
                           const std::int64_t local = i - first[t], end = std::min(i1, first[t + 1]) - first[t];
                           const std::int64_t p = local / rowTiles, t0 = local % rowTiles;
                           if (t0 == 0 && end - local >= rowTiles) {
                               // Whole panels, a group at a time.
                               const std::int64_t p1 = std::min(p + group, end / rowTiles);
                               product(t, p, p1, 0, m, scratch);
                               i = first[t] + p1 * rowTiles;
                           } else {
                               const std::int64_t t1 = std::min(rowTiles, t0 + (end - local));
                               product(t, p, p + 1, t0 * tileRows, t1 * tileRows, scratch);
                               i += t1 - t0;
                           }
                       }
                   });
}

// Bias and any activation the planner moved into a linear layer, applied to
// each block of its product as soon as it is computed. The bias is added to
// the finished product: the same single rounding as accumulating onto it.
BlockFinish blockFinish(float* o, std::int64_t dout, const float* bias, const Epilogue* epilogue) {
    return [=](std::int64_t r0, std::int64_t r1, std::int64_t c0, std::int64_t c1) {
        for (std::int64_t r = r0; r < r1; ++r) {
            float* row = o + r * dout + c0;
            if (bias) loops::addInPlace(row, bias + c0, c1 - c0);
            if (epilogue) epilogue->apply(row, c1 - c0);
        }
    };
}

// Linear layers over one input the planner merged (kernels.h,
// siblingWeight): their weights are held in panels, and each result is
// what the layer alone gives, to the bit.
void kSiblingLinears(OpContext& c) {
    const Tensor& x = c.in("x");
    if (x.rank() < 1) c.fail("expects x of rank >= 1");
    const std::int64_t din = x.shape.back();
    const std::int64_t m = elementCount(Shape(x.shape.begin(), x.shape.end() - 1));
    std::vector<float> sx;
    const float* px = floatData(x, sx);
    int layers = 1;
    while (c.find(siblingWeight(layers))) ++layers;
    std::vector<Tensor> outs;
    std::vector<std::vector<float>> converted(static_cast<std::size_t>(layers));  // biases not stored as floats
    std::vector<BlockFinish> finishes;
    finishes.reserve(static_cast<std::size_t>(layers));  // the targets point into it
    std::vector<LinearTarget> targets;
    MatrixKernels family = MatrixKernels::portable;
    for (int i = 0; i < layers; ++i) {
        const Tensor* w = i == 0 ? &c.in("weight") : c.find(siblingWeight(i));
        const Tensor* b = i == 0 ? c.find("bias") : c.find(siblingBias(i));
        if (w->rank() != 2 || w->shape[1] != din)
            c.fail("weight " + shapeText(w->shape) + " does not match input " + shapeText(x.shape));
        const std::int64_t dout = w->shape[0];
        if (b && b->count() != dout) c.fail("bias length does not match the weight");
        if (!w->packed || w->packed->panelFamily() == MatrixKernels::portable ||
            (family != MatrixKernels::portable && w->packed->panelFamily() != family))
            c.fail("merged linear layers need their weights in one family's panels");
        family = w->packed->panelFamily();
        Shape shape = x.shape;
        shape.back() = dout;
        outs.push_back(c.makeOutput(static_cast<std::size_t>(i), shape));
        const float* bias = b ? floatData(*b, converted[static_cast<std::size_t>(i)]) : nullptr;
        finishes.push_back(blockFinish(outs.back().f(), dout, bias, nullptr));
        targets.push_back({w, dout, outs.back().f(), bias ? &finishes.back() : nullptr});
    }
    if (m > 0) panelLinear(c, family, px, m, din, targets);
    for (std::size_t i = 0; i < outs.size(); ++i) c.setOutput(i, std::move(outs[i]));
}

// Rows of input at most that a linear layer runs without panels when its
// weights are not already held in them.
constexpr std::int64_t kFewRows = 4;

void kLinear(OpContext& c) {
    requireFloatOutput(c);
    if (c.find(siblingWeight(1))) {
        kSiblingLinears(c);
        return;
    }
    const Tensor& x = c.in("x");
    const Tensor& w = c.in("weight");
    const Tensor* b = c.find("bias");
    if (x.rank() < 1 || w.rank() != 2) c.fail("expects x of rank >= 1 and a weight of rank 2");
    std::int64_t din = x.shape.back();
    std::int64_t dout = w.shape[0];
    if (w.shape[1] != din) c.fail("weight " + shapeText(w.shape) + " does not match input " + shapeText(x.shape));
    if (b && b->count() != dout) c.fail("bias length does not match the weight");
    std::int64_t m = elementCount(Shape(x.shape.begin(), x.shape.end() - 1));
    Shape shape = x.shape;
    shape.back() = dout;
    Tensor out = c.makeOutput(0, shape);
    std::vector<float> sx, sb;
    const float* px = floatData(x, sx);
    const float* pb = b ? floatData(*b, sb) : nullptr;
    float* o = out.f();
    const Epilogue* epilogue = c.epilogue();
    const BlockFinish finish = blockFinish(o, dout, pb, epilogue);
    // 8-bit weights laid out for integer products (see integer_gemm.h). An
    // input the program dequantised from codes multiplies those codes (exact);
    // codes out of range and inputs that are not finite run the float
    // product below on x.
    if (w.packed && w.packed->hasIntegerPanels() && m > 0) {
        IntegerCodes given;
        const Tensor* codes = c.find(kLinearCodes);
        if (codes) {
            if (codes->floatStorage() || codes->count() != m * din) c.fail("quantised codes do not match the input");
            given.codes = codes->i();
            given.scale = static_cast<float>(c.in(kLinearCodesScale).at(0));
            if (const Tensor* zero = c.find(kLinearCodesZero)) given.zero = static_cast<std::int32_t>(zero->at(0));
        }
        if (integerLinear(c.pool(), c.matrixKernels(), px, m, din, *w.packed, o, dout,
                          (pb || epilogue) ? &finish : nullptr, codes ? &given : nullptr)) {
            c.setOutput(0, std::move(out));
            return;
        }
    }
    MatrixKernels family = w.packed ? w.packed->panelFamily() : MatrixKernels::portable;
    // A few rows against weights not yet in panels: laying the weights out
    // costs more than the product, so they are decoded straight into
    // matrix-vector products below (measured 10x faster at one row). Rows
    // the integer product declined take the path they would have taken had
    // integer products not been asked for (8-bit weights decoded into
    // panels at load where their size suits panels): the same sums.
    const bool panelsReady = family != MatrixKernels::portable ||
                             (w.packed && w.packed->hasIntegerPanels() && heldInPanels(dout, c.matrixKernels()));
    if (family == MatrixKernels::portable) family = c.matrixKernels();
    if (family != MatrixKernels::portable && m > 0 && (panelsReady || m > kFewRows)) {
        panelLinear(c, family, px, m, din, {{&w, dout, o, (pb || epilogue) ? &finish : nullptr}});
        c.setOutput(0, std::move(out));
        return;
    }
    if (m > 0 && m <= kFewRows) {
        // A few rows (a per-frame layer): the row kernels read fp32 weights
        // and fp16 and 8-bit ones in place, with the same sums for every
        // form that holds the same values.
        std::fill(o, o + m * dout, 0.0f);
        addWeightProduct(c.pool(), w, 0, dout, px, m, din, o, dout);
        if (pb || epilogue) finish(0, m, 0, dout);
        c.setOutput(0, std::move(out));
        return;
    }
    if (w.packed) {
        // Weights kept in their stored form: decode a block of output rows
        // at a time into scratch and multiply by it while it is in cache.
        const PackedMatrix& packed = *w.packed;
        constexpr std::int64_t kRows = 128;
        std::int64_t blocks = (dout + kRows - 1) / kRows;
        double blockCost = static_cast<double>(kRows * din) * (cost::multiplyAdd * static_cast<double>(m) + cost::copy);
        parallelRanges(c.pool(), blocks, blockCost, [&](std::int64_t b0, std::int64_t b1) {
            std::unique_ptr<float[]> rows(new float[static_cast<std::size_t>(kRows * din)]);
            for (std::int64_t blk = b0; blk < b1; ++blk) {
                std::int64_t j0 = blk * kRows, j1 = std::min(dout, j0 + kRows);
                packed.decodeRows(j0, j1, rows.get());
                BlockFinish shifted = [&](std::int64_t r0, std::int64_t r1, std::int64_t c0, std::int64_t c1) {
                    finish(r0, r1, c0 + j0, c1 + j0);
                };
                gemm(nullptr, false, true, m, j1 - j0, din, 1.0f, px, din, rows.get(), din, 0.0f, o + j0, dout,
                     (pb || epilogue) ? &shifted : nullptr);
            }
        });
        c.setOutput(0, std::move(out));
        return;
    }
    std::vector<float> sw;
    const float* pw = floatData(w, sw);
    gemm(c.pool(), false, true, m, dout, din, 1.0f, px, din, pw, din, 0.0f, o, dout,
         (pb || epilogue) ? &finish : nullptr);
    c.setOutput(0, std::move(out));
}

// Batched matrix product with NumPy semantics and optional transposes.
void batchedMatmul(OpContext& c, const Tensor& x, const Tensor& y, bool tx, bool ty, float alpha, Tensor& out,
                   Shape& outShape) {
    Shape xs = x.shape, ys = y.shape;
    if (xs.empty() || ys.empty()) c.fail("operands must have rank >= 1");
    if ((tx && xs.size() == 1) || (ty && ys.size() == 1)) c.fail("cannot transpose a rank-1 operand");
    bool xVec = xs.size() == 1, yVec = ys.size() == 1;
    if (xVec) xs.insert(xs.begin(), 1);
    if (yVec) ys.push_back(1);
    std::int64_t M = tx ? xs[xs.size() - 1] : xs[xs.size() - 2];
    std::int64_t K = tx ? xs[xs.size() - 2] : xs[xs.size() - 1];
    std::int64_t K2 = ty ? ys[ys.size() - 1] : ys[ys.size() - 2];
    std::int64_t N = ty ? ys[ys.size() - 2] : ys[ys.size() - 1];
    if (K != K2) c.fail("inner dimensions differ: " + shapeText(x.shape) + " and " + shapeText(y.shape));
    Shape xb(xs.begin(), xs.end() - 2), yb(ys.begin(), ys.end() - 2);
    Shape batch = broadcastShapes(c, xb, yb);
    outShape = batch;
    if (!xVec) outShape.push_back(M);
    if (!yVec) outShape.push_back(N);
    out = c.makeOutput(0, outShape);
    std::vector<float> sx, sy;
    const float* px = floatData(x, sx);
    const Operand right = operand(c, y, sy);
    const float* py = right.floats;
    float* o = out.f();
    std::int64_t xMat = xs[xs.size() - 1] * xs[xs.size() - 2];
    std::int64_t yMat = ys[ys.size() - 1] * ys[ys.size() - 2];
    std::int64_t lda = xs.back(), ldb = ys.back();
    std::int64_t nb = elementCount(batch);
    if (nb == 0 || M == 0 || N == 0) {
        return;
    }
    // Our own kernels where the model runs them (measured faster than
    // OpenBLAS on attention-sized products; see bench/mlrt).
    const MatrixKernels family = c.matrixKernels();
    if (family != MatrixKernels::portable && K > 0) {
        Shape xbs = broadcastStrides(xb, batch), ybs = broadcastStrides(yb, batch);
        // A product over few rows (a decode step's attention over its cache)
        // is bound by streaming y, which every thread brings its own bandwidth to.
        const double yBytes = right.halves ? 2.0 : 4.0;
        double productCost = std::max(cost::multiplyAdd * static_cast<double>(M * N * K),
                                      cost::streamedByte * yBytes * static_cast<double>(yMat));
        ThreadPool* inner = nb == 1 ? c.pool() : nullptr;
        parallelRanges(nb == 1 ? nullptr : c.pool(), nb, productCost, [&](std::int64_t b0, std::int64_t b1) {
            for (std::int64_t bi = b0; bi < b1; ++bi) {
                std::int64_t xo = 0, yo = 0, rem = bi;
                for (std::size_t d = batch.size(); d-- > 0;) {
                    std::int64_t i = rem % batch[d];
                    rem /= batch[d];
                    xo += i * xbs[d];
                    yo += i * ybs[d];
                }
                panelMatmulOf(inner, family, tx, ty, M, N, K, alpha, px + xo * xMat, lda, right, yo * yMat, ldb,
                              o + bi * M * N);
            }
        });
        return;
    }
    // Fast path: y shared by every batch and x not transposed: one big product.
    if (elementCount(yb) == 1 && !tx && elementCount(xb) == nb) {
        gemm(c.pool(), false, ty, nb * M, N, K, alpha, px, lda, py, ldb, 0.0f, o, N);
        return;
    }
    // Batch entries run in parallel when there are several; a lone large
    // product is split inside gemm instead.
    Shape xbs = broadcastStrides(xb, batch), ybs = broadcastStrides(yb, batch);
    double productCost = cost::multiplyAdd * static_cast<double>(M * N * K);
    parallelRanges(c.pool(), nb, productCost, [&](std::int64_t b0, std::int64_t b1) {
        for (std::int64_t bi = b0; bi < b1; ++bi) {
            std::int64_t xo = 0, yo = 0, rem = bi;
            for (std::size_t d = batch.size(); d-- > 0;) {
                std::int64_t i = rem % batch[d];
                rem /= batch[d];
                xo += i * xbs[d];
                yo += i * ybs[d];
            }
            gemm(c.pool(), tx, ty, M, N, K, alpha, px + xo * xMat, lda, py + yo * yMat, ldb, 0.0f, o + bi * M * N, N);
        }
    });
}

void kMatmul(OpContext& c) {
    requireFloatOutput(c);
    Tensor out;
    Shape shape;
    // A constant right-hand side kept as binary16 is read as it is; any other
    // stored form is decoded for this call only.
    const Tensor& y = c.inOrState("y");
    const Tensor& x = c.in("x");
    const bool tx = c.boolArg("transpose_x", false), ty = c.boolArg("transpose_y", false);
    const float alpha = static_cast<float>(c.floatArg(kMatmulScale, 1.0));
    // x · yᵀ over 8-bit rows of y laid out for integer products: a linear
    // layer without bias.
    if (y.packed && y.packed->hasIntegerPanels() && !tx && ty && y.rank() == 2 && x.rank() >= 1 &&
        x.shape.back() == y.shape[1]) {
        std::int64_t K = y.shape[1], N = y.shape[0];
        Shape outShape = x.shape;
        outShape.back() = N;
        Tensor result = c.makeOutput(0, outShape);
        std::vector<float> sx;
        const float* px = floatData(x, sx);
        std::int64_t M = x.count() / std::max<std::int64_t>(K, 1);
        if (M == 0 || integerLinear(c.pool(), c.matrixKernels(), px, M, K, *y.packed, result.f(), N, nullptr)) {
            if (alpha != 1.0f)
                for (std::int64_t i = 0; i < M * N; ++i) result.f()[i] *= alpha;
            c.setOutput(0, std::move(result));
            return;
        }
    }
    Tensor decoded;
    const bool decode = y.packed && !halvesFor(c, y);
    if (decode) {
        weightData(c, y, decoded);
        decoded.dtype = y.dtype;
    }
    batchedMatmul(c, x, decode ? decoded : y, tx, ty, alpha, out, shape);
    c.setOutput(0, std::move(out));
}

void kScaledDotProductAttention(OpContext& c) {
    requireFloatOutput(c);
    const Tensor& q = c.in("query");
    const Tensor& k = c.inOrState("key");
    const Tensor& v = c.inOrState("value");
    const Tensor* mask = c.find("attn_mask");
    if (q.rank() < 3 || k.rank() != q.rank() || v.rank() != q.rank())
        c.fail("query, key and value need the same rank >= 3");
    std::size_t r = q.rank();
    std::int64_t L = q.shape[r - 2], E = q.shape[r - 1], S = k.shape[r - 2], EV = v.shape[r - 1];
    if (k.shape[r - 1] != E || v.shape[r - 2] != S) c.fail("key/value shapes do not match the query");
    Shape qb(q.shape.begin(), q.shape.end() - 2), kb(k.shape.begin(), k.shape.end() - 2),
        vb(v.shape.begin(), v.shape.end() - 2);
    Shape batch = broadcastShapes(c, broadcastShapes(c, qb, kb), vb);
    Shape outShape = batch;
    outShape.push_back(L);
    outShape.push_back(EV);
    Tensor out = c.makeOutput(0, outShape);
    Shape scoreShape = batch;
    scoreShape.push_back(L);
    scoreShape.push_back(S);
    Shape maskStrides;
    if (mask) {
        if (mask->rank() > scoreShape.size() || broadcastShapes(c, mask->shape, scoreShape) != scoreShape)
            c.fail("mask " + shapeText(mask->shape) + " does not broadcast to the scores " + shapeText(scoreShape));
        maskStrides = broadcastStrides(mask->shape, scoreShape);
    }
    std::vector<float> sq, sk, sv, sm;
    const float* pq = floatData(q, sq);
    const Operand keys = operand(c, k, sk), values = operand(c, v, sv);
    const float* pk = keys.floats;
    const float* pv = values.floats;
    const float* pm = mask ? floatData(*mask, sm) : nullptr;
    bool boolMask = mask && !isFloat(mask->dtype);
    Shape qs = broadcastStrides(qb, batch), ks = broadcastStrides(kb, batch), vs = broadcastStrides(vb, batch);
    c.checkScratch({L, S});
    float scale = 1.0f / std::sqrt(static_cast<float>(E));
    std::int64_t nb = elementCount(batch);
    // Heads (batch entries) run in parallel, each with its own scores and
    // one-thread products.
    // Bound by the arithmetic, or for a few queries by streaming the keys and values.
    const double keyBytes = keys.halves ? 2.0 : 4.0, valueBytes = values.halves ? 2.0 : 4.0;
    double headCost = std::max(cost::multiplyAdd * static_cast<double>(L * S * (E + EV)),
                               cost::streamedByte * static_cast<double>(S) * (keyBytes * E + valueBytes * EV)) +
                      cost::transcendental * static_cast<double>(L * S);
    // Each head's two products run on our own kernels where the model runs them.
    const MatrixKernels family = c.matrixKernels();
    parallelRanges(c.pool(), nb, headCost, [&](std::int64_t b0, std::int64_t b1) {
        Tensor scoreBuffer = Tensor::make(DType::F32, {L, S});
        float* scores = scoreBuffer.f();
        for (std::int64_t bi = b0; bi < b1; ++bi) {
            std::int64_t qo = 0, ko = 0, vo = 0, mo = 0, rem = bi;
            for (std::size_t d = batch.size(); d-- > 0;) {
                std::int64_t i = rem % batch[d];
                rem /= batch[d];
                qo += i * qs[d];
                ko += i * ks[d];
                vo += i * vs[d];
                if (mask) mo += i * maskStrides[d];
            }
            if (family != MatrixKernels::portable && E > 0)
                panelMatmulOf(nullptr, family, false, true, L, S, E, scale, pq + qo * L * E, E, keys, ko * S * E, E,
                              scores);
            else
                gemm(nullptr, false, true, L, S, E, scale, pq + qo * L * E, E, pk + ko * S * E, E, 0.0f, scores, S);
            for (std::int64_t l = 0; l < L; ++l) {
                float* row = scores + l * S;
                if (mask) {
                    std::int64_t ml = mo + l * maskStrides[batch.size()];
                    std::int64_t ms = maskStrides[batch.size() + 1];
                    for (std::int64_t s = 0; s < S; ++s) {
                        float mv = pm[ml + s * ms];
                        if (boolMask)
                            row[s] = mv != 0 ? row[s] : -std::numeric_limits<float>::infinity();
                        else
                            row[s] += mv;
                    }
                }
                loops::expShifted(row, row, S, loops::maximum(row, S));
                float sum = vmath::sum(S, [&](std::int64_t s) { return row[s]; });
                for (std::int64_t s = 0; s < S; ++s) row[s] /= sum;  // a fully masked row gives NaN
            }
            if (family != MatrixKernels::portable && S > 0)
                panelMatmulOf(nullptr, family, false, false, L, EV, S, 1.0f, scores, S, values, vo * S * EV, EV,
                              out.f() + bi * L * EV);
            else
                gemm(nullptr, false, false, L, EV, S, 1.0f, scores, S, pv + vo * S * EV, EV, 0.0f,
                     out.f() + bi * L * EV, EV);
        }
    });
    c.setOutput(0, std::move(out));
}

}  // namespace

void addLinalgKernels(std::vector<KernelEntry>& t) {
    t.insert(t.end(),
             {{"linear", kLinear}, {"matmul", kMatmul}, {"scaled_dot_product_attention", kScaledDotProductAttention}});
}

}  // namespace mlrt
