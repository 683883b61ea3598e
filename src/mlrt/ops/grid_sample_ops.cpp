// Sampling an image at arbitrary points: resample (points given per output
// pixel) and affine (points from a 2x3 transform of the output grid).
//
// Out-of-image points read a padded image: a constant, the border sample, a
// reflection about the edge samples' centres ("reflection": 8 9 10 | 9 8) or
// about the image edge ("symmetric": 8 9 10 | 10 9 8). Bilinear sampling
// blends the four neighbours of the padded image; nearest takes the closest
// one (ties go to the higher index).

#include <algorithm>
#include <cmath>

#include "mlrt/ops/kernels.h"

namespace mlrt {

namespace {

// Largest output extent accepted, so a hostile size cannot ask for terabytes.
constexpr std::int64_t kMaxGridExtent = std::int64_t(1) << 20;
// Sample positions are clamped here before rounding to an index: far outside
// any image, still exact in double and far from int64 overflow.
constexpr double kFarAway = 1099511627776.0;  // 2^40

enum class Padding { constant, border, reflection, symmetric };
enum class Coordinates { unnormalized, minusOneToOne, zeroToOne };

struct Sampler {
    bool bilinear = true;
    Padding padding = Padding::constant;
    float paddingValue = 0;
    Coordinates coordinates = Coordinates::unnormalized;
    bool alignCorners = false;
};

std::string requiredString(OpContext& c, std::string_view name) {
    if (!c.find(name)) c.fail("missing argument '" + std::string(name) + "'");
    return c.stringArg(name, "");
}

Sampler readSampler(OpContext& c, bool affineForm) {
    Sampler s;
    std::string mode = requiredString(c, "sampling_mode");
    if (mode == "bilinear")
        s.bilinear = true;
    else if (mode == "nearest" && !affineForm)
        s.bilinear = false;
    else
        c.fail("unsupported sampling_mode '" + mode + "'" + (affineForm ? " (bilinear)" : " (bilinear or nearest)"));

    std::string padding = requiredString(c, "padding_mode");
    if (padding == "constant")
        s.padding = Padding::constant;
    else if (padding == "border" && !affineForm)
        s.padding = Padding::border;
    else if (padding == "reflection" && !affineForm)
        s.padding = Padding::reflection;
    else if (padding == "symmetric" && !affineForm)
        s.padding = Padding::symmetric;
    else
        c.fail("unsupported padding_mode '" + padding + "'" +
               (affineForm ? " (constant)" : " (constant, border, reflection or symmetric)"));
    if (!c.find("padding_value")) c.fail("missing argument 'padding_value'");
    s.paddingValue = static_cast<float>(c.floatArg("padding_value", 0));

    std::string coordinates = requiredString(c, "coordinates_mode");
    if (coordinates == "normalized_minus_one_to_one")
        s.coordinates = Coordinates::minusOneToOne;
    else if (coordinates == "unnormalized" && !affineForm)
        s.coordinates = Coordinates::unnormalized;
    else if (coordinates == "normalized_zero_to_one" && !affineForm)
        s.coordinates = Coordinates::zeroToOne;
    else
        c.fail("unsupported coordinates_mode '" + coordinates + "'" +
               (affineForm ? " (normalized_minus_one_to_one)"
                           : " (unnormalized, normalized_minus_one_to_one or normalized_zero_to_one)"));
    if (!c.find("align_corners")) c.fail("missing argument 'align_corners'");
    s.alignCorners = c.boolArg("align_corners", false);
    return s;
}

// Position along an axis of `size` samples, in sample units (0 is the first
// sample's centre). With align_corners the normalised extremes are the
// centres of the end samples, otherwise the outer edges of the end samples.
double toPixel(const Sampler& s, double v, std::int64_t size) {
    double n = static_cast<double>(size);
    switch (s.coordinates) {
        case Coordinates::unnormalized: return v;
        case Coordinates::minusOneToOne: return s.alignCorners ? (v + 1) / 2 * (n - 1) : ((v + 1) * n - 1) / 2;
        case Coordinates::zeroToOne: return s.alignCorners ? v * (n - 1) : v * n - 0.5;
    }
    return v;
}

// Index into the padded image: an index inside [0, n), or -1 for a
// constant-padded point outside.
std::int64_t paddedIndex(Padding padding, std::int64_t k, std::int64_t n) {
    if (k >= 0 && k < n) return k;
    switch (padding) {
        case Padding::constant: return -1;
        case Padding::border: return std::clamp<std::int64_t>(k, 0, n - 1);
        case Padding::reflection: {
            if (n == 1) return 0;
            std::int64_t period = 2 * (n - 1);
            std::int64_t m = ((k % period) + period) % period;
            return m < n ? m : period - m;
        }
        case Padding::symmetric: {
            std::int64_t period = 2 * n;
            std::int64_t m = ((k % period) + period) % period;
            return m < n ? m : period - 1 - m;
        }
    }
    return -1;
}

// One channel plane [H, W] sampled at pixel position (px, py).
float sample(const Sampler& s, const float* plane, std::int64_t H, std::int64_t W, double px, double py) {
    if (std::isnan(px) || std::isnan(py)) return s.padding == Padding::constant ? s.paddingValue : NAN;
    if (std::isinf(px) || std::isinf(py)) {
        if (s.padding == Padding::constant) return s.paddingValue;
        if (s.padding != Padding::border) return NAN;  // no reflection of an infinite position
    }
    px = std::clamp(px, -kFarAway, kFarAway);
    py = std::clamp(py, -kFarAway, kFarAway);
    auto at = [&](std::int64_t y, std::int64_t x) {
        std::int64_t yi = paddedIndex(s.padding, y, H), xi = paddedIndex(s.padding, x, W);
        return yi < 0 || xi < 0 ? s.paddingValue : plane[yi * W + xi];
    };
    if (!s.bilinear)
        return at(static_cast<std::int64_t>(std::floor(py + 0.5)), static_cast<std::int64_t>(std::floor(px + 0.5)));
    double fx0 = std::floor(px), fy0 = std::floor(py);
    auto x0 = static_cast<std::int64_t>(fx0), y0 = static_cast<std::int64_t>(fy0);
    float fx = static_cast<float>(px - fx0), fy = static_cast<float>(py - fy0);
    float top = at(y0, x0) + fx * (at(y0, x0 + 1) - at(y0, x0));
    float bottom = at(y0 + 1, x0) + fx * (at(y0 + 1, x0 + 1) - at(y0 + 1, x0));
    return top + fy * (bottom - top);
}

struct Image {
    Tensor x;
    std::int64_t B = 0, C = 0, H = 0, W = 0;
};

Image readImage(OpContext& c) {
    Image im;
    const Tensor& x = c.in("x");
    if (x.rank() != 4) c.fail("x must have rank 4 [B, C, H, W], got " + shapeText(x.shape));
    im.x = x.floatStorage() ? x : convertTensor(x, DType::F32);
    im.B = x.shape[0];
    im.C = x.shape[1];
    im.H = x.shape[2];
    im.W = x.shape[3];
    return im;
}

// Samples every channel of image b at the pixel positions `points`
// ([H2·W2] pairs of x, y) into out[b].
void sampleGrid(OpContext& c, const Sampler& s, const Image& im, std::int64_t b, const std::vector<double>& points,
                std::int64_t outPixels, float* out) {
    if (im.H == 0 || im.W == 0) {
        // Nothing to read: every point is outside the empty image.
        for (std::int64_t k = 0; k < im.C * outPixels; ++k)
            out[b * im.C * outPixels + k] = s.padding == Padding::constant ? s.paddingValue : NAN;
        return;
    }
    parallelRanges(c.pool(), im.C, static_cast<double>(outPixels) * cost::arithmetic * 8,
                   [&](std::int64_t c0, std::int64_t c1) {
                       for (std::int64_t ch = c0; ch < c1; ++ch) {
                           const float* plane = im.x.f() + (b * im.C + ch) * im.H * im.W;
                           float* dst = out + (b * im.C + ch) * outPixels;
                           for (std::int64_t p = 0; p < outPixels; ++p)
                               dst[p] = sample(s, plane, im.H, im.W, points[static_cast<std::size_t>(2 * p)],
                                               points[static_cast<std::size_t>(2 * p + 1)]);
                       }
                   });
}

// resample: coordinates [B, H2, W2, 2] hold (x, y) for every output pixel.
void kResample(OpContext& c) {
    Sampler s = readSampler(c, false);
    Image im = readImage(c);
    const Tensor& coords = c.in("coordinates");
    if (coords.rank() != 4 || coords.shape[3] != 2)
        c.fail("coordinates must have shape [B, H, W, 2], got " + shapeText(coords.shape));
    if (coords.shape[0] != im.B)
        c.fail("coordinates hold " + std::to_string(coords.shape[0]) + " batches but x holds " + std::to_string(im.B));
    std::int64_t H2 = coords.shape[1], W2 = coords.shape[2];
    c.checkScratch({im.B, im.C, H2, W2});
    Tensor out = Tensor::make(DType::F32, {im.B, im.C, H2, W2});
    std::vector<double> points(static_cast<std::size_t>(2 * H2 * W2));
    for (std::int64_t b = 0; b < im.B; ++b) {
        for (std::int64_t p = 0; p < H2 * W2; ++p) {
            std::int64_t base = (b * H2 * W2 + p) * 2;
            points[static_cast<std::size_t>(2 * p)] = toPixel(s, coords.at(base), im.W);
            points[static_cast<std::size_t>(2 * p + 1)] = toPixel(s, coords.at(base + 1), im.H);
        }
        sampleGrid(c, s, im, b, points, H2 * W2, out.f());
    }
    out.dtype = c.outputDType(0);
    c.setOutput(0, std::move(out));
}

// Normalised position of output sample i of n along an axis: the grid spans
// [-1, 1] between end-sample centres (align_corners) or edges.
double gridPosition(std::int64_t i, std::int64_t n, bool alignCorners) {
    if (n <= 1) return 0;
    double fi = static_cast<double>(i), fn = static_cast<double>(n);
    return alignCorners ? -1 + 2 * fi / (fn - 1) : (2 * fi + 1) / fn - 1;
}

// affine: output pixel (x, y) on the normalised grid reads the input at
// x' = a0·x + a1·y + a2, y' = b0·x + b1·y + b2 (also normalised).
void kAffine(OpContext& c) {
    Sampler s = readSampler(c, true);
    Image im = readImage(c);
    const Tensor& m = c.in("transform_matrix");
    if (m.rank() != 2 || m.shape[1] != 6)
        c.fail("transform_matrix must have shape [B or 1, 6], got " + shapeText(m.shape));
    if (m.shape[0] != im.B && m.shape[0] != 1)
        c.fail("transform_matrix holds " + std::to_string(m.shape[0]) + " transforms for " + std::to_string(im.B) +
               " batches");
    std::int64_t H2 = c.intArg("output_height", -1), W2 = c.intArg("output_width", -1);
    if (H2 < 1 || W2 < 1 || H2 > kMaxGridExtent || W2 > kMaxGridExtent)
        c.fail("output_height and output_width must lie in 1.." + std::to_string(kMaxGridExtent));
    c.checkScratch({im.B, im.C, H2, W2});
    Tensor out = Tensor::make(DType::F32, {im.B, im.C, H2, W2});
    std::vector<double> points(static_cast<std::size_t>(2 * H2 * W2));
    for (std::int64_t b = 0; b < im.B; ++b) {
        std::int64_t row = m.shape[0] == 1 ? 0 : b;
        double a[6];
        for (int k = 0; k < 6; ++k) a[k] = m.at(row * 6 + k);
        for (std::int64_t i = 0; i < H2; ++i) {
            double y = gridPosition(i, H2, s.alignCorners);
            for (std::int64_t j = 0; j < W2; ++j) {
                double x = gridPosition(j, W2, s.alignCorners);
                auto p = static_cast<std::size_t>(2 * (i * W2 + j));
                points[p] = toPixel(s, a[0] * x + a[1] * y + a[2], im.W);
                points[p + 1] = toPixel(s, a[3] * x + a[4] * y + a[5], im.H);
            }
        }
        sampleGrid(c, s, im, b, points, H2 * W2, out.f());
    }
    out.dtype = c.outputDType(0);
    c.setOutput(0, std::move(out));
}

}  // namespace

void addGridSampleKernels(std::vector<KernelEntry>& t) {
    t.insert(t.end(), {
                          {"resample", kResample},
                          {"affine", kAffine},
                      });
}

}  // namespace mlrt
