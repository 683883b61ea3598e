// Region ops of detection models: crop_resize (bilinear crops of boxes out of
// an image batch) and non_maximum_suppression (greedy selection of the best
// boxes that do not overlap much).

#include <algorithm>
#include <cmath>
#include <numeric>

#include "mlrt/ops/kernels.h"

namespace mlrt {

namespace {

// Largest crop extent and box count accepted, so that hostile arguments
// fail clearly instead of asking for huge buffers.
constexpr std::int64_t kMaxCropTarget = std::int64_t(1) << 16;
constexpr std::int64_t kMaxBoxes = std::int64_t(1) << 20;

enum class BoxMode { cornersHeightFirst, cornersWidthFirst, centerSizeHeightFirst, centerSizeWidthFirst };

BoxMode boxMode(OpContext& c) {
    std::string m = c.stringArg("box_coordinate_mode", "CORNERS_HEIGHT_FIRST");
    if (m == "CORNERS_HEIGHT_FIRST") return BoxMode::cornersHeightFirst;
    if (m == "CORNERS_WIDTH_FIRST") return BoxMode::cornersWidthFirst;
    if (m == "CENTER_SIZE_HEIGHT_FIRST") return BoxMode::centerSizeHeightFirst;
    if (m == "CENTER_SIZE_WIDTH_FIRST") return BoxMode::centerSizeWidthFirst;
    c.fail("unknown box_coordinate_mode '" + m + "'");
}

// First sample position and step along one axis of a box that spans
// [start, end] in pixel coordinates, for `out` samples. The box is read as
// covering (end − start + 1) pixels, so ALIGN_CORNERS samples exactly from
// start to end, and the other modes place samples as resize_bilinear does
// within that span.
void samplePositions(OpContext& c, const std::string& mode, double start, double end, std::int64_t out, double& first,
                     double& step) {
    double span = end - start, n = static_cast<double>(out);
    if (mode == "STRICT_ALIGN_CORNERS" || mode == "ALIGN_CORNERS") {
        step = out > 1 ? span / (n - 1) : 0.0;
        first = out > 1 || mode == "STRICT_ALIGN_CORNERS" ? start : start + span / 2;
    } else if (mode == "DEFAULT") {
        step = (span + 1) / n;
        first = start;
    } else if (mode == "OFFSET_CORNERS") {
        step = std::max(1.0, span) / n;
        first = start + step / 2;
    } else if (mode == "UNALIGN_CORNERS") {
        step = (span + 1) / n;
        first = start + step / 2 - 0.5;
    } else {
        c.fail("unknown sampling_mode '" + mode + "'");
    }
}

// Bilinear sample of one plane at (y, x); outside the plane gives `pad`.
float sampleAt(const float* plane, std::int64_t H, std::int64_t W, double y, double x, float pad) {
    if (!(y >= 0 && y <= double(H - 1) && x >= 0 && x <= double(W - 1))) return pad;  // also NaN
    auto y0 = static_cast<std::int64_t>(std::floor(y)), x0 = static_cast<std::int64_t>(std::floor(x));
    std::int64_t y1 = std::min(y0 + 1, H - 1), x1 = std::min(x0 + 1, W - 1);
    auto fy = static_cast<float>(y - double(y0)), fx = static_cast<float>(x - double(x0));
    float top = plane[y0 * W + x0] + fx * (plane[y0 * W + x1] - plane[y0 * W + x0]);
    float bottom = plane[y1 * W + x0] + fx * (plane[y1 * W + x1] - plane[y1 * W + x0]);
    return top + fy * (bottom - top);
}

// roi is [N, 1, K, 1, 1] or [N, K]; K = 5 puts the batch index first and
// crops only that image, K = 4 crops every image. The result is
// [N, B or 1, C, th, tw], or [N, C, th, tw] when declared with rank 4.
void kCropResize(OpContext& c) {
    const Tensor& xin = c.in("x");
    const Tensor& roi = c.in("roi");
    if (xin.rank() != 4) c.fail("needs a [B, C, H, W] input, not " + shapeText(xin.shape));
    Tensor x = xin.floatStorage() ? xin : convertTensor(xin, DType::F32);
    std::int64_t B = x.shape[0], C = x.shape[1], H = x.shape[2], W = x.shape[3];
    std::int64_t N = 0, K = 0;
    if (roi.rank() == 5 && roi.shape[1] == 1 && roi.shape[3] == 1 && roi.shape[4] == 1) {
        N = roi.shape[0], K = roi.shape[2];
    } else if (roi.rank() == 2) {
        N = roi.shape[0], K = roi.shape[1];
    } else {
        c.fail("roi must be [N, 1, 4 or 5, 1, 1] or [N, 4 or 5], not " + shapeText(roi.shape));
    }
    if (K != 4 && K != 5) c.fail("roi boxes must have 4 or 5 values, not " + std::to_string(K));
    if (N > kMaxBoxes) c.fail("more than 2^20 boxes");
    std::int64_t th = c.intArg("target_height", 1), tw = c.intArg("target_width", 1);
    if (th < 1 || tw < 1 || th > kMaxCropTarget || tw > kMaxCropTarget)
        c.fail("target sizes must be between 1 and 65536");
    if (H == 0 || W == 0) c.fail("cannot crop an empty image");
    bool normalized = c.boolArg("normalized_coordinates", false);
    double spatialScale = c.floatArg("spatial_scale", 1.0);
    auto pad = static_cast<float>(c.floatArg("pad_value", 0.0));
    BoxMode mode = boxMode(c);
    std::string sampling = c.stringArg("sampling_mode", "DEFAULT");
    std::int64_t images = K == 5 ? 1 : B;
    bool flat = c.outputType(0).rank() == 4;
    if (flat && images != 1) c.fail("a rank 4 result needs boxes with a batch index or a batch of one");
    Shape shape = flat ? Shape{N, C, th, tw} : Shape{N, images, C, th, tw};
    c.checkScratch({N, images, C, th, tw});
    Tensor out = c.makeOutput(0, shape);
    std::vector<float> rs;
    const float* r = floatData(roi, rs);
    const float* px = x.f();
    float* o = out.f();
    for (std::int64_t n = 0; n < N; ++n) {
        const float* box = r + n * K;
        std::int64_t first = 0;
        if (K == 5) {
            double bi = box[0];
            if (!(bi >= 0 && bi < double(B)) || bi != std::floor(bi))
                c.fail("box " + std::to_string(n) + " names batch item " + std::to_string(bi) + " of " +
                       std::to_string(B));
            first = static_cast<std::int64_t>(bi);
            ++box;
        }
        double y1, x1, y2, x2;
        switch (mode) {
            case BoxMode::cornersHeightFirst: y1 = box[0], x1 = box[1], y2 = box[2], x2 = box[3]; break;
            case BoxMode::cornersWidthFirst: x1 = box[0], y1 = box[1], x2 = box[2], y2 = box[3]; break;
            case BoxMode::centerSizeHeightFirst:
                y1 = box[0] - box[2] / 2.0, x1 = box[1] - box[3] / 2.0;
                y2 = box[0] + box[2] / 2.0, x2 = box[1] + box[3] / 2.0;
                break;
            case BoxMode::centerSizeWidthFirst:
                x1 = box[0] - box[2] / 2.0, y1 = box[1] - box[3] / 2.0;
                x2 = box[0] + box[2] / 2.0, y2 = box[1] + box[3] / 2.0;
                break;
        }
        // Normalised corners run from 0 to 1 across the image's pixel centres.
        double sy = (normalized ? double(H - 1) : 1.0) * spatialScale;
        double sx = (normalized ? double(W - 1) : 1.0) * spatialScale;
        double y0, dy, x0, dx;
        samplePositions(c, sampling, y1 * sy, y2 * sy, th, y0, dy);
        samplePositions(c, sampling, x1 * sx, x2 * sx, tw, x0, dx);
        for (std::int64_t m = 0; m < images; ++m)
            for (std::int64_t ch = 0; ch < C; ++ch) {
                const float* plane = px + ((first + m) * C + ch) * H * W;
                float* dst = o + ((n * images + m) * C + ch) * th * tw;
                for (std::int64_t i = 0; i < th; ++i)
                    for (std::int64_t j = 0; j < tw; ++j)
                        dst[i * tw + j] = sampleAt(plane, H, W, y0 + double(i) * dy, x0 + double(j) * dx, pad);
            }
    }
    c.setOutput(0, std::move(out));
}

// Boxes are [x_center, y_center, width, height].
double intersectionOverUnion(const float* a, const float* b) {
    auto overlap = [](double ca, double sa, double cb, double sb) {
        double lo = std::max(ca - sa / 2, cb - sb / 2), hi = std::min(ca + sa / 2, cb + sb / 2);
        return std::max(0.0, hi - lo);
    };
    double inter = overlap(a[0], a[2], b[0], b[2]) * overlap(a[1], a[3], b[1], b[3]);
    double uni = std::abs(double(a[2]) * a[3]) + std::abs(double(b[2]) * b[3]) - inter;
    return uni > 0 ? inter / uni : 0.0;
}

// boxes [B, N, 4], scores [B, N, K] -> kept boxes [B, M, 4], their class
// scores [B, M, K], their indices [B, M] (−1 past the last kept box) and the
// count kept per batch item [B], with M = max_boxes. A box ranks by its best
// class score; it is dropped when that score is not above score_threshold or
// when it overlaps a better kept box by more than iou_threshold (only boxes
// of the same best class, with per_class_suppression).
void kNonMaximumSuppression(OpContext& c) {
    const Tensor& boxesIn = c.in("boxes");
    const Tensor& scoresIn = c.in("scores");
    if (boxesIn.rank() != 3 || boxesIn.shape[2] != 4)
        c.fail("boxes must be [B, N, 4], not " + shapeText(boxesIn.shape));
    std::int64_t B = boxesIn.shape[0], N = boxesIn.shape[1];
    if (scoresIn.rank() != 3 || scoresIn.shape[0] != B || scoresIn.shape[1] != N)
        c.fail("scores must be [B, N, classes] matching boxes, not " + shapeText(scoresIn.shape));
    std::int64_t K = scoresIn.shape[2];
    if (K < 1) c.fail("scores need at least one class");
    if (N > kMaxBoxes) c.fail("more than 2^20 boxes");
    double iouThreshold = c.floatArg("iou_threshold", 0.5);
    double scoreThreshold = c.floatArg("score_threshold", -INFINITY);
    std::int64_t M = c.intArg("max_boxes", 0);
    if (M < 1 || M > kMaxBoxes) c.fail("max_boxes must be between 1 and 2^20");
    bool perClass = c.boolArg("per_class_suppression", false);
    if (c.outputCount() != 4) c.fail("has four results (boxes, scores, indices, counts)");
    std::vector<float> sb, ss;
    const float* boxes = floatData(boxesIn, sb);
    const float* scores = floatData(scoresIn, ss);
    c.checkScratch({B, M, K});
    Tensor outBoxes = c.makeOutput(0, {B, M, 4}, true), outScores = c.makeOutput(1, {B, M, K}, true);
    Tensor outIndices = c.makeOutput(2, {B, M}), outCounts = c.makeOutput(3, {B});
    auto store = [](Tensor& t, std::int64_t at, double v) {
        if (t.floatStorage())
            t.f()[at] = static_cast<float>(v);
        else
            t.i()[at] = static_cast<std::int32_t>(v);
    };
    std::vector<std::int64_t> order(static_cast<std::size_t>(N)), best(static_cast<std::size_t>(N)), kept;
    std::vector<float> top(static_cast<std::size_t>(N));
    for (std::int64_t b = 0; b < B; ++b) {
        const float* bb = boxes + b * N * 4;
        const float* sc = scores + b * N * K;
        for (std::int64_t n = 0; n < N; ++n) {
            const float* row = sc + n * K;
            auto it = std::max_element(row, row + K);  // first of equal scores
            best[static_cast<std::size_t>(n)] = it - row;
            top[static_cast<std::size_t>(n)] = *it;
        }
        std::iota(order.begin(), order.end(), 0);
        std::stable_sort(order.begin(), order.end(), [&](std::int64_t p, std::int64_t q) {
            return top[static_cast<std::size_t>(p)] > top[static_cast<std::size_t>(q)];
        });
        kept.clear();
        for (std::int64_t n : order) {
            if (static_cast<std::int64_t>(kept.size()) == M) break;
            if (!(top[static_cast<std::size_t>(n)] > scoreThreshold)) continue;  // also NaN
            bool suppressed = false;
            for (std::int64_t k : kept) {
                if (perClass && best[static_cast<std::size_t>(k)] != best[static_cast<std::size_t>(n)]) continue;
                if (intersectionOverUnion(bb + k * 4, bb + n * 4) > iouThreshold) {
                    suppressed = true;
                    break;
                }
            }
            if (!suppressed) kept.push_back(n);
        }
        for (std::int64_t m = 0; m < M; ++m) {
            bool used = m < static_cast<std::int64_t>(kept.size());
            std::int64_t n = used ? kept[static_cast<std::size_t>(m)] : -1;
            store(outIndices, b * M + m, double(n));
            if (!used) continue;
            for (int k = 0; k < 4; ++k) store(outBoxes, (b * M + m) * 4 + k, bb[n * 4 + k]);
            for (std::int64_t k = 0; k < K; ++k) store(outScores, (b * M + m) * K + k, sc[n * K + k]);
        }
        store(outCounts, b, double(kept.size()));
    }
    c.setOutput(0, std::move(outBoxes));
    c.setOutput(1, std::move(outScores));
    c.setOutput(2, std::move(outIndices));
    c.setOutput(3, std::move(outCounts));
}

}  // namespace

void addDetectionKernels(std::vector<KernelEntry>& t) {
    t.insert(t.end(), {{"crop_resize", kCropResize}, {"non_maximum_suppression", kNonMaximumSuppression}});
}

}  // namespace mlrt
