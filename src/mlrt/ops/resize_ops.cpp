// Resampling of the last two dimensions to an explicit target size:
// resize_bilinear (with its five ways of placing sample points) and
// resize_nearest_neighbor.

#include <algorithm>
#include <cmath>

#include "mlrt/ops/kernels.h"

namespace mlrt {

namespace {

// Largest target extent accepted, so a hostile size cannot ask for terabytes.
constexpr std::int64_t kMaxTarget = std::int64_t(1) << 20;

struct Plane {
    Tensor x;
    std::int64_t H = 0, W = 0, H2 = 0, W2 = 0, planes = 0;
    Tensor out;
};

Plane targetPlane(OpContext& c) {
    Plane p;
    const Tensor& in = c.in("x");
    p.x = in.floatStorage() ? in : convertTensor(in, DType::F32);
    std::size_t r = p.x.rank();
    if (r < 2) c.fail("needs rank >= 2");
    p.H = p.x.shape[r - 2];
    p.W = p.x.shape[r - 1];
    p.H2 = c.intArg("target_size_height", 1);
    p.W2 = c.intArg("target_size_width", 1);
    if (p.H2 < 1 || p.W2 < 1 || p.H2 > kMaxTarget || p.W2 > kMaxTarget) c.fail("invalid target size");
    if (p.H == 0 || p.W == 0) c.fail("cannot resample an empty plane");
    Shape shape = p.x.shape;
    shape[r - 2] = p.H2;
    shape[r - 1] = p.W2;
    c.checkScratch({elementCount(Shape(shape.begin(), shape.end() - 2)), p.H2, p.W2});
    p.out = c.makeOutput(0, shape);
    p.planes = p.x.count() / (p.H * p.W);
    return p;
}

enum class Sampling { strictAlignCorners, alignCorners, standard, offsetCorners, unalignCorners };

Sampling samplingMode(OpContext& c) {
    std::string m = c.stringArg("sampling_mode", "DEFAULT");
    if (m == "STRICT_ALIGN_CORNERS") return Sampling::strictAlignCorners;
    if (m == "ALIGN_CORNERS") return Sampling::alignCorners;
    if (m == "DEFAULT") return Sampling::standard;
    if (m == "OFFSET_CORNERS") return Sampling::offsetCorners;
    if (m == "UNALIGN_CORNERS") return Sampling::unalignCorners;
    c.fail("unknown sampling_mode '" + m + "'");
}

// Source coordinate of output position i along an axis of `in` -> `out` samples.
double sourceCoordinate(Sampling mode, std::int64_t i, std::int64_t in, std::int64_t out) {
    double s = 0;
    double fin = static_cast<double>(in), fout = static_cast<double>(out), fi = static_cast<double>(i);
    switch (mode) {
        case Sampling::strictAlignCorners: s = out > 1 ? fi * (fin - 1) / (fout - 1) : 0.0; break;
        case Sampling::alignCorners: s = out > 1 ? fi * (fin - 1) / (fout - 1) : (fin - 1) / 2; break;
        case Sampling::standard: s = out > 1 ? fi * (fin - fin / fout) / (fout - 1) : 0.0; break;
        case Sampling::offsetCorners: {
            double delta = std::max(1.0, fin - 1) / fout;
            s = delta / 2 + fi * delta;
            break;
        }
        case Sampling::unalignCorners: s = (fi + 0.5) * fin / fout - 0.5; break;
    }
    return std::clamp(s, 0.0, fin - 1);
}

struct Tap {
    std::int64_t lo, hi;
    float frac;
};

std::vector<Tap> taps(Sampling mode, std::int64_t in, std::int64_t out) {
    std::vector<Tap> t(static_cast<std::size_t>(out));
    for (std::int64_t i = 0; i < out; ++i) {
        double s = sourceCoordinate(mode, i, in, out);
        std::int64_t lo = static_cast<std::int64_t>(std::floor(s));
        t[static_cast<std::size_t>(i)] = {lo, std::min(lo + 1, in - 1), static_cast<float>(s - double(lo))};
    }
    return t;
}

void kResizeBilinear(OpContext& c) {
    Plane p = targetPlane(c);
    Sampling mode = samplingMode(c);
    auto rows = taps(mode, p.H, p.H2), cols = taps(mode, p.W, p.W2);
    for (std::int64_t n = 0; n < p.planes; ++n) {
        const float* ip = p.x.f() + n * p.H * p.W;
        float* op = p.out.f() + n * p.H2 * p.W2;
        for (std::int64_t i = 0; i < p.H2; ++i) {
            const Tap& r = rows[static_cast<std::size_t>(i)];
            for (std::int64_t j = 0; j < p.W2; ++j) {
                const Tap& q = cols[static_cast<std::size_t>(j)];
                float top = ip[r.lo * p.W + q.lo] + q.frac * (ip[r.lo * p.W + q.hi] - ip[r.lo * p.W + q.lo]);
                float bottom = ip[r.hi * p.W + q.lo] + q.frac * (ip[r.hi * p.W + q.hi] - ip[r.hi * p.W + q.lo]);
                op[i * p.W2 + j] = top + r.frac * (bottom - top);
            }
        }
    }
    c.setOutput(0, std::move(p.out));
}

// Nearest source sample: floor(i · in / out), kept inside the input.
void kResizeNearestNeighbor(OpContext& c) {
    Plane p = targetPlane(c);
    auto nearest = [](std::int64_t i, std::int64_t in, std::int64_t out) { return std::min(i * in / out, in - 1); };
    for (std::int64_t n = 0; n < p.planes; ++n) {
        const float* ip = p.x.f() + n * p.H * p.W;
        float* op = p.out.f() + n * p.H2 * p.W2;
        for (std::int64_t i = 0; i < p.H2; ++i) {
            std::int64_t si = nearest(i, p.H, p.H2);
            for (std::int64_t j = 0; j < p.W2; ++j) op[i * p.W2 + j] = ip[si * p.W + nearest(j, p.W, p.W2)];
        }
    }
    c.setOutput(0, std::move(p.out));
}

}  // namespace

void addResizeKernels(std::vector<KernelEntry>& t) {
    t.insert(t.end(), {
                          {"resize_bilinear", kResizeBilinear},
                          {"resize_nearest_neighbor", kResizeNearestNeighbor},
                      });
}

}  // namespace mlrt
