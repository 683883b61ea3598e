// avg_pool, max_pool and l2_pool over 1 or 2 spatial dimensions.

#include <cmath>
#include <limits>

#include "mlrt/ops/kernels.h"

namespace mlrt {

namespace {

enum class Pool { Avg, Max, L2 };

// Handles 1-D and 2-D input with one loop nest by treating 1-D input as an image of height 1. P is
// fixed at compile time, so each instantiation differs only in its start value, accumulation step
// and final scaling.
template <Pool P>
void pool(OpContext& c) {
    const Tensor& x0 = c.in("x");
    Tensor x = x0.floatStorage() ? x0 : convertTensor(x0, DType::F32);
    if (x.rank() != 3 && x.rank() != 4) c.fail("only 1-D and 2-D pooling is supported");
    std::size_t sp = x.rank() - 2;
    auto k = c.intsArg("kernel_sizes");
    if (!k || k->size() != sp) c.fail("kernel_sizes needs one entry per spatial dimension");
    auto s = c.intsArg("strides").value_or(std::vector<std::int64_t>(sp, 1));
    auto pad = c.intsArg("pad").value_or(std::vector<std::int64_t>(2 * sp, 0));
    if (s.size() != sp || pad.size() != 2 * sp) c.fail("strides and pad must match the spatial dimensions");
    std::string type = c.stringArg("pad_type", "valid");
    bool ceilMode = c.boolArg("ceil_mode", false);
    bool excludePad = c.boolArg("exclude_padding_from_average", false);
    std::int64_t N = x.shape[0], C = x.shape[1];
    std::int64_t in[2] = {sp == 2 ? x.shape[2] : 1, x.shape.back()};
    std::int64_t ks[2] = {sp == 2 ? (*k)[0] : 1, k->back()};
    std::int64_t st[2] = {sp == 2 ? s[0] : 1, s.back()};
    std::int64_t before[2] = {0, 0}, after[2] = {0, 0}, out[2];
    for (int d = 0; d < 2; ++d) {
        if (ks[d] < 1 || st[d] < 1) c.fail("kernel sizes and strides must be >= 1");
        std::size_t pd = sp == 2 ? static_cast<std::size_t>(d) : 0;
        if (sp == 1 && d == 0) {
            out[0] = 1;
            continue;
        }
        if (type == "custom") {
            before[d] = pad[2 * pd];
            after[d] = pad[2 * pd + 1];
        } else if (type == "same" || type == "same_lower") {
            // The output length is ceil(in / stride), and the padding is whatever that needs.
            // Input 6, stride 2, kernel 3 gives o = 3 and total = 4 + 3 - 6 = 1; "same" puts the
            // odd element after the data, "same_lower" before it.
            std::int64_t o = (in[d] + st[d] - 1) / st[d];
            std::int64_t total = std::max<std::int64_t>(0, (o - 1) * st[d] + ks[d] - in[d]);
            std::int64_t small = total / 2;
            before[d] = type == "same" ? small : total - small;
            after[d] = total - before[d];
        } else if (type != "valid") {
            c.fail("unknown pad_type '" + type + "'");
        }
        std::int64_t span = in[d] + before[d] + after[d] - ks[d];
        // Must precede the division, which truncates towards zero: span -1 with stride 2 would
        // otherwise still give one output.
        if (span < 0) c.fail("kernel larger than the padded input");
        out[d] = ceilMode ? (span + st[d] - 1) / st[d] + 1 : span / st[d] + 1;
        // Drops a last window that would start beyond the data, in the trailing padding or past
        // it. Input 4, kernel 1, stride 2 without padding rounds up to 3 outputs, but the third
        // would start at 4, so 2 remain.
        if (ceilMode && (out[d] - 1) * st[d] >= in[d] + before[d]) --out[d];
    }
    Shape shape = sp == 2 ? Shape{N, C, out[0], out[1]} : Shape{N, C, out[1]};
    Tensor y = c.makeOutput(0, shape);
    for (std::int64_t nc = 0; nc < N * C; ++nc) {
        const float* p = x.f() + nc * in[0] * in[1];
        float* q = y.f() + nc * out[0] * out[1];
        for (std::int64_t oh = 0; oh < out[0]; ++oh)
            for (std::int64_t ow = 0; ow < out[1]; ++ow) {
                double acc = P == Pool::Max ? -std::numeric_limits<double>::infinity() : 0.0;
                std::int64_t counted = 0, window = 0;
                for (std::int64_t kh = 0; kh < ks[0]; ++kh)
                    for (std::int64_t kw = 0; kw < ks[1]; ++kw) {
                        std::int64_t ih = oh * st[0] + kh - before[0], iw = ow * st[1] + kw - before[1];
                        // Padding counts towards the average's divisor, but the overhang ceil_mode
                        // adds past the trailing padding does not.
                        bool inPadded = ih < in[0] + after[0] && iw < in[1] + after[1];
                        if (inPadded) ++window;
                        if (ih < 0 || ih >= in[0] || iw < 0 || iw >= in[1]) continue;
                        double v = p[ih * in[1] + iw];
                        ++counted;
                        if (P == Pool::Max)
                            acc = std::max(acc, v);
                        else if (P == Pool::L2)
                            acc += v * v;
                        else
                            acc += v;
                    }
                // A 2 × 2 window with one real element, 8, and three padded ones averages to 2, or
                // to 8 when padding is excluded. The floor of 1 avoids 0 / 0 when a window holds
                // no real element.
                if (P == Pool::Avg)
                    acc /= static_cast<double>(std::max<std::int64_t>(1, excludePad ? counted : window));
                if (P == Pool::L2) acc = std::sqrt(acc);
                q[oh * out[1] + ow] = static_cast<float>(acc);
            }
    }
    c.setOutput(0, std::move(y));
}

}  // namespace

void addPoolKernels(std::vector<KernelEntry>& t) {
    t.insert(t.end(), {{"avg_pool", pool<Pool::Avg>}, {"max_pool", pool<Pool::Max>}, {"l2_pool", pool<Pool::L2>}});
}

}  // namespace mlrt
