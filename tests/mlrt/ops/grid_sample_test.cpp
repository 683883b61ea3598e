#include <cmath>
#include <limits>

#include "op_test_util.h"

namespace mlrt::testing {
namespace {

std::string samplerArgs(const std::string& sampling, const std::string& padding, double paddingValue,
                        const std::string& coordinates, bool alignCorners) {
    return "align_corners = bool(" + std::string(alignCorners ? "true" : "false") + "), coordinates_mode = string(\"" +
           coordinates + "\"), padding_mode = string(\"" + padding + "\"), padding_value = fp32(" +
           hexFloat(paddingValue) + "), sampling_mode = string(\"" + sampling + "\")";
}

// Samples the row [8, 9, 10, 11] (one channel, height 1) at x positions,
// with y at the centre of the row in the coordinate mode's units.
std::vector<double> sampleRow(const std::vector<double>& xs, const std::string& sampling, const std::string& padding,
                              const std::string& coordinates = "unnormalized", bool alignCorners = false,
                              const std::vector<double>& row = {8, 9, 10, 11}) {
    auto n = static_cast<std::int64_t>(xs.size());
    auto w = static_cast<std::int64_t>(row.size());
    double rowCentre = coordinates == "normalized_zero_to_one" ? 0.5 : 0;
    std::vector<double> coords;
    for (double x : xs) coords.insert(coords.end(), {x, rowCentre});
    std::string body = "tensor<fp32, [1, 1, 1, " + std::to_string(n) + "]> y = resample(" +
                       samplerArgs(sampling, padding, -1, coordinates, alignCorners) + ", coordinates = c, x = x);";
    auto out = runProgram(program("tensor<fp32, [1, 1, 1, " + std::to_string(w) + "]> x, tensor<fp32, [1, 1, " +
                                      std::to_string(n) + ", 2]> c",
                                  body, "y"),
                          {{"x", {1, 1, 1, w}, row}, {"c", {1, 1, n, 2}, coords}});
    return values(out->multiArray("y"));
}

struct PaddingCase {
    std::string padding;
    std::vector<double> expected;  // at x = -4, -3, -2, -1, 4, 5, 6, 7, -0.5
};

// Outside the row each padding mode reads its own extension of the samples:
// a constant (-1 here), the edge sample, a reflection about the end
// samples (9 10 11 | 10 9 8), or a mirror image about the edge (11 | 11 10).
TEST(ResampleOp, PaddingModesExtendTheImageAsDefined) {
    for (const auto& c : std::vector<PaddingCase>{
             {"constant", {-1, -1, -1, -1, -1, -1, -1, -1, 3.5}},
             {"border", {8, 8, 8, 8, 11, 11, 11, 11, 8}},
             {"reflection", {10, 11, 10, 9, 10, 9, 8, 9, 8.5}},
             {"symmetric", {11, 10, 9, 8, 11, 10, 9, 8, 8}},
         }) {
        SCOPED_TRACE(c.padding);
        EXPECT_EQ(sampleRow({-4, -3, -2, -1, 4, 5, 6, 7, -0.5}, "bilinear", c.padding), c.expected);
    }
}

struct CoordinateCase {
    std::string mode;
    bool alignCorners;
    std::vector<double> at;
    std::vector<double> expected;
};

// Normalised coordinates map their extremes to the end samples' centres
// (align_corners) or to the image's outer edges, where half of each end
// sample blends with the padding (-1). Row [10, 20, 30, 40].
TEST(ResampleOp, CoordinateModesPlaceNormalisedPositions) {
    for (const auto& c : std::vector<CoordinateCase>{
             {"normalized_minus_one_to_one", true, {-1, 0, 1}, {10, 25, 40}},
             {"normalized_minus_one_to_one", false, {-1, 0, 1, -0.75}, {4.5, 25, 19.5, 10}},
             {"normalized_zero_to_one", true, {0, 0.5, 1}, {10, 25, 40}},
             {"normalized_zero_to_one", false, {0, 0.5, 1, 0.125}, {4.5, 25, 19.5, 10}},
             {"unnormalized", true, {0, 2.25, 3}, {10, 32.5, 40}},
         }) {
        SCOPED_TRACE(c.mode + (c.alignCorners ? " aligned" : ""));
        EXPECT_EQ(sampleRow(c.at, "bilinear", "constant", c.mode, c.alignCorners, {10, 20, 30, 40}), c.expected);
    }
}

// Nearest picks the closest sample, the higher one on a tie; a point that
// rounds outside reads the padding.
TEST(ResampleOp, NearestTakesTheClosestSample) {
    EXPECT_EQ(sampleRow({0.49, 0.5, 1.4, 2.6, -0.5, -0.6, 3.5}, "nearest", "constant"),
              (std::vector<double>{8, 9, 9, 11, 8, -1, -1}));
    EXPECT_EQ(sampleRow({-0.6, 4}, "nearest", "reflection"), (std::vector<double>{9, 10}));
}

// Coordinates hold (x, y) per output pixel, per batch: a 2x3 image per
// channel, read at its corners and between rows.
TEST(ResampleOp, ReadsEveryBatchAndChannelAtItsOwnPoints) {
    std::vector<double> image = {0,   1,   2,   3,   4,   5,    // b0 c0
                                 10,  11,  12,  13,  14,  15,   // b0 c1
                                 100, 101, 102, 103, 104, 105,  // b1 c0
                                 110, 111, 112, 113, 114, 115};
    // b0 reads (x=2, y=0) and (x=0, y=1); b1 reads (x=1, y=0.5) and (x=2.5, y=1).
    std::vector<double> coords = {2, 0, 0, 1, 1, 0.5, 2.5, 1};
    auto out = runProgram(
        program("tensor<fp32, [2, 2, 2, 3]> x, tensor<fp32, [2, 1, 2, 2]> c",
                "tensor<fp32, [2, 2, 1, 2]> y = resample(" +
                    samplerArgs("bilinear", "border", 0, "unnormalized", false) + ", coordinates = c, x = x);",
                "y"),
        {{"x", {2, 2, 2, 3}, image}, {"c", {2, 1, 2, 2}, coords}});
    expectNear(out->multiArray("y"), {2, 2, 1, 2}, {2, 3, 12, 13, 102.5, 105, 112.5, 115});
}

// Positions far outside the image or not finite never index outside it.
TEST(ResampleOp, FarAndNonFinitePositionsStayDefined) {
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(sampleRow({1e30, -inf, inf}, "bilinear", "border"), (std::vector<double>{11, 8, 11}));
    EXPECT_EQ(sampleRow({1e30, -inf, std::nan("")}, "bilinear", "constant"), (std::vector<double>{-1, -1, -1}));
    auto reflected = sampleRow({1e30, -3e12}, "nearest", "reflection");
    for (double v : reflected) EXPECT_TRUE(v >= 8 && v <= 11) << v;
    EXPECT_TRUE(std::isnan(sampleRow({std::nan("")}, "bilinear", "symmetric")[0]));
}

TEST(ResampleOp, RejectsBadArgumentsByName) {
    struct Bad {
        std::string args;
        std::vector<std::int64_t> coordsShape;
        std::string message;
    };
    const std::string good = samplerArgs("bilinear", "border", 0, "unnormalized", false);
    for (const auto& b : std::vector<Bad>{
             {samplerArgs("cubic", "constant", 0, "unnormalized", false), {1, 1, 2, 2}, "sampling_mode 'cubic'"},
             {samplerArgs("bilinear", "wrap", 0, "unnormalized", false), {1, 1, 2, 2}, "padding_mode 'wrap'"},
             {samplerArgs("bilinear", "border", 0, "pixels", false), {1, 1, 2, 2}, "coordinates_mode 'pixels'"},
             {good, {1, 1, 2, 3}, "coordinates must have shape"},
             {good, {2, 1, 2, 2}, "coordinates hold 2 batches but x holds 1"},
             {"coordinates_mode = string(\"unnormalized\"), padding_mode = string(\"border\"), padding_value = "
              "fp32(0x0p+0), sampling_mode = string(\"bilinear\")",
              {1, 1, 2, 2},
              "missing argument 'align_corners'"},
         }) {
        SCOPED_TRACE(b.message);
        std::string coordsType =
            "tensor<fp32, [" + std::to_string(b.coordsShape[0]) + ", 1, 2, " + std::to_string(b.coordsShape[3]) + "]>";
        std::vector<double> coords(static_cast<std::size_t>(b.coordsShape[0] * 2 * b.coordsShape[3]), 0.0);
        try {
            runProgram(program("tensor<fp32, [1, 1, 2, 2]> x, " + coordsType + " c",
                               "tensor<fp32, [?, 1, ?, ?]> y = resample(" + b.args + ", coordinates = c, x = x);", "y"),
                       {{"x", {1, 1, 2, 2}, {1, 2, 3, 4}}, {"c", b.coordsShape, coords}});
            ADD_FAILURE() << "accepted";
        } catch (const ModelError& e) {
            EXPECT_THAT(e.what(), ::testing::HasSubstr(b.message));
        }
    }
}

std::string affineProgram(const std::string& xType, const std::string& mType, std::int64_t h, std::int64_t w,
                          bool alignCorners, const std::string& sampling = "bilinear",
                          const std::string& padding = "constant",
                          const std::string& coordinates = "normalized_minus_one_to_one") {
    return program(xType + " x, " + mType + " m",
                   "tensor<fp32, [?, ?, ?, ?]> y = affine(" +
                       samplerArgs(sampling, padding, 0, coordinates, alignCorners) + ", output_height = int32(" +
                       std::to_string(h) + "), output_width = int32(" + std::to_string(w) +
                       "), transform_matrix = m, x = x);",
                   "y");
}

const std::vector<double> kIdentity = {1, 0, 0, 0, 1, 0};

// The identity transform reproduces the image whichever way the grid is
// aligned; a flip (a0 = -1) reverses every row; one matrix serves all batches.
TEST(AffineOp, IdentityFlipAndPerBatchTransforms) {
    std::vector<double> image = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};  // [2, 1, 2, 3]
    for (bool align : {true, false}) {
        SCOPED_TRACE(align);
        auto same = runProgram(affineProgram("tensor<fp32, [2, 1, 2, 3]>", "tensor<fp32, [1, 6]>", 2, 3, align),
                               {{"x", {2, 1, 2, 3}, image}, {"m", {1, 6}, kIdentity}});
        expectNear(same->multiArray("y"), {2, 1, 2, 3}, image);
    }
    std::vector<double> flipSecond = kIdentity;
    flipSecond.insert(flipSecond.end(), {-1, 0, 0, 0, 1, 0});
    auto out = runProgram(affineProgram("tensor<fp32, [2, 1, 2, 3]>", "tensor<fp32, [2, 6]>", 2, 3, false),
                          {{"x", {2, 1, 2, 3}, image}, {"m", {2, 6}, flipSecond}});
    expectNear(out->multiArray("y"), {2, 1, 2, 3}, {1, 2, 3, 4, 5, 6, 9, 8, 7, 12, 11, 10});
}

// A shift of 2/W in normalised units is one pixel: the last column then
// reads the zero padding. A 4-wide grid over a 2-wide image (corners
// aligned) samples at thirds.
TEST(AffineOp, TranslationPadsAndOutputSizeSetsTheGrid) {
    auto shifted = runProgram(affineProgram("tensor<fp32, [1, 1, 1, 4]>", "tensor<fp32, [1, 6]>", 1, 4, false),
                              {{"x", {1, 1, 1, 4}, {1, 2, 3, 4}}, {"m", {1, 6}, {1, 0, 0.5, 0, 1, 0}}});
    expectNear(shifted->multiArray("y"), {1, 1, 1, 4}, {2, 3, 4, 0});
    auto wider = runProgram(affineProgram("tensor<fp32, [1, 1, 1, 2]>", "tensor<fp32, [1, 6]>", 1, 4, true),
                            {{"x", {1, 1, 1, 2}, {0, 3}}, {"m", {1, 6}, kIdentity}});
    expectNear(wider->multiArray("y"), {1, 1, 1, 4}, {0, 1, 2, 3});
}

// A quarter turn of a square image with aligned corners moves every pixel
// onto another: with x' = -y, y' = x output row i, column j reads input row
// j, column n-1-i.
TEST(AffineOp, QuarterTurnPermutesPixels) {
    auto out = runProgram(affineProgram("tensor<fp32, [1, 1, 3, 3]>", "tensor<fp32, [1, 6]>", 3, 3, true),
                          {{"x", {1, 1, 3, 3}, {1, 2, 3, 4, 5, 6, 7, 8, 9}}, {"m", {1, 6}, {0, -1, 0, 1, 0, 0}}});
    expectNear(out->multiArray("y"), {1, 1, 3, 3}, {3, 6, 9, 2, 5, 8, 1, 4, 7});
}

TEST(AffineOp, RejectsWhatItDoesNotDefine) {
    struct Bad {
        std::string program;
        std::vector<std::int64_t> mShape;
        std::string message;
    };
    const std::string x = "tensor<fp32, [2, 1, 2, 2]>";
    for (const auto& b : std::vector<Bad>{
             {affineProgram(x, "tensor<fp32, [1, 6]>", 2, 2, false, "nearest"), {1, 6}, "sampling_mode 'nearest'"},
             {affineProgram(x, "tensor<fp32, [1, 6]>", 2, 2, false, "bilinear", "border"), {1, 6}, "padding_mode"},
             {affineProgram(x, "tensor<fp32, [1, 6]>", 2, 2, false, "bilinear", "constant", "unnormalized"),
              {1, 6},
              "coordinates_mode"},
             {affineProgram(x, "tensor<fp32, [1, 5]>", 2, 2, false), {1, 5}, "transform_matrix must have shape"},
             {affineProgram(x, "tensor<fp32, [3, 6]>", 2, 2, false), {3, 6}, "3 transforms for 2 batches"},
             {affineProgram(x, "tensor<fp32, [1, 6]>", 0, 2, false), {1, 6}, "output_height"},
         }) {
        SCOPED_TRACE(b.message);
        try {
            runProgram(b.program, {{"x", {2, 1, 2, 2}, std::vector<double>(8, 1.0)},
                                   {"m", b.mShape,
                                    std::vector<double>(static_cast<std::size_t>(b.mShape[0] * b.mShape[1]), 0.0)}});
            ADD_FAILURE() << "accepted";
        } catch (const ModelError& e) {
            EXPECT_THAT(e.what(), ::testing::HasSubstr(b.message));
        }
    }
}

}  // namespace
}  // namespace mlrt::testing
