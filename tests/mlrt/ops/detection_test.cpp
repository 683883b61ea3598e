// crop_resize and non_maximum_suppression against values worked out by hand.

#include "op_test_util.h"

namespace mlrt::testing {
namespace {

// Image values 3·y + x: bilinear sampling of a linear function is exact, so
// every expected value is simply 3·y + x at the sample position.
const std::vector<double> kRamp = {0, 1, 2, 3, 4, 5, 6, 7, 8};

// A 5-D roi [boxes, 1, 4, 1, 1] crops each box from both images, so the expected shape has an
// extra axis of 2. In a 2-D roi [boxes, 5] the first value of a row names the image, and the
// result has one crop per box.
struct CropCase {
    std::string what;
    std::vector<std::int64_t> roiShape;
    std::vector<double> roi;
    std::string args;
    std::vector<std::int64_t> shape;
    std::vector<double> expected;
};

TEST(DetectionOps, CropResizeSamplesEachBoxBilinearly) {
    // Two cases show how the spacing differs. With ALIGN_CORNERS the first and last samples sit on
    // the box edges, so 0..2 at size 2 samples 0 and 2. By default the step is (2 + 1) / 2 = 1.5,
    // giving positions 0 and 1.5 and the values 0, 1.5, 4.5, 6. In the last case the second box
    // has no extent, so all its samples read the point (1, 1), which is 4.
    const std::vector<CropCase> cases = {
        {"corners, height first",
         {1, 1, 4, 1, 1},
         {0.5, 0, 1.5, 2},
         "sampling_mode = string(\"ALIGN_CORNERS\"), target_height = int32(2), target_width = int32(3)",
         {1, 2, 1, 2, 3},
         {1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 11.5, 12.5, 13.5, 14.5, 15.5, 16.5}},
        {"normalised corners cover the image",
         {1, 1, 4, 1, 1},
         {0, 0, 1, 1},
         "normalized_coordinates = bool(true), sampling_mode = string(\"ALIGN_CORNERS\"), target_height = int32(3), "
         "target_width = int32(3)",
         {1, 2, 1, 3, 3},
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12, 13, 14, 15, 16, 17, 18}},
        {"centre and size, width first",
         {1, 1, 4, 1, 1},
         {1, 0.5, 2, 1},  // x 0..2, y 0..1
         "box_coordinate_mode = string(\"CENTER_SIZE_WIDTH_FIRST\"), sampling_mode = string(\"ALIGN_CORNERS\"), "
         "target_height = int32(2), target_width = int32(2)",
         {1, 2, 1, 2, 2},
         {0, 2, 3, 5, 10, 12, 13, 15}},
        {"default sampling steps by (extent + 1) / size",
         {1, 1, 4, 1, 1},
         {0, 0, 2, 2},
         "target_height = int32(2), target_width = int32(2)",
         {1, 2, 1, 2, 2},
         {0, 1.5, 4.5, 6, 10, 11.5, 14.5, 16}},
        {"spatial scale multiplies the corners",
         {1, 1, 4, 1, 1},
         {0, 0, 4, 4},
         "sampling_mode = string(\"ALIGN_CORNERS\"), spatial_scale = fp32(0x1p-1), target_height = int32(2), "
         "target_width = int32(2)",
         {1, 2, 1, 2, 2},
         {0, 2, 6, 8, 10, 12, 16, 18}},
        {"samples outside the image take the pad value",
         {1, 5},
         {0, 1, 1, 3, 3},
         "pad_value = fp32(-1), sampling_mode = string(\"ALIGN_CORNERS\"), target_height = int32(3), target_width = "
         "int32(3)",
         {1, 1, 3, 3},
         {4, 5, -1, 7, 8, -1, -1, -1, -1}},
        {"a batch index picks one image",
         {2, 5},
         {1, 0, 0, 2, 2, 0, 1, 1, 1, 1},
         "sampling_mode = string(\"ALIGN_CORNERS\"), target_height = int32(2), target_width = int32(2)",
         {2, 1, 2, 2},
         {10, 12, 16, 18, 4, 4, 4, 4}},
    };
    // Two images: the ramp and the ramp plus 10.
    std::vector<double> images = kRamp;
    // The offset of 10 tells the images apart: a crop taken from the wrong one is off by exactly
    // 10.
    for (double v : kRamp) images.push_back(v + 10);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The roi rank varies between cases, so its type is assembled from the shape, as is the
        // output type.
        std::string roiType = "tensor<fp32, [";
        for (std::size_t i = 0; i < c.roiShape.size(); ++i) roiType += (i ? ", " : "") + std::to_string(c.roiShape[i]);
        roiType += "]>";
        std::string outType = "tensor<fp32, [";
        for (std::size_t i = 0; i < c.shape.size(); ++i) outType += (i ? ", " : "") + std::to_string(c.shape[i]);
        outType += "]>";
        // The boxes are fed as an input next to the images, so their coordinates become known when
        // the program runs.
        auto out = runProgram(program("tensor<fp32, [2, 1, 3, 3]> x, " + roiType + " r",
                                      outType + " y = crop_resize(" + c.args + ", roi = r, x = x);", "y"),
                              {{"x", {2, 1, 3, 3}, images}, {"r", c.roiShape, c.roi}});
        expectNear(out->multiArray("y"), c.shape, c.expected, 1e-6);
    }
}

