// Resampling to an explicit target size: resize_bilinear (with its five ways
// of placing sample points) and resize_nearest_neighbor over the last two
// dimensions, and resize over any number of trailing dimensions, its sizes
// read from a tensor at run time.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "mlrt/ops/kernels.h"

namespace mlrt {

namespace {

// Largest target extent accepted, so a hostile size cannot ask for terabytes.
constexpr std::int64_t kMaxResizeTarget = std::int64_t(1) << 20;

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
    if (p.H2 < 1 || p.W2 < 1 || p.H2 > kMaxResizeTarget || p.W2 > kMaxResizeTarget) c.fail("invalid target size");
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

// Sample positions of one axis for `resize`: linear blends two neighbours,
// nearest takes one (lo == hi, frac 0).
std::vector<Tap> axisTaps(Sampling mode, bool nearest, std::int64_t in, std::int64_t out) {
    std::vector<Tap> t = taps(mode, in, out);
    if (!nearest) return t;
    for (std::size_t i = 0; i < t.size(); ++i) {
        // DEFAULT places output sample i at i·in/out, the left edge of its
        // source cell, so the cell holding it is floor(position). The other
        // modes place points relative to sample centres, so the closest
        // centre wins (ties go up).
        double s = sourceCoordinate(mode, static_cast<std::int64_t>(i), in, out);
        std::int64_t k = static_cast<std::int64_t>(mode == Sampling::standard ? std::floor(s) : std::floor(s + 0.5));
        k = std::clamp<std::int64_t>(k, 0, in - 1);
        t[i] = {k, k, 0.0f};
    }
    return t;
}

// Resamples one axis of a row-major block [outer, in, inner] into
// [outer, out, inner]. Integers blend in double and round to nearest even.
template <typename T>
void resampleAxis(const T* src, T* dst, std::int64_t outer, std::int64_t in, std::int64_t inner,
                  const std::vector<Tap>& taps) {
    std::int64_t out = static_cast<std::int64_t>(taps.size());
    for (std::int64_t o = 0; o < outer; ++o) {
        const T* s = src + o * in * inner;
        T* d = dst + o * out * inner;
        for (std::int64_t i = 0; i < out; ++i) {
            const Tap& tap = taps[static_cast<std::size_t>(i)];
            const T* lo = s + tap.lo * inner;
            const T* hi = s + tap.hi * inner;
            T* row = d + i * inner;
            if constexpr (std::is_same_v<T, float>) {
                for (std::int64_t k = 0; k < inner; ++k) row[k] = lo[k] + tap.frac * (hi[k] - lo[k]);
            } else {
                for (std::int64_t k = 0; k < inner; ++k) {
                    double v = double(lo[k]) + double(tap.frac) * (double(hi[k]) - double(lo[k]));
                    row[k] = static_cast<T>(std::nearbyint(v));
                }
            }
        }
    }
}

// resize: the last `resized_dims` dimensions of x take their sizes from the
// last entries of `shape` (0 keeps the input's size); the others stay.
void kResize(OpContext& c) {
    const Tensor& in = c.in("x");
    const Tensor& shapeArg = c.in("shape");
    if (in.isString()) c.fail("x must be numeric");
    std::int64_t rank = static_cast<std::int64_t>(in.rank());
    std::int64_t resized = c.intArg("resized_dims", -1);
    if (resized < 0) c.fail("resized_dims must be given and non-negative");
    if (shapeArg.rank() != 1) c.fail("shape must be a 1-D tensor");
    std::vector<std::int64_t> sizes = shapeArg.toInts();
    if (resized > static_cast<std::int64_t>(sizes.size()))
        c.fail("resized_dims (" + std::to_string(resized) + ") exceeds the length of shape (" +
               std::to_string(sizes.size()) + ")");
    if (resized > rank)
        c.fail("resized_dims (" + std::to_string(resized) + ") exceeds the rank of x (" + std::to_string(rank) + ")");
    std::string interpolation = c.stringArg("interpolation_mode", "LINEAR");
    if (interpolation != "LINEAR" && interpolation != "NEAREST_NEIGHBOR")
        c.fail("unknown interpolation_mode '" + interpolation + "' (LINEAR or NEAREST_NEIGHBOR)");
    bool nearest = interpolation == "NEAREST_NEIGHBOR";
    Sampling mode = samplingMode(c);

    Shape target = in.shape;
    for (std::int64_t d = 1; d <= resized; ++d) {
        std::int64_t want = sizes[sizes.size() - static_cast<std::size_t>(d)];
        std::int64_t axis = rank - d;
        if (want < 0 || want > kMaxResizeTarget)
            c.fail("target size " + std::to_string(want) + " of dimension " + std::to_string(axis) +
                   " is out of range");
        if (want == 0) continue;
        if (in.shape[static_cast<std::size_t>(axis)] == 0) c.fail("cannot resample an empty dimension");
        target[static_cast<std::size_t>(axis)] = want;
    }
    {
        std::int64_t n = 1;
        for (auto v : target)
            if (__builtin_mul_overflow(n, v, &n) || n > tensorElementLimit())
                c.fail("result exceeds the runtime's limit");
    }

    // One axis at a time (linear interpolation is separable), last axis first.
    bool isFloatData = in.floatStorage();
    Tensor current = in;
    for (std::int64_t axis = rank - 1; axis >= rank - resized; --axis) {
        auto a = static_cast<std::size_t>(axis);
        std::int64_t from = current.shape[a], to = target[a];
        // Every mode but OFFSET_CORNERS maps an axis onto itself unchanged.
        if (from == to && mode != Sampling::offsetCorners) continue;
        std::int64_t outer = 1, inner = 1;
        for (std::size_t k = 0; k < a; ++k) outer *= current.shape[k];
        for (std::size_t k = a + 1; k < current.shape.size(); ++k) inner *= current.shape[k];
        Shape next = current.shape;
        next[a] = to;
        // Growing a later axis before shrinking an earlier one can make a
        // step larger than the result.
        std::int64_t stepCount = 1;
        for (auto v : next)
            if (__builtin_mul_overflow(stepCount, v, &stepCount) || stepCount > tensorElementLimit())
                c.fail("intermediate buffer exceeds the runtime's limit");
        Tensor step = Tensor::make(isFloatData ? DType::F32 : DType::I32, next);
        auto t = axisTaps(mode, nearest, from, to);
        if (isFloatData)
            resampleAxis(current.f(), step.f(), outer, from, inner, t);
        else
            resampleAxis(current.i(), step.i(), outer, from, inner, t);
        current = std::move(step);
    }
    if (current.storage == in.storage) {
        // Nothing resampled: still a result of its own, never the input's storage.
        Tensor copy = Tensor::make(in.dtype, in.shape);
        if (in.count() > 0) std::memcpy(copy.storage.get(), in.storage.get(), static_cast<std::size_t>(in.count()) * 4);
        current = std::move(copy);
    }
    current.dtype = isFloatData ? c.outputDType(0) : current.dtype;
    if (isFloatData != isFloat(c.outputDType(0))) current = convertTensor(current, c.outputDType(0));
    c.setOutput(0, std::move(current));
}

}  // namespace

void addResizeKernels(std::vector<KernelEntry>& t) {
    t.insert(t.end(), {
                          {"resize_bilinear", kResizeBilinear},
                          {"resize_nearest_neighbor", kResizeNearestNeighbor},
                          {"resize", kResize},
                      });
}

}  // namespace mlrt
