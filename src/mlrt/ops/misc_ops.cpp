// einsum (any two-operand equation without repeated letters in one
// operand), gru, upsampling, pixel shuffles, argsort, sliding_windows,
// non_zero, and activation quantize / dequantize.

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <numeric>

#include "mlrt/ops/blas.h"
#include "mlrt/ops/kernels.h"
#include "mlrt/ops/recurrent_activation.h"
#include "mlrt/ops/recurrent_outputs.h"
#include "mlrt/ops/weight_product.h"
#include "mlrt/ops/nan_order.h"

namespace mlrt {

namespace {

// Evaluates the equation by walking every combination of letter values and adding one product per
// step. Each letter has a stride into A, B and the output, so one loop covers matrix products,
// outer products and sums alike.
void kEinsum(OpContext& c) {
    auto values = c.list("values");
    if (values.size() != 2) c.fail("only two-operand equations are supported");
    std::string eq = c.stringArg("equation", "");
    auto arrow = eq.find("->");
    auto comma = eq.find(',');
    if (arrow == std::string::npos || comma == std::string::npos || comma > arrow)
        c.fail("malformed equation '" + eq + "'");
    std::string a = eq.substr(0, comma), b = eq.substr(comma + 1, arrow - comma - 1), o = eq.substr(arrow + 2);
    const Tensor& A = *values[0];
    const Tensor& B = *values[1];
    if (a.size() != A.rank() || b.size() != B.rank()) c.fail("equation does not match the operand ranks");
    // Every letter gets one extent (1 broadcasts).
    std::int64_t extent[128];
    // -1 marks a letter that has not been seen yet.
    std::fill(std::begin(extent), std::end(extent), -1);
    auto bind = [&](const std::string& s, const Tensor& t) {
        for (std::size_t i = 0; i < s.size(); ++i) {
            unsigned char ch = static_cast<unsigned char>(s[i]);
            if (ch >= 128 || !std::isalpha(ch)) c.fail("invalid letter in equation");
            std::int64_t d = t.shape[i];
            // An extent of 1 gives way to the other operand's: if i is 1 in A and 5 in B, its
            // extent becomes 5. Two different extents above 1 fail.
            if (extent[ch] < 0 || extent[ch] == 1)
                extent[ch] = d;
            else if (d != 1 && d != extent[ch])
                c.fail("extents disagree for '" + std::string(1, s[i]) + "'");
        }
    };
    bind(a, A);
    bind(b, B);
    // Letters keep the order of first appearance, so "ij,jk->ik" gives i, j, k, and the last one
    // varies fastest in the walk below.
    std::string letters;
    for (char ch : a + b)
        if (letters.find(ch) == std::string::npos) letters += ch;
    Shape shape;
    for (char ch : o) {
        if (letters.find(ch) == std::string::npos) c.fail("output letter not in the inputs");
        shape.push_back(extent[static_cast<unsigned char>(ch)]);
    }
    // The output is requested zero-filled because the walk adds into it with +=. It also stays
    // zero when some extent is 0 and the walk has no steps.
    Tensor out = c.makeOutput(0, shape, true);
    Tensor fa = asFloat(A), fb = asFloat(B);
    auto strideOf = [&](const std::string& s, const Tensor& t, char ch) {
        Shape st = contiguousStrides(t.shape);
        std::int64_t total = 0;
        // An axis of extent 1 gets stride 0, so broadcasting reads the same element again for each
        // value of the letter.
        for (std::size_t i = 0; i < s.size(); ++i)
            if (s[i] == ch && t.shape[i] != 1) total += st[i];
        return total;
    };
    std::vector<std::int64_t> ext, sa, sb, so;
    Shape os = contiguousStrides(shape);
    for (char ch : letters) {
        ext.push_back(extent[static_cast<unsigned char>(ch)]);
        sa.push_back(strideOf(a, fa, ch));
        sb.push_back(strideOf(b, fb, ch));
        auto p = o.find(ch);
        // A letter absent from the output gets stride 0 there. All its values land in the same
        // cell, which is what sums over it.
        so.push_back(p == std::string::npos ? 0 : os[p]);
    }
    std::int64_t total = 1;
    // The product is tested at each factor, so it cannot wrap around before being compared with
    // the limit of 2^40 steps.
    for (auto e : ext)
        if (__builtin_mul_overflow(total, e, &total) || total > (std::int64_t(1) << 40))
            c.fail("equation too large to evaluate");
    std::vector<std::int64_t> idx(ext.size(), 0);
    std::int64_t oa = 0, ob = 0, oo = 0;
    for (std::int64_t n = 0; n < total; ++n) {
        out.f()[oo] += fa.f()[oa] * fb.f()[ob];
        // Steps the index like an odometer while keeping the three offsets in line. For
        // "ij,jk->ik" with A [2, 3] and B [3, 4], the step after k = 3 takes 3 off ob and oo, then
        // j moves on and the offsets are oa = 1, ob = 4, oo = 0.
        for (std::size_t d = ext.size(); d-- > 0;) {
            if (++idx[d] < ext[d]) {
                oa += sa[d];
                ob += sb[d];
                oo += so[d];
                break;
            }
            // This letter has run out: its offsets go back to where its index was 0, and the loop
            // carries on to the letter before it.
            oa -= (ext[d] - 1) * sa[d];
            ob -= (ext[d] - 1) * sb[d];
            oo -= (ext[d] - 1) * so[d];
            idx[d] = 0;
        }
    }
    c.setOutput(0, std::move(out));
}

// gru: gate blocks [r, o, z]; by default the reset gate scales h before the
// recurrent product.
void kGru(OpContext& c) {
    const Tensor& x = c.in("x");
    if (x.rank() != 3) c.fail("input must be [sequence, batch, features]");
    std::int64_t S = x.shape[0], B = x.shape[1], I = x.shape[2];
    const Tensor& wihT = c.in("weight_ih");
    const Tensor& whhT = c.in("weight_hh");
    // whh holds 3 * H * H values, so 48 values give sqrt(16) = 4. For other counts this is just a
    // truncated guess, which the exact shape test below rejects.
    std::int64_t H = static_cast<std::int64_t>(std::sqrt(static_cast<double>(whhT.count()) / 3.0));
    c.checkScratch({3, H, I});
    c.checkScratch({S, B, 3, H});
    if (whhT.shape != Shape{3 * H, H} || wihT.shape != Shape{3 * H, I}) c.fail("weights must be [3H, I] and [3H, H]");
    std::vector<float> biasCopy, ibiasCopy;
    // A bias that is absent is read as zeros, so the step loop needs no special case. The result
    // can point into scratch, which is why the two vectors live outside the lambda.
    auto vector3H = [&](const char* name, std::vector<float>& scratch) -> const float* {
        const Tensor* t = c.find(name);
        if (!t) {
            scratch.assign(static_cast<std::size_t>(3 * H), 0.0f);
            return scratch.data();
        }
        if (t->count() != 3 * H) c.fail("bias must hold 3H values");
        return floatData(*t, scratch);
    };
    const float* bias = vector3H("bias", biasCopy);
    const float* ibias = vector3H("input_bias", ibiasCopy);
    std::string dir = c.stringArg("direction", "forward");
    if (dir != "forward" && dir != "reverse") c.fail("unsupported direction '" + dir + "'");
    recurrent::Activation ra = recurrent::activation(c, "recurrent_activation", "sigmoid");
    recurrent::Activation act = recurrent::activation(c, "activation", "tanh");
    bool resetAfter = c.boolArg("reset_after", false);
    bool sequence = c.boolArg("output_sequence", false);
    // h is a private copy of the initial state, and the loop overwrites it at each step.
    auto h = c.in("initial_h").toFloats();
    if (static_cast<std::int64_t>(h.size()) != B * H) c.fail("initial_h must hold batch × hidden values");
    std::vector<float> xCopy;
    const float* xs = floatData(x, xCopy);
    Tensor seq = c.makeOutput(0, {sequence ? S : 1, B, H});
    // Input contributions of every step at once; weights are read where
    // they are held (see weight_product.h).
    const auto G = static_cast<std::size_t>(3 * H);
    // One row of [r, o, z] for each step and batch entry, with step t and entry b at row t * B +
    // b.
    std::vector<float> gx(static_cast<std::size_t>(S * B) * G);
    // The input bias is copied in first because the product that follows adds to gx; copying
    // afterwards would wipe it out.
    for (std::int64_t r = 0; r < S * B; ++r)
        std::copy(ibias, ibias + G, gx.begin() + static_cast<std::ptrdiff_t>(r) * G);
    addWeightProduct(c.pool(), wihT, 0, 3 * H, xs, S * B, I, gx.data(), 3 * H);
    // Recurrent contributions [r, o, z] of one step; o reads r·h unless the
    // reset gate comes after the product.
    // Gate activations run over whole rows (see recurrent_activation.h).
    std::vector<float> gh(static_cast<std::size_t>(B) * G), scaled(static_cast<std::size_t>(B * H)),
        rh(static_cast<std::size_t>(B * H)), zg(static_cast<std::size_t>(B * H)), og(static_cast<std::size_t>(B * H));
    for (std::int64_t step = 0; step < S; ++step) {
        // In reverse with S = 3, step 0 reads input 2 and step 2 reads input 0.
        std::int64_t t = dir == "reverse" ? S - 1 - step : step;
        // addWeightProduct adds to its target, so the previous step's products have to be cleared.
        std::fill(gh.begin(), gh.end(), 0.0f);
        // Only the r and z blocks are computed here, both from the old h. The o block has to wait,
        // since by default its input is h scaled by the finished reset gate.
        addWeightProduct(c.pool(), whhT, 0, H, h.data(), B, H, gh.data(), 3 * H);
        addWeightProduct(c.pool(), whhT, 2 * H, 3 * H, h.data(), B, H, gh.data() + 2 * H, 3 * H);
        for (std::int64_t b = 0; b < B; ++b)
            for (std::int64_t j = 0; j < H; ++j)
                rh[static_cast<std::size_t>(b * H + j)] =
                    gx[static_cast<std::size_t>(t * B + b) * G + static_cast<std::size_t>(j)] +
                    gh[static_cast<std::size_t>(b) * G + static_cast<std::size_t>(j)] +
                    bias[static_cast<std::size_t>(j)];
        ra.apply(rh.data(), B * H);
        for (std::size_t k = 0; k < rh.size(); ++k) scaled[k] = rh[k] * h[k];
        addWeightProduct(c.pool(), whhT, H, 2 * H, resetAfter ? h.data() : scaled.data(), B, H, gh.data() + H, 3 * H);
        for (std::int64_t b = 0; b < B; ++b) {
            const float* gxb = gx.data() + static_cast<std::size_t>(t * B + b) * G;
            const float* ghb = gh.data() + static_cast<std::size_t>(b) * G;
            for (std::int64_t j = 0; j < H; ++j) {
                const auto at = static_cast<std::size_t>(b * H + j);
                zg[at] = gxb[2 * H + j] + ghb[2 * H + j] + bias[static_cast<std::size_t>(2 * H + j)];
                // With reset_after the gate scales the recurrent product and its bias together,
                // while the input part, which already holds input_bias, stays outside the gate.
                og[at] = resetAfter ? gxb[H + j] + rh[at] * (ghb[H + j] + bias[static_cast<std::size_t>(H + j)])
                                    : gxb[H + j] + ghb[H + j] + bias[static_cast<std::size_t>(H + j)];
            }
        }
        ra.apply(zg.data(), B * H);
        act.apply(og.data(), B * H);
        // z is the share of the old state that is kept: z = 0.25, o = 2 and h = 4 give 0.75 * 2 +
        // 0.25 * 4 = 2.5. Writing in place works because this step's products no longer need the
        // old h.
        for (std::size_t k = 0; k < h.size(); ++k) h[k] = (1 - zg[k]) * og[k] + zg[k] * h[k];
        // Stored by step and not by t, so a reverse run puts the result for the last input in slot
        // 0.
        if (sequence) std::memcpy(seq.f() + step * B * H, h.data(), static_cast<std::size_t>(B * H) * 4);
    }
    recurrent::setLayerOutputs(c, std::move(seq), sequence, h, B, H);
}

// Resizes the last two axes and treats all axes before them as a stack of independent planes.
void upsample(OpContext& c, bool bilinear) {
    Tensor x = asFloat(c.in("x"));
    if (x.rank() < 3) c.fail("needs rank >= 3");
    std::size_t r = x.rank();
    std::int64_t H = r >= 2 ? x.shape[r - 2] : 1, W = x.shape[r - 1];
    double sh = c.floatArg("scale_factor_height", 1), sw = c.floatArg("scale_factor_width", 1);
    // Written as !(sh > 0) so that a NaN factor is refused as well.
    if (!(sh > 0) || !(sw > 0) || sh > 4096 || sw > 4096) c.fail("invalid scale factor");
    // Sizes are rounded down: a height of 3 scaled by 1.5 gives 4 rows.
    std::int64_t H2 = static_cast<std::int64_t>(std::floor(H * sh)), W2 = static_cast<std::int64_t>(std::floor(W * sw));
    bool align = c.boolArg("align_corners", true);
    bool halfPixel = c.boolArg("half_pixel_centers", !align);
    Shape shape = x.shape;
    shape[r - 2] = H2;
    shape[r - 1] = W2;
    Tensor out = c.makeOutput(0, shape);
    // An empty plane would make this a division by zero. It counts as no planes instead, which
    // also keeps the sampling below from meeting H or W of 0.
    std::int64_t planes = H * W == 0 ? 0 : x.count() / (H * W);
    // Maps an output index to a source coordinate; align_corners takes precedence over
    // half_pixel_centers. For 4 rows scaled to 8, row 7 maps to 7 * 3 / 7 = 3 when aligned, and
    // row 0 maps to 0.5 * 4 / 8 - 0.5 = -0.25 with half-pixel centres.
    auto src = [&](std::int64_t i, std::int64_t in, std::int64_t outN) {
        double s;
        if (align)
            s = outN > 1 ? double(i) * (in - 1) / (outN - 1) : 0.0;
        else if (halfPixel)
            s = (i + 0.5) * double(in) / outN - 0.5;
        else
            s = double(i) * in / outN;
        // Brings coordinates such as -0.25 back to the edge, so the rounded-down index stays
        // inside the plane.
        return std::clamp(s, 0.0, double(in - 1));
    };
    for (std::int64_t p = 0; p < planes; ++p) {
        const float* ip = x.f() + p * H * W;
        float* op = out.f() + p * H2 * W2;
        for (std::int64_t i = 0; i < H2; ++i)
            for (std::int64_t j = 0; j < W2; ++j) {
                if (!bilinear) {
                    // Divides by the requested factor and not by the ratio of the sizes. With 3
                    // rows and a factor of 1.5, output rows 0 to 3 read rows 0, 0, 1 and 2; the
                    // min keeps rounding from passing the last row.
                    std::int64_t si = std::min<std::int64_t>(static_cast<std::int64_t>(std::floor(i / sh)), H - 1);
                    std::int64_t sj = std::min<std::int64_t>(static_cast<std::int64_t>(std::floor(j / sw)), W - 1);
                    op[i * W2 + j] = ip[si * W + sj];
                    continue;
                }
                double y = src(i, H, H2), xx = src(j, W, W2);
                std::int64_t y0 = static_cast<std::int64_t>(std::floor(y)),
                             x0 = static_cast<std::int64_t>(std::floor(xx));
                // On the last row or column both neighbours are the same pixel, so the blend gives
                // back its value.
                std::int64_t y1 = std::min(y0 + 1, H - 1), x1 = std::min(x0 + 1, W - 1);
                double fy = y - y0, fx = xx - x0;
                op[i * W2 + j] = static_cast<float>((1 - fy) * ((1 - fx) * ip[y0 * W + x0] + fx * ip[y0 * W + x1]) +
                                                    fy * ((1 - fx) * ip[y1 * W + x0] + fx * ip[y1 * W + x1]));
            }
    }
    c.setOutput(0, std::move(out));
}

// Nearest sampling takes no notice of align_corners and half_pixel_centers, which take effect only
// in the bilinear branch.
void kUpsampleNearest(OpContext& c) { upsample(c, false); }
void kUpsampleBilinear(OpContext& c) { upsample(c, true); }

// Both directions use one index mapping and differ in which side is read and which is written.
void pixelShuffle(OpContext& c, bool inverse) {
    const Tensor& x = c.in("x");
    if (x.rank() != 4) c.fail("needs a [N, C, H, W] input");
    std::int64_t f = c.intArg(inverse ? "downscale_factor" : "upscale_factor", 1);
    if (f < 1 || f > 1024) c.fail("invalid factor");
    std::int64_t N = x.shape[0], C = x.shape[1], H = x.shape[2], W = x.shape[3];
    Shape shape;
    if (!inverse) {
        // With factor 2, [1, 12, 2, 2] becomes [1, 3, 4, 4]: every four channels turn into a 2 by
        // 2 block of pixels.
        if (C % (f * f) != 0) c.fail("channels must be a multiple of factor squared");
        shape = {N, C / (f * f), H * f, W * f};
    } else {
        if (H % f != 0 || W % f != 0) c.fail("height and width must be multiples of the factor");
        shape = {N, C * f * f, H / f, W / f};
    }
    Tensor out = Tensor::make(x.dtype, shape);
    // Elements move as 32-bit words whatever the dtype, so no value is converted; the output is
    // made with the dtype of x for that reason.
    const std::uint32_t* s = static_cast<const std::uint32_t*>(x.storage.get());
    std::uint32_t* d = static_cast<std::uint32_t*>(out.storage.get());
    // Co counts the channels of the big tensor, and Hs and Ws are the height and width of the
    // small one. Taken this way, the loops below are the same for both directions.
    std::int64_t Co = inverse ? C : shape[1], Hs = inverse ? shape[2] : H, Ws = inverse ? shape[3] : W;
    // Index pairs: small tensor [n, c*f*f + i*f + j, h, w] <-> big [n, c, h*f + i, w*f + j].
    for (std::int64_t n = 0; n < N; ++n)
        for (std::int64_t ch = 0; ch < Co; ++ch)
            for (std::int64_t i = 0; i < f; ++i)
                for (std::int64_t j = 0; j < f; ++j)
                    for (std::int64_t h = 0; h < Hs; ++h)
                        for (std::int64_t w = 0; w < Ws; ++w) {
                            // For one channel, factor 2 and a small plane of 2 by 2, the values i
                            // = 1, j = 0, h = 0, w = 1 give small = 2 * 4 + 1 = 9 and big = 1 * 4
                            // + 2 = 6, which is row 1, column 2.
                            std::int64_t small = ((n * Co * f * f + ch * f * f + i * f + j) * Hs + h) * Ws + w;
                            std::int64_t big = ((n * Co + ch) * Hs * f + h * f + i) * Ws * f + w * f + j;
                            if (inverse)
                                d[small] = s[big];
                            else
                                d[big] = s[small];
                        }
    c.setOutput(0, std::move(out));
}

void kPixelShuffle(OpContext& c) { pixelShuffle(c, false); }
void kPixelUnshuffle(OpContext& c) { pixelShuffle(c, true); }

void kArgsort(OpContext& c) {
    const Tensor& x = c.in("x");
    std::int64_t rank = static_cast<std::int64_t>(x.rank());
    if (rank == 0) c.fail("needs rank >= 1");
    std::int64_t axis = normalizeAxis(c, c.intArg("axis", -1), rank);
    bool ascending = c.boolArg("ascending", false);
    // Splits the shape around the axis, so element i of a line sits at (a * n + i) * inner + b.
    // For [2, 3, 4] and axis 1, outer is 2, n is 3 and inner is 4.
    std::int64_t outer = 1, inner = 1, n = x.shape[static_cast<std::size_t>(axis)];
    for (std::int64_t d = 0; d < axis; ++d) outer *= x.shape[static_cast<std::size_t>(d)];
    for (std::int64_t d = axis + 1; d < rank; ++d) inner *= x.shape[static_cast<std::size_t>(d)];
    Tensor out = c.makeOutput(0, x.shape);
    std::vector<std::int64_t> order(static_cast<std::size_t>(n));
    for (std::int64_t a = 0; a < outer; ++a)
        for (std::int64_t b = 0; b < inner; ++b) {
            // Reset for each line: the stable sort keeps ties in their incoming order, and an
            // order left from the line before would break them differently.
            std::iota(order.begin(), order.end(), 0);
            auto v = [&](std::int64_t i) { return x.at((a * n + i) * inner + b); };
            // Equal values keep the lower index first, so [3, 1, 3] in descending order gives 0,
            // 2, 1. The sort needs a consistent order, which a plain < does not give when NaNs are
            // present.
            std::stable_sort(order.begin(), order.end(),
                             [&](std::int64_t p, std::int64_t q) { return ranksBefore(v(p), v(q), ascending); });
            for (std::int64_t k = 0; k < n; ++k) {
                std::int64_t dst = (a * n + k) * inner + b;
                if (out.floatStorage())
                    out.f()[dst] = static_cast<float>(order[static_cast<std::size_t>(k)]);
                else
                    out.i()[dst] = static_cast<std::int32_t>(order[static_cast<std::size_t>(k)]);
            }
        }
    c.setOutput(0, std::move(out));
}

void kSlidingWindows(OpContext& c) {
    const Tensor& x = c.in("x");
    std::int64_t rank = static_cast<std::int64_t>(x.rank());
    std::int64_t axis = normalizeAxis(c, c.intArg("axis", 0), rank);
    std::int64_t size = c.intArg("size", 1), stride = c.intArg("stride", 1);
    std::int64_t D = x.shape[static_cast<std::size_t>(axis)];
    if (size < 1 || stride < 1 || size > D) c.fail("invalid window size or stride");
    // Counts full windows only. For D = 11, size 4 and stride 3 this is 7 / 3 + 1 = 3, and the
    // last element falls in no window.
    std::int64_t windows = (D - size) / stride + 1;
    Shape shape = x.shape;
    shape[static_cast<std::size_t>(axis)] = windows;
    // The window's own axis goes right after the axis that counts windows: [2, 10, 5] with size 4
    // and stride 3 on axis 1 becomes [2, 3, 4, 5].
    shape.insert(shape.begin() + axis + 1, size);
    Tensor out = Tensor::make(x.dtype, shape);
    std::int64_t outer = 1, inner = 1;
    for (std::int64_t d = 0; d < axis; ++d) outer *= x.shape[static_cast<std::size_t>(d)];
    for (std::int64_t d = axis + 1; d < rank; ++d) inner *= x.shape[static_cast<std::size_t>(d)];
    const std::uint32_t* s = static_cast<const std::uint32_t*>(x.storage.get());
    std::uint32_t* d = static_cast<std::uint32_t*>(out.storage.get());
    // Each copy moves one run of inner elements. With stride 3, element 1 of window 2 comes from
    // position 2 * 3 + 1 = 7 on the axis, and overlapping windows copy the same run more than
    // once.
    for (std::int64_t o = 0; o < outer; ++o)
        for (std::int64_t w = 0; w < windows; ++w)
            for (std::int64_t j = 0; j < size; ++j)
                std::memcpy(d + ((o * windows + w) * size + j) * inner, s + (o * D + w * stride + j) * inner,
                            static_cast<std::size_t>(inner) * 4);
    c.setOutput(0, std::move(out));
}

void kNonZero(OpContext& c) {
    const Tensor& x = c.in("x");
    std::int64_t r = static_cast<std::int64_t>(x.rank());
    // Flat positions are gathered first because the output's row count is not known until the
    // whole input has been read. The rows come out in row-major order.
    std::vector<std::int64_t> hits;
    for (std::int64_t k = 0; k < x.count(); ++k)
        if (x.at(k) != 0) hits.push_back(k);
    Tensor out = Tensor::make(c.outputDType(0), {static_cast<std::int64_t>(hits.size()), r});
    Shape st = contiguousStrides(x.shape);
    for (std::size_t h = 0; h < hits.size(); ++h) {
        std::int64_t rem = hits[h];
        for (std::int64_t d = 0; d < r; ++d) {
            // Peels off one coordinate per axis: in a [3, 4] tensor with strides 4 and 1, position
            // 7 gives 7 / 4 = 1, then the remainder 3. A shape with a zero extent has no hits, so
            // its strides are never divided by.
            std::int64_t v = rem / st[static_cast<std::size_t>(d)];
            rem %= st[static_cast<std::size_t>(d)];
            if (out.floatStorage())
                out.f()[h * r + d] = static_cast<float>(v);
            else
                out.i()[h * r + d] = static_cast<std::int32_t>(v);
        }
    }
    c.setOutput(0, std::move(out));
}

// Per-axis or scalar quantisation parameters.
struct QuantParams {
    std::vector<float> scale, zero;
    std::int64_t axis = 0, inner = 1, dim = 1;
    // Finds the slice of the axis that holds flat element k. For shape [2, 3, 4] and axis 1, inner
    // is 4 and dim is 3, so k = 17 gives 17 / 4 = 4 and 4 % 3 = slice 1.
    float s(std::int64_t k) const {
        return scale.size() == 1 ? scale[0] : scale[static_cast<std::size_t>((k / inner) % dim)];
    }
    float z(std::int64_t k) const {
        // An empty vector means zero_point was not given, and the offset is then 0.
        if (zero.empty()) return 0;
        return zero.size() == 1 ? zero[0] : zero[static_cast<std::size_t>((k / inner) % dim)];
    }
};

QuantParams quantParams(OpContext& c, const Tensor& x) {
    QuantParams q;
    q.scale = c.in("scale").toFloats();
    if (const Tensor* z = c.find("zero_point")) q.zero = z->toFloats();
    // The axis is looked at only when there is more than one value, so single parameters work on a
    // tensor of any rank.
    if (q.scale.size() > 1 || q.zero.size() > 1) {
        q.axis = normalizeAxis(c, c.intArg("axis", 0), static_cast<std::int64_t>(x.rank()));
        q.dim = x.shape[static_cast<std::size_t>(q.axis)];
        for (std::size_t d = static_cast<std::size_t>(q.axis) + 1; d < x.rank(); ++d) q.inner *= x.shape[d];
        // s() and z() index without a bounds test and rely on this check. One of the two may still
        // be a single value while the other has one per slice.
        if ((q.scale.size() != 1 && static_cast<std::int64_t>(q.scale.size()) != q.dim) ||
            (q.zero.size() > 1 && static_cast<std::int64_t>(q.zero.size()) != q.dim))
            c.fail("scale and zero_point must hold one value per slice of the axis");
    }
    return q;
}

void kQuantize(OpContext& c) {
    Tensor x = asFloat(c.in("input"));
    QuantParams q = quantParams(c, x);
    DType t = c.outputDType(0);
    double lo = double(integerMin(t)), hi = double(integerMax(t));
    Tensor out = c.makeOutput(0, x.shape);
    for (std::int64_t k = 0; k < x.count(); ++k) {
        // The zero point is added after rounding. For 2.6 with scale 0.5 and zero point 10 this is
        // round(5.2) + 10 = 15. Halves go to the even neighbour in the default rounding mode, so
        // 2.5 becomes 2.
        double v = std::nearbyint(x.f()[k] / q.s(k)) + q.z(k);
        // NaN is turned into 0 before the clamp because clamp would let it through. Values past
        // the range of the output type stick to its ends.
        out.i()[k] = saturatingInt32(std::clamp(std::isnan(v) ? 0.0 : v, lo, hi));
    }
    c.setOutput(0, std::move(out));
}

// Undoes quantize up to its rounding and clamping: 15 with scale 0.5 and zero point 10 gives 0.5 *
// (15 - 10) = 2.5, where the input was 2.6.
void kDequantize(OpContext& c) {
    const Tensor& x = c.in("input");
    QuantParams q = quantParams(c, x);
    Tensor out = c.makeOutput(0, x.shape);
    for (std::int64_t k = 0; k < x.count(); ++k) out.f()[k] = q.s(k) * (static_cast<float>(x.at(k)) - q.z(k));
    c.setOutput(0, std::move(out));
}

}  // namespace

// Adds to the end of the table, so entries put there by other groups of ops stay in place.
void addMiscKernels(std::vector<KernelEntry>& t) {
    t.insert(t.end(), {
                          {"einsum", kEinsum},
                          {"gru", kGru},
                          {"upsample_nearest_neighbor", kUpsampleNearest},
                          {"upsample_bilinear", kUpsampleBilinear},
                          {"pixel_shuffle", kPixelShuffle},
                          {"pixel_unshuffle", kPixelUnshuffle},
                          {"argsort", kArgsort},
                          {"sliding_windows", kSlidingWindows},
                          {"non_zero", kNonZero},
                          {"quantize", kQuantize},
                          {"dequantize", kDequantize},
                      });
}

}  // namespace mlrt
