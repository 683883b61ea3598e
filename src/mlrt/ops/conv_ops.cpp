// conv and conv_transpose over 1 or 2 spatial dimensions (im2col + sgemm),
// with groups, strides, dilations and every pad type.

#include <cstring>

#include "mlrt/ops/blas.h"
#include "mlrt/ops/kernels.h"
#include "mlrt/ops/thread_pool.h"

namespace mlrt {

namespace {

struct Geometry {
    int spatial = 0;  // 1 or 2
    std::int64_t N = 0, Cin = 0, Cout = 0, groups = 1;
    std::int64_t inH = 1, inW = 1;  // 1-D uses H = 1
    std::int64_t kH = 1, kW = 1;
    std::int64_t sH = 1, sW = 1, dH = 1, dW = 1;
    std::int64_t padTop = 0, padBottom = 0, padLeft = 0, padRight = 0;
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

Geometry geometry(OpContext& c, const Tensor& x, const Tensor& w, bool transpose) {
    Geometry g;
    if (x.rank() != 3 && x.rank() != 4)
        c.fail("only 1-D and 2-D convolutions are supported (input " + shapeText(x.shape) + ")");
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
    if (g.spatial == 2) {
        g.inH = x.shape[2];
        g.inW = x.shape[3];
        g.kH = w.shape[2];
        g.kW = w.shape[3];
    } else {
        g.inW = x.shape[2];
        g.kW = w.shape[2];
    }
    auto strides = listOr(c, "strides", sp, 1);
    auto dil = listOr(c, "dilations", sp, 1);
    auto pad = listOr(c, "pad", 2 * sp, 0);
    for (auto v : strides)
        if (v < 1) c.fail("strides must be >= 1");
    for (auto v : dil)
        if (v < 1) c.fail("dilations must be >= 1");
    if (g.spatial == 2) {
        g.sH = strides[0];
        g.sW = strides[1];
        g.dH = dil[0];
        g.dW = dil[1];
    } else {
        g.sW = strides[0];
        g.dW = dil[0];
    }
    std::string type = c.stringArg("pad_type", "valid");
    if (transpose) {
        if (type != "custom" && type != "valid" && type != "same") c.fail("unsupported pad_type '" + type + "'");
        if (type == "custom") {
            if (g.spatial == 2) {
                g.padTop = pad[0];
                g.padBottom = pad[1];
                g.padLeft = pad[2];
                g.padRight = pad[3];
            } else {
                g.padLeft = pad[0];
                g.padRight = pad[1];
            }
        }
        return g;
    }
    if (g.spatial == 2) {
        convPad(c, type, pad, 0, g.inH, g.kH, g.sH, g.dH, g.padTop, g.padBottom);
        convPad(c, type, pad, 1, g.inW, g.kW, g.sW, g.dW, g.padLeft, g.padRight);
    } else {
        convPad(c, type, pad, 0, g.inW, g.kW, g.sW, g.dW, g.padLeft, g.padRight);
    }
    return g;
}

// One filter per channel: a direct loop over (n, channel) planes.
void depthwiseConv(OpContext& c, const Geometry& g, const float* px, const float* pw, const float* pb, float* o,
                   std::int64_t outH, std::int64_t outW) {
    std::int64_t inPlane = g.inH * g.inW, outPlane = outH * outW, kArea = g.kH * g.kW;
    double planeCost = static_cast<double>(outPlane * kArea) * cost::arithmetic;
    parallelRanges(c.pool(), g.N * g.Cout, planeCost, [&](std::int64_t p0, std::int64_t p1) {
        for (std::int64_t p = p0; p < p1; ++p) {
            std::int64_t ch = p % g.Cout;
            const float* xg = px + p * inPlane;
            const float* wg = pw + ch * kArea;
            float* og = o + p * outPlane;
            float bias = pb ? pb[ch] : 0.0f;
            for (std::int64_t oh = 0; oh < outH; ++oh)
                for (std::int64_t ow = 0; ow < outW; ++ow) {
                    float acc = 0;
                    for (std::int64_t kh = 0; kh < g.kH; ++kh) {
                        std::int64_t ih = oh * g.sH + kh * g.dH - g.padTop;
                        if (ih < 0 || ih >= g.inH) continue;
                        for (std::int64_t kw = 0; kw < g.kW; ++kw) {
                            std::int64_t iw = ow * g.sW + kw * g.dW - g.padLeft;
                            if (iw < 0 || iw >= g.inW) continue;
                            acc += xg[ih * g.inW + iw] * wg[kh * g.kW + kw];
                        }
                    }
                    og[oh * outW + ow] = acc + bias;
                }
        }
    });
}

void kConv(OpContext& c) {
    const Tensor& x = c.in("x");
    const Tensor& w = c.in("weight");
    const Tensor* b = c.find("bias");
    Geometry g = geometry(c, x, w, false);
    std::int64_t keH = (g.kH - 1) * g.dH + 1, keW = (g.kW - 1) * g.dW + 1;
    std::int64_t outH = (g.inH + g.padTop + g.padBottom - keH);
    std::int64_t outW = (g.inW + g.padLeft + g.padRight - keW);
    if (outH < 0 || outW < 0) c.fail("kernel larger than the padded input");
    outH = outH / g.sH + 1;
    outW = outW / g.sW + 1;
    if (b && b->count() != g.Cout) c.fail("bias length does not match the output channels");
    Shape shape = g.spatial == 2 ? Shape{g.N, g.Cout, outH, outW} : Shape{g.N, g.Cout, outW};
    Tensor out = c.makeOutput(0, shape);
    std::vector<float> sx, sb;
    Tensor weightScratch;
    const float* px = floatData(x, sx);
    const float* pw = weightData(c, w, weightScratch);
    const float* pb = b ? floatData(*b, sb) : nullptr;
    float* o = out.f();
    std::int64_t Gi = g.Cin / g.groups, Go = g.Cout / g.groups;
    std::int64_t inPlane = g.inH * g.inW, outPlane = outH * outW, kArea = g.kH * g.kW;
    bool pointwise =
        kArea == 1 && g.sH == 1 && g.sW == 1 && g.padTop == 0 && g.padBottom == 0 && g.padLeft == 0 && g.padRight == 0;
    if (Gi == 1 && Go == 1) {
        depthwiseConv(c, g, px, pw, pb, o, outH, outW);
        c.setOutput(0, std::move(out));
        return;
    }
    // One product per group over the whole batch: the weights are packed
    // once, and the right-hand side holds every batch item's columns side by
    // side ([Gi·kArea, N·outPlane]); a lone pointwise item is its own
    // right-hand side. Scratch comes from the prediction's buffer arena.
    std::int64_t K = Gi * kArea, cols = g.N * outPlane;
    bool direct = pointwise && g.N == 1;
    Tensor colBuffer, productBuffer;
    if (!direct) {
        c.checkScratch({K, cols});
        colBuffer = Tensor::make(DType::F32, {K, cols});
    }
    if (g.N > 1) {
        c.checkScratch({Go, cols});
        productBuffer = Tensor::make(DType::F32, {Go, cols});
    }
    for (std::int64_t grp = 0; grp < g.groups; ++grp) {
        const float* rhs = px + grp * Gi * inPlane;
        if (!direct) {
            // im2col: rows (ic, kh, kw), columns (n, oh, ow); zero where padded.
            float* col = colBuffer.f();
            parallelRanges(c.pool(), K, static_cast<double>(cols) * cost::copy, [&](std::int64_t r0, std::int64_t r1) {
                for (std::int64_t r = r0; r < r1; ++r) {
                    std::int64_t ic = r / kArea, kh = (r % kArea) / g.kW, kw = r % g.kW;
                    for (std::int64_t n = 0; n < g.N; ++n) {
                        const float* xc = px + (n * g.Cin + grp * Gi + ic) * inPlane;
                        float* row = col + r * cols + n * outPlane;
                        for (std::int64_t oh = 0; oh < outH; ++oh) {
                            std::int64_t ih = oh * g.sH + kh * g.dH - g.padTop;
                            float* dst = row + oh * outW;
                            if (ih < 0 || ih >= g.inH) {
                                std::memset(dst, 0, static_cast<std::size_t>(outW) * 4);
                                continue;
                            }
                            const float* xr = xc + ih * g.inW;
                            for (std::int64_t ow = 0; ow < outW; ++ow) {
                                std::int64_t iw = ow * g.sW + kw * g.dW - g.padLeft;
                                dst[ow] = (iw < 0 || iw >= g.inW) ? 0.0f : xr[iw];
                            }
                        }
                    }
                }
            });
            rhs = col;
        }
        const float* wg = pw + grp * Go * K;
        if (g.N == 1) {
            gemm(c.pool(), false, false, Go, outPlane, K, 1.0f, wg, K, rhs, cols, 0.0f, o + grp * Go * outPlane,
                 outPlane);
            continue;
        }
        float* product = productBuffer.f();
        gemm(c.pool(), false, false, Go, cols, K, 1.0f, wg, K, rhs, cols, 0.0f, product, cols);
        parallelRanges(c.pool(), g.N * Go, static_cast<double>(outPlane) * cost::copy,
                       [&](std::int64_t p0, std::int64_t p1) {
                           for (std::int64_t p = p0; p < p1; ++p) {
                               std::int64_t n = p / Go, oc = p % Go;
                               std::memcpy(o + (n * g.Cout + grp * Go + oc) * outPlane,
                                           product + oc * cols + n * outPlane, static_cast<std::size_t>(outPlane) * 4);
                           }
                       });
    }
    if (pb)
        parallelRanges(c.pool(), g.N * g.Cout, static_cast<double>(outPlane) * cost::arithmetic,
                       [&](std::int64_t p0, std::int64_t p1) {
                           for (std::int64_t p = p0; p < p1; ++p) {
                               float* q = o + p * outPlane;
                               float bias = pb[p % g.Cout];
                               for (std::int64_t k = 0; k < outPlane; ++k) q[k] += bias;
                           }
                       });
    c.setOutput(0, std::move(out));
}

void kConvTranspose(OpContext& c) {
    const Tensor& x = c.in("x");
    const Tensor& w = c.in("weight");
    const Tensor* b = c.find("bias");
    Geometry g = geometry(c, x, w, true);
    std::int64_t fullH = (g.inH - 1) * g.sH + (g.kH - 1) * g.dH + 1;
    std::int64_t fullW = (g.inW - 1) * g.sW + (g.kW - 1) * g.dW + 1;
    std::string type = c.stringArg("pad_type", "valid");
    std::int64_t outH = fullH, outW = fullW;
    if (type == "same") {
        outH = g.inH * g.sH;
        outW = g.inW * g.sW;
        std::int64_t tH = fullH - outH, tW = fullW - outW;
        g.padTop = std::max<std::int64_t>(0, tH / 2);
        g.padLeft = std::max<std::int64_t>(0, tW / 2);
    } else {
        outH = fullH - g.padTop - g.padBottom;
        outW = fullW - g.padLeft - g.padRight;
    }
    if (auto os = c.intsArg("output_shape")) {
        if (os->size() != x.rank()) c.fail("output_shape must give every dimension");
        if (g.spatial == 2) {
            outH = (*os)[2];
            outW = (*os)[3];
        } else {
            outW = (*os)[2];
        }
    }
    if (outH < 0 || outW < 0) c.fail("negative output size");
    if (b && b->count() != g.Cout) c.fail("bias length does not match the output channels");
    Shape shape = g.spatial == 2 ? Shape{g.N, g.Cout, outH, outW} : Shape{g.N, g.Cout, outW};
    Tensor out = c.makeOutput(0, shape, true);
    std::vector<float> sx, sw, sb;
    const float* px = floatData(x, sx);
    const float* pw = floatData(w, sw);
    const float* pb = b ? floatData(*b, sb) : nullptr;
    std::int64_t Gi = g.Cin / g.groups, Go = g.Cout / g.groups, kArea = g.kH * g.kW, inPlane = g.inH * g.inW;
    c.checkScratch({Go, kArea, inPlane});
    Tensor colBuffer = Tensor::make(DType::F32, {Go * kArea, inPlane});  // fully written by each product
    float* col = colBuffer.f();
    float* o = out.f();
    for (std::int64_t n = 0; n < g.N; ++n) {
        for (std::int64_t grp = 0; grp < g.groups; ++grp) {
            const float* xg = px + (n * g.Cin + grp * Gi) * inPlane;
            const float* wg = pw + grp * Gi * Go * kArea;  // [Gi, Go*kArea]
            // col[Go*kArea, inPlane] = wgᵀ · xg
            gemm(c.pool(), true, false, Go * kArea, inPlane, Gi, 1.0f, wg, Go * kArea, xg, inPlane, 0.0f, col, inPlane);
            for (std::int64_t oc = 0; oc < Go; ++oc) {
                float* op = o + (n * g.Cout + grp * Go + oc) * outH * outW;
                for (std::int64_t kh = 0; kh < g.kH; ++kh)
                    for (std::int64_t kw = 0; kw < g.kW; ++kw) {
                        const float* row = col + ((oc * g.kH + kh) * g.kW + kw) * inPlane;
                        for (std::int64_t ih = 0; ih < g.inH; ++ih) {
                            std::int64_t yh = ih * g.sH + kh * g.dH - g.padTop;
                            if (yh < 0 || yh >= outH) continue;
                            for (std::int64_t iw = 0; iw < g.inW; ++iw) {
                                std::int64_t yw = iw * g.sW + kw * g.dW - g.padLeft;
                                if (yw < 0 || yw >= outW) continue;
                                op[yh * outW + yw] += row[ih * g.inW + iw];
                            }
                        }
                    }
            }
        }
        if (pb)
            for (std::int64_t oc = 0; oc < g.Cout; ++oc) {
                float* p = o + (n * g.Cout + oc) * outH * outW;
                for (std::int64_t k = 0; k < outH * outW; ++k) p[k] += pb[oc];
            }
    }
    c.setOutput(0, std::move(out));
}

}  // namespace

void addConvKernels(std::vector<KernelEntry>& t) {
    t.insert(t.end(), {{"conv", kConv}, {"conv_transpose", kConvTranspose}});
}

}  // namespace mlrt
