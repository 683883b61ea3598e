// conv and conv_transpose over 1, 2 or 3 spatial dimensions (im2col and a
// product on the model's matrix kernels, or OpenBLAS sgemm),
// with groups, strides, dilations and every pad type. One-group
// convolutions on our own kernels multiply over weight panels (laid out at
// load when only convolutions read the weights); grouped ones over panels
// of the input's columns.

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "mlrt/ops/blas.h"
#include "mlrt/ops/buffer_arena.h"
#include "mlrt/ops/kernels.h"
#include "mlrt/ops/packed_matrix.h"
#include "mlrt/ops/panel_gemm.h"
#include "mlrt/ops/thread_pool.h"
#include "mlrt/ops/weight_panels.h"

namespace mlrt {

namespace {

// Sizes of a convolution with its spatial dimensions placed last in three
// slots (depth, height, width): a 1-D convolution uses only width, 2-D height
// and width, and the unused slots hold 1.
struct Geometry {
    int spatial = 0;  // 1, 2 or 3
    std::int64_t N = 0, Cin = 0, Cout = 0, groups = 1;
    std::array<std::int64_t, 3> in{1, 1, 1}, k{1, 1, 1}, s{1, 1, 1}, d{1, 1, 1};
    std::array<std::int64_t, 3> padBefore{0, 0, 0}, padAfter{0, 0, 0};
    // The slot of spatial dimension i of the op's own lists.
    std::size_t slot(std::size_t i) const { return 3 - static_cast<std::size_t>(spatial) + i; }
    std::int64_t inVolume() const { return in[0] * in[1] * in[2]; }
    std::int64_t kVolume() const { return k[0] * k[1] * k[2]; }
};

std::vector<std::int64_t> listOr(OpContext& c, const char* name, std::size_t n, std::int64_t fallback) {
    auto v = c.intsArg(name);
    if (!v) return std::vector<std::int64_t>(n, fallback);
    if (v->size() != n) c.fail(std::string("'") + name + "' must have " + std::to_string(n) + " entries");
    return *v;
}

// Padding before/after one spatial dimension of a convolution.
void convPad(OpContext& c, const std::string& type, const std::vector<std::int64_t>& pad, std::size_t dim,
             std::int64_t in, std::int64_t k, std::int64_t s, std::int64_t d, std::int64_t& before,
             std::int64_t& after) {
    if (type == "custom") {
        before = pad[2 * dim];
        after = pad[2 * dim + 1];
        if (before < 0 || after < 0) c.fail("negative padding");
    } else if (type == "valid") {
        before = after = 0;
    } else if (type == "same" || type == "same_lower") {
        std::int64_t keff = (k - 1) * d + 1;
        std::int64_t outSize = (in + s - 1) / s;
        std::int64_t total = std::max<std::int64_t>(0, (outSize - 1) * s + keff - in);
        if (type == "same") {
            before = total / 2;
            after = total - before;
        } else {
            after = total / 2;
            before = total - after;
        }
    } else {
        c.fail("unknown pad_type '" + type + "'");
    }
}

// Largest kernel, stride, dilation or padding accepted along one dimension:
// far beyond any real model, small enough that no size arithmetic overflows.
constexpr std::int64_t kMaxExtent = std::int64_t(1) << 24;

Geometry geometry(OpContext& c, const Tensor& x, const Tensor& w, bool transpose) {
    Geometry g;
    if (x.rank() < 3 || x.rank() > 5)
        c.fail("only 1-D, 2-D and 3-D convolutions are supported (input " + shapeText(x.shape) + ")");
    if (w.rank() != x.rank()) c.fail("weight rank does not match the input");
    g.spatial = static_cast<int>(x.rank()) - 2;
    g.N = x.shape[0];
    g.Cin = x.shape[1];
    g.groups = c.intArg("groups", 1);
    if (g.groups < 1 || g.Cin % g.groups != 0) c.fail("groups must divide the input channels");
    std::int64_t product;
    if (__builtin_mul_overflow(w.shape[1], g.groups, &product)) c.fail("groups too large");
    if (transpose) {
        if (w.shape[0] != g.Cin) c.fail("weight " + shapeText(w.shape) + " does not match the input channels");
        g.Cout = w.shape[1] * g.groups;
    } else {
        g.Cout = w.shape[0];
        if (w.shape[1] * g.groups != g.Cin)
            c.fail("weight " + shapeText(w.shape) + " does not match the input channels");
        if (g.Cout % g.groups != 0) c.fail("groups must divide the output channels");
    }
    std::size_t sp = static_cast<std::size_t>(g.spatial);
    auto strides = listOr(c, "strides", sp, 1);
    auto dil = listOr(c, "dilations", sp, 1);
    auto pad = listOr(c, "pad", 2 * sp, 0);
    for (std::size_t i = 0; i < sp; ++i) {
        std::size_t at = g.slot(i);
        g.in[at] = x.shape[2 + i];
        g.k[at] = w.shape[2 + i];
        g.s[at] = strides[i];
        g.d[at] = dil[i];
        if (g.k[at] < 1 || g.k[at] > kMaxExtent) c.fail("kernel sizes must be between 1 and 2^24");
        if (g.s[at] < 1 || g.s[at] > kMaxExtent) c.fail("strides must be between 1 and 2^24");
        if (g.d[at] < 1 || g.d[at] > kMaxExtent) c.fail("dilations must be between 1 and 2^24");
        if (pad[2 * i] > kMaxExtent || pad[2 * i + 1] > kMaxExtent) c.fail("padding larger than 2^24");
    }
    std::string type = c.stringArg("pad_type", "valid");
    if (transpose) {
        if (type != "custom" && type != "valid" && type != "same") c.fail("unsupported pad_type '" + type + "'");
        if (type == "custom")
            for (std::size_t i = 0; i < sp; ++i) {
                g.padBefore[g.slot(i)] = pad[2 * i];
                g.padAfter[g.slot(i)] = pad[2 * i + 1];
                if (pad[2 * i] < 0 || pad[2 * i + 1] < 0) c.fail("negative padding");
            }
        return g;
    }
    for (std::size_t i = 0; i < sp; ++i) {
        std::size_t at = g.slot(i);
        convPad(c, type, pad, i, g.in[at], g.k[at], g.s[at], g.d[at], g.padBefore[at], g.padAfter[at]);
    }
    return g;
}

// out[M × cols] = W[M × K] · rhs[K × cols] on our own kernels for one group
// of a grouped convolution (few output channels each): the columns of rhs
// are laid out in panels (their transpose is the panel kernels' weight
// operand) a group of panels at a time, split over the pool.
void panelConvProduct(OpContext& c, MatrixKernels family, const float* W, std::int64_t M, std::int64_t K,
                      const float* rhs, std::int64_t cols, float* out) {
    const int P = panelRows(family);
    const std::int64_t panels = (cols + P - 1) / P, group = std::max<std::int64_t>(1, 128 / P);
    double panelCost = static_cast<double>(P * K) * (cost::multiplyAdd * static_cast<double>(M) + cost::copy);
    // W is laid out once for every group of panels and thread.
    Tensor laidW = Tensor::make(DType::F32, {M, K});
    packActivations(c.pool(), family, W, K, M, K, laidW.f());
    parallelRanges(c.pool(), panels, panelCost, [&](std::int64_t p0, std::int64_t p1) {
        FloatScratch packed(static_cast<std::size_t>(group * P * K));
        for (std::int64_t g0 = p0; g0 < p1; g0 += group) {
            std::int64_t g1 = std::min(p1, g0 + group);
            std::int64_t c0 = g0 * P, c1 = std::min(cols, g1 * P);
            for (std::int64_t q = g0; q < g1; ++q) {
                float* panel = packed.get() + (q - g0) * K * P;
                std::int64_t q0 = q * P, live = std::min<std::int64_t>(P, cols - q0);
                for (std::int64_t k = 0; k < K; ++k) {
                    std::memcpy(panel + k * P, rhs + k * cols + q0, static_cast<std::size_t>(live) * 4);
                    std::fill(panel + k * P + live, panel + (k + 1) * P, 0.0f);
                }
            }
            packedPanelProduct(family, laidW.f(), M, K, {0, M}, packed.get(), c1 - c0, out + c0, cols);
        }
    });
}

// Parts the product of a one-group convolution is cut into at least (when
// its positions allow): enough for every core when there are few panels of
// output channels.
constexpr std::int64_t kWeightPanelParts = 64;

// Panels of positions below which a one-group convolution multiplies over
// weight panels whatever its depth: fewer leave most cores idle.
constexpr std::int64_t kFewColumnPanels = 16;

// Output channels of the product copied to the output together: each is
// written as a row of positions, so this many rows are written at once.
constexpr std::int64_t kTransposeRows = 16;

// out = W[Cout × K] · rhs[K × cols] for a convolution with one group on our
// own kernels, computed as outᵀ[cols × Cout] = rhsᵀ · Wᵀ with W as the
// panel operand: weights laid out at load are read as they are (floats or
// binary16), any other form is decoded and laid out a group of panels at a
// time. The positions are laid out once, in chunks cut at multiples of the
// kernels' tile height, so every element's sum is the same whatever the cut
// and the threads; the work is split over (chunk, panel) pairs. Each block
// of the product is copied into the output's layout (column n·outVolume + v
// of item n to out[(n·Cout + oc)·outVolume + v]) with the bias added.
void weightPanelConv(OpContext& c, MatrixKernels family, const Tensor& w, std::int64_t Cout, std::int64_t K,
                     const float* rhs, std::int64_t cols, std::int64_t outVolume, const float* bias, float* out) {
    if (cols == 0 || Cout == 0) return;
    const int P = panelRows(family);
    const std::int64_t MR = activationTileRows(family);
    const WeightPanels weights(w, family);
    const std::int64_t panels = (Cout + P - 1) / P, group = weights.groupRows() / P;
    const bool inPanels = weights.inPanels();
    // Chunks of at least four tiles of positions; the cut depends only on the shape.
    std::int64_t chunks = std::clamp<std::int64_t>((kWeightPanelParts + panels - 1) / panels, 1,
                                                   std::max<std::int64_t>(1, cols / (4 * MR)));
    const std::int64_t chunkCols = ((cols + chunks - 1) / chunks + MR - 1) / MR * MR;
    chunks = (cols + chunkCols - 1) / chunkCols;
    c.checkScratch({K, cols});
    Tensor laid = Tensor::make(DType::F32, {K, cols});
    for (std::int64_t j = 0; j < chunks; ++j) {
        std::int64_t a = j * chunkCols;
        packTransposedActivations(c.pool(), family, rhs + a, cols, std::min(cols, a + chunkCols) - a, K,
                                  laid.f() + a * K);
    }
    const double panelCost = static_cast<double>(P * K) * (cost::multiplyAdd * static_cast<double>(chunkCols) +
                                                           (inPanels ? 0 : 2 * cost::copy)) +
                             static_cast<double>(P * chunkCols) * cost::copy;
    parallelRanges(c.pool(), chunks * panels, panelCost, [&](std::int64_t i0, std::int64_t i1) {
        WeightPanels::Scratch scratch;
        FloatScratch product(static_cast<std::size_t>(chunkCols * group * P));
        for (std::int64_t i = i0; i < i1;) {
            const std::int64_t j = i / panels, g0 = i % panels;
            const std::int64_t g1 = std::min({panels, g0 + group, g0 + (i1 - i)});
            i += g1 - g0;
            const std::int64_t a = j * chunkCols, n = std::min(cols, a + chunkCols) - a;
            const std::int64_t r0 = g0 * P, r1 = std::min(Cout, g1 * P), width = r1 - r0;
            const float* packedA = laid.f() + a * K;
            if (const std::uint16_t* halves = weights.halves(r0))
                packedPanelProduct(family, packedA, n, K, {0, n}, halves, width, product.get(), width);
            else
                packedPanelProduct(family, packedA, n, K, {0, n}, weights.floats(r0, r1, scratch), width, product.get(),
                                   width);
            // product[q][oc − r0] to the output rows of a few channels at a
            // time, a run of positions of one item after another.
            for (std::int64_t q0 = 0; q0 < n;) {
                const std::int64_t col = a + q0, item = col / outVolume, v0 = col % outVolume;
                const std::int64_t len = std::min(outVolume - v0, n - q0);
                for (std::int64_t oc0 = r0; oc0 < r1; oc0 += kTransposeRows) {
                    const std::int64_t live = std::min(kTransposeRows, r1 - oc0);
                    float* dst = out + (item * Cout + oc0) * outVolume + v0;
                    const float* src = product.get() + q0 * width + (oc0 - r0);
                    for (std::int64_t q = 0; q < len; ++q)
                        for (std::int64_t t = 0; t < live; ++t) dst[t * outVolume + q] = src[q * width + t];
                    if (bias)
                        for (std::int64_t t = 0; t < live; ++t) {
                            const float b = bias[oc0 + t];
                            for (std::int64_t q = 0; q < len; ++q) dst[t * outVolume + q] += b;
                        }
                }
                q0 += len;
            }
        }
    });
}

// Output extent of each spatial slot of a convolution; fails when the kernel
// does not fit the padded input.
std::array<std::int64_t, 3> convOutput(OpContext& c, const Geometry& g) {
    std::array<std::int64_t, 3> out{};
    for (std::size_t a = 0; a < 3; ++a) {
        std::int64_t keff = (g.k[a] - 1) * g.d[a] + 1;
        std::int64_t span = g.in[a] + g.padBefore[a] + g.padAfter[a] - keff;
        if (span < 0) c.fail("kernel larger than the padded input");
        out[a] = span / g.s[a] + 1;
    }
    return out;
}

Shape outputShape(const Geometry& g, const std::array<std::int64_t, 3>& out) {
    Shape shape{g.N, g.Cout};
    for (std::size_t i = 0; i < static_cast<std::size_t>(g.spatial); ++i) shape.push_back(out[g.slot(i)]);
    return shape;
}

// One filter per channel: a direct loop over (n, channel) volumes.
// One channel of a 1-D depthwise convolution with stride 1 (the convolution
// module of a conformer). Positions whose taps all fall inside the input run
// tap by tap across the row, which vectorises; each output still sums its
// taps in the same order from 0 as the general loop, so the bits are the
// same. The positions at the ends skip their padded taps as there.
void depthwiseRow(const Geometry& g, const float* x, const float* w, float bias, std::int64_t outW, float* o) {
    const std::int64_t K = g.k[2], d = g.d[2], pad = g.padBefore[2], inW = g.in[2];
    std::int64_t first = std::min(outW, pad), last = std::max(first, std::min(outW, inW - (K - 1) * d + pad));
    auto edge = [&](std::int64_t ow) {
        float acc = 0;
        for (std::int64_t kw = 0; kw < K; ++kw) {
            std::int64_t iw = ow + kw * d - pad;
            if (iw >= 0 && iw < inW) acc += x[iw] * w[kw];
        }
        o[ow] = acc + bias;
    };
    for (std::int64_t ow = 0; ow < first; ++ow) edge(ow);
    std::fill(o + first, o + last, 0.0f);
    for (std::int64_t kw = 0; kw < K; ++kw) {
        const float* xs = x + kw * d - pad;
        const float wk = w[kw];
        for (std::int64_t ow = first; ow < last; ++ow) o[ow] += xs[ow] * wk;
    }
    for (std::int64_t ow = first; ow < last; ++ow) o[ow] += bias;
    for (std::int64_t ow = last; ow < outW; ++ow) edge(ow);
}

void depthwiseConv(OpContext& c, const Geometry& g, const float* px, const float* pw, const float* pb, float* o,
                   const std::array<std::int64_t, 3>& out) {
    std::int64_t inVolume = g.inVolume(), outVolume = out[0] * out[1] * out[2], kVolume = g.kVolume();
    const bool oneD = g.in[0] == 1 && g.in[1] == 1 && g.k[0] == 1 && g.k[1] == 1 && out[0] == 1 && out[1] == 1 &&
                      g.s[2] == 1 && g.padBefore[0] == 0 && g.padBefore[1] == 0;
    double planeCost = static_cast<double>(outVolume * kVolume) * cost::arithmetic;
    parallelRanges(c.pool(), g.N * g.Cout, planeCost, [&](std::int64_t p0, std::int64_t p1) {
        for (std::int64_t p = p0; p < p1; ++p) {
            std::int64_t ch = p % g.Cout;
            const float* xg = px + p * inVolume;
            const float* wg = pw + ch * kVolume;
            float* og = o + p * outVolume;
            float bias = pb ? pb[ch] : 0.0f;
            if (oneD) {
                depthwiseRow(g, xg, wg, bias, out[2], og);
                continue;
            }
            for (std::int64_t od = 0; od < out[0]; ++od)
                for (std::int64_t oh = 0; oh < out[1]; ++oh)
                    for (std::int64_t ow = 0; ow < out[2]; ++ow) {
                        float acc = 0;
                        for (std::int64_t kd = 0; kd < g.k[0]; ++kd) {
                            std::int64_t id = od * g.s[0] + kd * g.d[0] - g.padBefore[0];
                            if (id < 0 || id >= g.in[0]) continue;
                            for (std::int64_t kh = 0; kh < g.k[1]; ++kh) {
                                std::int64_t ih = oh * g.s[1] + kh * g.d[1] - g.padBefore[1];
                                if (ih < 0 || ih >= g.in[1]) continue;
                                const float* xr = xg + (id * g.in[1] + ih) * g.in[2];
                                const float* wr = wg + (kd * g.k[1] + kh) * g.k[2];
                                for (std::int64_t kw = 0; kw < g.k[2]; ++kw) {
                                    std::int64_t iw = ow * g.s[2] + kw * g.d[2] - g.padBefore[2];
                                    if (iw < 0 || iw >= g.in[2]) continue;
                                    acc += xr[iw] * wr[kw];
                                }
                            }
                        }
                        og[(od * out[1] + oh) * out[2] + ow] = acc + bias;
                    }
        }
    });
}

void kConv(OpContext& c) {
    const Tensor& x = c.in("x");
    const Tensor& w = c.in("weight");
    const Tensor* b = c.find("bias");
    Geometry g = geometry(c, x, w, false);
    auto outExtent = convOutput(c, g);
    if (b && b->count() != g.Cout) c.fail("bias length does not match the output channels");
    Tensor out = c.makeOutput(0, outputShape(g, outExtent));
    std::vector<float> sx, sb;
    Tensor weightScratch;
    const float* px = floatData(x, sx);
    const float* pb = b ? floatData(*b, sb) : nullptr;
    float* o = out.f();
    std::int64_t Gi = g.Cin / g.groups, Go = g.Cout / g.groups;
    std::int64_t inVolume = g.inVolume(), outVolume = outExtent[0] * outExtent[1] * outExtent[2], kVolume = g.kVolume();
    bool pointwise = kVolume == 1;
    for (std::size_t a = 0; a < 3; ++a)
        pointwise = pointwise && g.s[a] == 1 && g.padBefore[a] == 0 && g.padAfter[a] == 0;
    const MatrixKernels family = c.matrixKernels();
    if (Gi == 1 && Go == 1) {
        depthwiseConv(c, g, px, weightData(c, w, weightScratch), pb, o, outExtent);
        c.setOutput(0, std::move(out));
        return;
    }
    // One product per group over the whole batch: the weights are packed
    // once, and the right-hand side holds every batch item's columns side by
    // side ([Gi·kVolume, N·outVolume]); a lone pointwise item is its own
    // right-hand side. Scratch comes from the prediction's buffer arena.
    std::int64_t K = Gi * kVolume, cols = g.N * outVolume;
    bool direct = pointwise && g.N == 1;
    // One group on our own kernels: the weights are the panel operand
    // (laid out at load when only convolutions read them), which costs a
    // copy of the product into the output's layout. The product below costs
    // laying the weights out instead and splits over panels of positions
    // only, so it stays for many positions against a short depth (a first
    // subsampling convolution, depth 9 over 30000 positions, measured 1.3 to
    // 1.8 times faster there) and for output channels that would leave a
    // panel mostly padding. The choice depends on the shape only, never on
    // the threads.
    const int P = panelRows(family);
    const bool laidOut = w.packed && w.packed->panelFamily() == family;
    const bool fewColumnPanels = (cols + P - 1) / std::max(P, 1) < kFewColumnPanels;
    const bool weightPanels = g.groups == 1 && P > 0 &&
                              (laidOut || ((g.Cout + P - 1) / P * P - g.Cout) * 8 <= g.Cout) &&
                              (fewColumnPanels || cols <= K * (laidOut ? 2 : 1));
    Tensor colBuffer, productBuffer;
    if (!direct) {
        c.checkScratch({K, cols});
        colBuffer = Tensor::make(DType::F32, {K, cols});
    }
    const float* pw = weightPanels ? nullptr : weightData(c, w, weightScratch);
    if (g.N > 1 && !weightPanels) {
        c.checkScratch({Go, cols});
        productBuffer = Tensor::make(DType::F32, {Go, cols});
    }
    const std::int64_t outD = outExtent[0], outH = outExtent[1], outW = outExtent[2];
    for (std::int64_t grp = 0; grp < g.groups; ++grp) {
        const float* rhs = px + grp * Gi * inVolume;
        if (!direct) {
            // im2col: rows (ic, kd, kh, kw), columns (n, od, oh, ow); zero where padded.
            float* col = colBuffer.f();
            parallelRanges(c.pool(), K, static_cast<double>(cols) * cost::copy, [&](std::int64_t r0, std::int64_t r1) {
                for (std::int64_t r = r0; r < r1; ++r) {
                    std::int64_t ic = r / kVolume, kk = r % kVolume;
                    std::int64_t kd = kk / (g.k[1] * g.k[2]), kh = (kk / g.k[2]) % g.k[1], kw = kk % g.k[2];
                    for (std::int64_t n = 0; n < g.N; ++n) {
                        const float* xc = px + (n * g.Cin + grp * Gi + ic) * inVolume;
                        float* row = col + r * cols + n * outVolume;
                        for (std::int64_t od = 0; od < outD; ++od) {
                            std::int64_t id = od * g.s[0] + kd * g.d[0] - g.padBefore[0];
                            for (std::int64_t oh = 0; oh < outH; ++oh) {
                                std::int64_t ih = oh * g.s[1] + kh * g.d[1] - g.padBefore[1];
                                float* dst = row + (od * outH + oh) * outW;
                                if (id < 0 || id >= g.in[0] || ih < 0 || ih >= g.in[1]) {
                                    std::memset(dst, 0, static_cast<std::size_t>(outW) * 4);
                                    continue;
                                }
                                const float* xr = xc + (id * g.in[1] + ih) * g.in[2];
                                for (std::int64_t ow = 0; ow < outW; ++ow) {
                                    std::int64_t iw = ow * g.s[2] + kw * g.d[2] - g.padBefore[2];
                                    dst[ow] = (iw < 0 || iw >= g.in[2]) ? 0.0f : xr[iw];
                                }
                            }
                        }
                    }
                }
            });
            rhs = col;
        }
        if (weightPanels) {
            weightPanelConv(c, family, w, g.Cout, K, rhs, cols, outVolume, pb, o);
            c.setOutput(0, std::move(out));
            return;
        }
        const float* wg = pw + grp * Go * K;
        if (family != MatrixKernels::portable) {
            // Our own kernels: the columns in panels, the weights as the
            // broadcast operand; a lone item writes its output directly.
            float* target = g.N == 1 ? o + grp * Go * outVolume : productBuffer.f();
            panelConvProduct(c, family, wg, Go, K, rhs, cols, target);
        } else if (g.N == 1) {
            gemm(c.pool(), false, false, Go, outVolume, K, 1.0f, wg, K, rhs, cols, 0.0f, o + grp * Go * outVolume,
                 outVolume);
            continue;
        }
        if (g.N == 1) continue;
        float* product = productBuffer.f();
        if (family == MatrixKernels::portable)
            gemm(c.pool(), false, false, Go, cols, K, 1.0f, wg, K, rhs, cols, 0.0f, product, cols);
        parallelRanges(
            c.pool(), g.N * Go, static_cast<double>(outVolume) * cost::copy, [&](std::int64_t p0, std::int64_t p1) {
                for (std::int64_t p = p0; p < p1; ++p) {
                    std::int64_t n = p / Go, oc = p % Go;
                    std::memcpy(o + (n * g.Cout + grp * Go + oc) * outVolume, product + oc * cols + n * outVolume,
                                static_cast<std::size_t>(outVolume) * 4);
                }
            });
    }
    if (pb)
        parallelRanges(c.pool(), g.N * g.Cout, static_cast<double>(outVolume) * cost::arithmetic,
                       [&](std::int64_t p0, std::int64_t p1) {
                           for (std::int64_t p = p0; p < p1; ++p) {
                               float* q = o + p * outVolume;
                               float bias = pb[p % g.Cout];
                               for (std::int64_t k = 0; k < outVolume; ++k) q[k] += bias;
                           }
                       });
    c.setOutput(0, std::move(out));
}

void kConvTranspose(OpContext& c) {
    const Tensor& x = c.in("x");
    const Tensor& w = c.in("weight");
    const Tensor* b = c.find("bias");
    Geometry g = geometry(c, x, w, true);
    std::array<std::int64_t, 3> full{}, outExtent{};
    std::string type = c.stringArg("pad_type", "valid");
    for (std::size_t a = 0; a < 3; ++a) {
        full[a] = (g.in[a] - 1) * g.s[a] + (g.k[a] - 1) * g.d[a] + 1;
        if (type == "same") {
            outExtent[a] = g.in[a] * g.s[a];
            g.padBefore[a] = std::max<std::int64_t>(0, (full[a] - outExtent[a]) / 2);
        } else {
            outExtent[a] = full[a] - g.padBefore[a] - g.padAfter[a];
        }
    }
    if (auto os = c.intsArg("output_shape")) {
        if (os->size() != x.rank()) c.fail("output_shape must give every dimension");
        for (std::size_t i = 0; i < static_cast<std::size_t>(g.spatial); ++i) {
            outExtent[g.slot(i)] = (*os)[2 + i];
            if ((*os)[2 + i] > full[g.slot(i)] + kMaxExtent) c.fail("output_shape far beyond the full result");
        }
    }
    for (auto e : outExtent)
        if (e < 0) c.fail("negative output size");
    if (b && b->count() != g.Cout) c.fail("bias length does not match the output channels");
    Shape shape = outputShape(g, outExtent);
    c.checkScratch({g.N, g.Cout, outExtent[0], outExtent[1], outExtent[2]});
    Tensor out = c.makeOutput(0, shape, true);
    std::vector<float> sx, sw, sb;
    const float* px = floatData(x, sx);
    const float* pw = floatData(w, sw);
    const float* pb = b ? floatData(*b, sb) : nullptr;
    std::int64_t Gi = g.Cin / g.groups, Go = g.Cout / g.groups, kVolume = g.kVolume(), inVolume = g.inVolume();
    std::int64_t outVolume = outExtent[0] * outExtent[1] * outExtent[2];
    c.checkScratch({Go, kVolume, inVolume});
    Tensor colBuffer = Tensor::make(DType::F32, {Go * kVolume, inVolume});  // fully written by each product
    float* col = colBuffer.f();
    float* o = out.f();
    for (std::int64_t n = 0; n < g.N; ++n) {
        for (std::int64_t grp = 0; grp < g.groups; ++grp) {
            const float* xg = px + (n * g.Cin + grp * Gi) * inVolume;
            const float* wg = pw + grp * Gi * Go * kVolume;  // [Gi, Go*kVolume]
            // col[Go*kVolume, inVolume] = wgᵀ · xg, then each column is
            // scattered to the outputs its kernel taps reach.
            gemm(c.pool(), true, false, Go * kVolume, inVolume, Gi, 1.0f, wg, Go * kVolume, xg, inVolume, 0.0f, col,
                 inVolume);
            for (std::int64_t oc = 0; oc < Go; ++oc) {
                float* op = o + (n * g.Cout + grp * Go + oc) * outVolume;
                for (std::int64_t kk = 0; kk < kVolume; ++kk) {
                    std::int64_t kd = kk / (g.k[1] * g.k[2]), kh = (kk / g.k[2]) % g.k[1], kw = kk % g.k[2];
                    const float* row = col + (oc * kVolume + kk) * inVolume;
                    for (std::int64_t id = 0; id < g.in[0]; ++id) {
                        std::int64_t yd = id * g.s[0] + kd * g.d[0] - g.padBefore[0];
                        if (yd < 0 || yd >= outExtent[0]) continue;
                        for (std::int64_t ih = 0; ih < g.in[1]; ++ih) {
                            std::int64_t yh = ih * g.s[1] + kh * g.d[1] - g.padBefore[1];
                            if (yh < 0 || yh >= outExtent[1]) continue;
                            const float* src = row + (id * g.in[1] + ih) * g.in[2];
                            float* dst = op + (yd * outExtent[1] + yh) * outExtent[2];
                            for (std::int64_t iw = 0; iw < g.in[2]; ++iw) {
                                std::int64_t yw = iw * g.s[2] + kw * g.d[2] - g.padBefore[2];
                                if (yw < 0 || yw >= outExtent[2]) continue;
                                dst[yw] += src[iw];
                            }
                        }
                    }
                }
            }
        }
        if (pb)
            for (std::int64_t oc = 0; oc < g.Cout; ++oc) {
                float* p = o + (n * g.Cout + oc) * outVolume;
                for (std::int64_t k = 0; k < outVolume; ++k) p[k] += pb[oc];
            }
    }
    c.setOutput(0, std::move(out));
}

}  // namespace

void addConvKernels(std::vector<KernelEntry>& t) {
    t.insert(t.end(), {{"conv", kConv}, {"conv_transpose", kConvTranspose}});
}

}  // namespace mlrt