// Wrong roi shapes show in the declared types, but a bad batch index is a value that arrives with
// the input. Running the program covers both kinds.
TEST(DetectionOps, CropResizeRejectsBadBoxes) {
    struct Bad {
        std::string roiType;
        std::vector<std::int64_t> roiShape;
        std::vector<double> roi;
        std::string message;
    };
    // With two images the valid indices are 0 and 1, so 2 is the first one past the end, and 0.5
    // is no whole number. The last roi has a second dimension of 2 where 1 is required; its eight
    // zeros merely fill the shape.
    const std::vector<Bad> cases = {
        {"tensor<fp32, [1, 5]>", {1, 5}, {2, 0, 0, 1, 1}, "box 0 names batch item 2"},
        {"tensor<fp32, [1, 5]>", {1, 5}, {-1, 0, 0, 1, 1}, "box 0 names batch item -1"},
        {"tensor<fp32, [1, 5]>", {1, 5}, {0.5, 0, 0, 1, 1}, "names batch item"},
        {"tensor<fp32, [1, 3]>", {1, 3}, {0, 0, 1}, "roi boxes must have 4 or 5 values"},
        {"tensor<fp32, [1, 2, 4, 1, 1]>", {1, 2, 4, 1, 1}, std::vector<double>(8, 0), "roi must be"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        try {
            runProgram(program("tensor<fp32, [2, 1, 3, 3]> x, " + c.roiType + " r",
                               "tensor<fp32, [1, 1, 2, 2]> y = crop_resize(roi = r, target_height = int32(2), "
                               "target_width = int32(2), x = x);",
                               "y"),
                       {{"x", {2, 1, 3, 3}, std::vector<double>(18, 1)}, {"r", c.roiShape, c.roi}});
            ADD_FAILURE() << "no error";
        } catch (const ModelError& e) {
            EXPECT_THAT(e.what(), ::testing::HasSubstr("op 'crop_resize'"));
            EXPECT_THAT(e.what(), ::testing::HasSubstr(c.message));
        }
    }
}

// Four boxes [x_centre, y_centre, width, height] with two class scores each.
// IoU(b0, b1) = 3.6 / 4.4 ≈ 0.82, IoU(b1, b3) = 1.8 / 6.2 ≈ 0.29,
// IoU(b0, b3) = 2 / 6 ≈ 0.33, b2 overlaps nothing. Best scores: b1 0.95
// (class 1), b0 0.9, b3 0.6, b2 0.3 (class 0).
const std::vector<double> kBoxes = {0, 0, 2, 2, 0.2, 0, 2, 2, 5, 5, 2, 2, 0, 1, 2, 2};
// One row per box and one column per class, in the order of kBoxes: b0 holds 0.9 and 0.1, b1 holds
// 0.2 and 0.95.
const std::vector<double> kScores = {0.9, 0.1, 0.2, 0.95, 0.3, 0.05, 0.6, 0.0};

// The indices are listed by falling score and filled up with -1 to max_boxes = 3; count is the
// number of real entries.
struct NmsCase {
    std::string what;
    std::string args;
    std::vector<double> indices;
    double count;
};

TEST(DetectionOps, NonMaximumSuppressionKeepsTheBestBoxesThatDoNotOverlap) {
    // Boxes are taken by falling score, with an overlap limit of 0.5. In the first case b1 removes
    // b0 (0.82), while b3 (0.29) and b2 stay. Per class, b0 competes in class 0 and b1 in class 1,
    // so both stay; b2 then ranks fourth and falls to the limit of three. With a threshold of
    // 0.625, b3 at 0.6 is too weak and b0 is still suppressed by b1.
    const std::vector<NmsCase> cases = {
        {"overlap above the threshold drops the weaker box",
         "per_class_suppression = bool(false), score_threshold "
         "= fp32(0x1p-2)",
         {1, 3, 2},
         3},
        {"per class, boxes of other classes never suppress",
         "per_class_suppression = bool(true), score_threshold = "
         "fp32(0x1p-2)",
         {1, 0, 3},
         3},
        {"scores at or under the threshold are dropped, the rest padded",
         "per_class_suppression = bool(false), score_threshold = fp32(0x1.4p-1)",  // 0.625
         {1, -1, -1},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto out = runProgram(
            program("tensor<fp32, [1, 4, 4]> b, tensor<fp32, [1, 4, 2]> s",
                    "tensor<fp32, [1, 3, 4]> kb, tensor<fp32, [1, 3, 2]> ks, tensor<int32, [1, 3]> ki, "
                    "tensor<int32, [1]> kn = non_maximum_suppression(boxes = b, iou_threshold = fp32(0x1p-1), "
                    "max_boxes = int32(3), " +
                        c.args + ", scores = s);",
                    "kb, ks, ki, kn"),
            {{"b", {1, 4, 4}, kBoxes}, {"s", {1, 4, 2}, kScores}});
        // Indices and counts are whole numbers, so no deviation is allowed.
        expectNear(out->multiArray("ki"), {1, 3}, c.indices, 0);
        expectNear(out->multiArray("kn"), {1}, {c.count}, 0);
        // Kept rows carry their box and class scores; padding rows are zero.
        std::vector<double> boxes, scores;
        // Builds the expected rows from the kept indices: index 3 copies kBoxes[12] to kBoxes[15],
        // which is 0, 1, 2, 2. The sign is tested before the cast, because -1 turned into an
        // unsigned index would point far outside the table.
        for (double i : c.indices)
            for (int k = 0; k < 4; ++k) boxes.push_back(i < 0 ? 0 : kBoxes[static_cast<std::size_t>(i) * 4 + k]);
        // A kept row shows the scores of both classes, not just the winning one: index 3 gives 0.6
        // and 0.
        for (double i : c.indices)
            for (int k = 0; k < 2; ++k) scores.push_back(i < 0 ? 0 : kScores[static_cast<std::size_t>(i) * 2 + k]);
        // Boxes and scores should come through unchanged, so the tolerance only has to absorb
        // rounding to fp32, about 3e-8 for a value such as 0.95.
        expectNear(out->multiArray("kb"), {1, 3, 4}, boxes, 1e-7);
        expectNear(out->multiArray("ks"), {1, 3, 2}, scores, 1e-7);
    }
}

// Four boxes meet three rows of scores while the other arguments stay well formed. The expected
// text includes the op name, so an error raised elsewhere does not pass.
TEST(DetectionOps, NonMaximumSuppressionRejectsMismatchedInputs) {
    try {
        runProgram(program("tensor<fp32, [1, 4, 4]> b, tensor<fp32, [1, 3, 2]> s",
                           "tensor<fp32, [1, 3, 4]> kb, tensor<fp32, [1, 3, 2]> ks, tensor<int32, [1, 3]> ki, "
                           "tensor<int32, [1]> kn = non_maximum_suppression(boxes = b, iou_threshold = fp32(0x1p-1), "
                           "max_boxes = int32(3), score_threshold = fp32(0), scores = s);",
                           "kb, ks, ki, kn"),
                   {{"b", {1, 4, 4}, kBoxes}, {"s", {1, 3, 2}, {0, 0, 0, 0, 0, 0}}});
        ADD_FAILURE() << "no error";
    } catch (const ModelError& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr("op 'non_maximum_suppression': scores must be [B, N, classes]"));
    }
}

}  // namespace
}  // namespace mlrt::testing
