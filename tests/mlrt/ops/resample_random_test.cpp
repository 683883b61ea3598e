/*
 * Checks the resize operations and the random generators by running small programs written as
 * text. Most tests build a program from parameter declarations, statements and output names, run
 * it on literal inputs and compare the outputs with values worked out by hand. A test that has to
 * change shapes or repeat predictions on one loaded program holds a ProgramRunner instead.
 * Generators are judged by the statistics of many draws, or by exact values where the outcome is
 * certain. Bad arguments must raise ModelError, and for resize the message is checked as well.
 */
#include <cmath>

#include "op_test_util.h"

namespace mlrt::testing {
namespace {

struct ResizeCase {
    std::string mode;
    std::vector<double> expected;
};

// One row [1, 3] stretched to four samples: each sampling mode places the
// four sample points differently.
TEST(ResizeOps, BilinearSamplingModesPlaceSamplePointsAsDefined) {
    // For output i, the two corner-aligned modes sample at i / 3, so i = 1 gives 1 + 2 / 3 = 5/3.
    // DEFAULT samples at i * 2 / 4, and its last position, 1.5, is held at the final sample.
    // OFFSET_CORNERS uses (i + 0.5) / 4, which starts at 0.125 and gives 1.25. UNALIGN_CORNERS
    // uses (i + 0.5) * 2 / 4 - 0.5, running from -0.25 to 1.25, with both ends held at the edge
    // samples.
    for (const auto& c : std::vector<ResizeCase>{
             {"STRICT_ALIGN_CORNERS", {1, 5.0 / 3, 7.0 / 3, 3}},
             {"ALIGN_CORNERS", {1, 5.0 / 3, 7.0 / 3, 3}},
             {"DEFAULT", {1, 2, 3, 3}},
             {"OFFSET_CORNERS", {1.25, 1.75, 2.25, 2.75}},
             {"UNALIGN_CORNERS", {1, 1.5, 2.5, 3}},
         }) {
        SCOPED_TRACE(c.mode);
        auto out =
            runProgram(program("tensor<fp32, [1, 1, 1, 2]> x",
                               "tensor<fp32, [1, 1, 1, 4]> y = resize_bilinear(sampling_mode = string(\"" + c.mode +
                                   "\"), target_size_height = int32(1), target_size_width = int32(4), x = x);",
                               "y"),
                       {{"x", {1, 1, 1, 2}, {1, 3}}});
        expectNear(out->multiArray("y"), {1, 1, 1, 4}, c.expected);
    }
    // A single output sample: ALIGN_CORNERS takes the middle, STRICT the first.
    for (auto [mode, expected] :
         std::vector<std::pair<std::string, double>>{{"ALIGN_CORNERS", 10}, {"STRICT_ALIGN_CORNERS", 0}}) {
        SCOPED_TRACE(mode);
        // This input has rank 3 where the one above has rank 4, so the operation is also exercised
        // with a single leading dimension.
        auto out = runProgram(program("tensor<fp32, [1, 3, 1]> x",
                                      "tensor<fp32, [1, 1, 1]> y = resize_bilinear(sampling_mode = string(\"" + mode +
                                          "\"), target_size_height = int32(1), target_size_width = int32(1), x = x);",
                                      "y"),
                              {{"x", {1, 3, 1}, {0, 10, 20}}});
        expectNear(out->multiArray("y"), {1, 1, 1}, {expected});
    }
}

TEST(ResizeOps, NearestNeighbourAndBadSizes) {
    auto out =
        runProgram(program("tensor<fp32, [1, 1, 2, 2]> x",
                           "tensor<fp32, [1, 1, 3, 3]> y = resize_nearest_neighbor(target_size_height = int32(3), "
                           "target_size_width = int32(3), x = x);",
                           "y"),
                   {{"x", {1, 1, 2, 2}, {1, 2, 3, 4}}});
    // Output index i reads input index floor(i * 2 / 3), which is 0, 0, 1 on both axes, so the
    // first row and column appear twice.
    expectNear(out->multiArray("y"), {1, 1, 3, 3}, {1, 1, 2, 1, 1, 2, 3, 3, 4});
    // One argument list has a zero target height and the other an unknown sampling mode. The
    // output's height and width are declared as unknown, so a mismatch with a declared size cannot
    // be what raises the error.
    for (const std::string& args : {std::string("target_size_height = int32(0), target_size_width = int32(2)"),
                                    std::string("sampling_mode = string(\"SIDEWAYS\"), target_size_height = int32(2), "
                                                "target_size_width = int32(2)")}) {
        SCOPED_TRACE(args);
        EXPECT_THROW(runProgram(program("tensor<fp32, [1, 2, 2]> x",
                                        "tensor<fp32, [1, ?, ?]> y = resize_bilinear(" + args + ", x = x);", "y"),
                                {{"x", {1, 2, 2}, {1, 2, 3, 4}}}),
                     ModelError);
    }
}

// resize over the last two dimensions computes what resize_bilinear does
// for every sampling mode, growing one axis and shrinking the other.
TEST(ResizeOp, LinearOverTwoAxesMatchesResizeBilinear) {
    std::vector<double> image;
    // Uneven values make a sample taken from the wrong row, column or leading index show up in the
    // result.
    for (int i = 0; i < 2 * 3 * 5; ++i) image.push_back(std::sin(i * 0.7) * 10);
    for (std::string mode : {"STRICT_ALIGN_CORNERS", "ALIGN_CORNERS", "DEFAULT", "OFFSET_CORNERS", "UNALIGN_CORNERS"}) {
        SCOPED_TRACE(mode);
        std::string sampling = "sampling_mode = string(\"" + mode + "\")";
        auto out =
            runProgram(program("tensor<fp32, [2, 3, 5]> x",
                               "tensor<fp32, [2, 7, 2]> a = resize(" + sampling +
                                   ", resized_dims = uint32(2), shape = tensor<int32, [2]>([7, 2]), x = x);\n"
                                   "tensor<fp32, [2, 7, 2]> b = resize_bilinear(" +
                                   sampling + ", target_size_height = int32(7), target_size_width = int32(2), x = x);",
                               "a, b"),
                       {{"x", {2, 3, 5}, image}});
        // The expected values come from the other operation, so this proves agreement only; the
        // absolute positions are pinned by the bilinear sampling test above.
        expectNear(out->multiArray("a"), {2, 7, 2}, values(out->multiArray("b")));
    }
}

// One run of the shared program: shape is fed as the input s, resizedDims selects which output to
// look at, and expected is that output's full shape.
struct ResizeShapeCase {
    std::vector<std::int64_t> xShape;
    std::vector<double> shape;
    int resizedDims;
    std::vector<std::int64_t> expected;
};

// The last resized_dims entries of `shape` replace the last dimensions of
// x; a zero keeps the input's size; the leading entries of `shape` and the
// leading dimensions of x are not resized.
TEST(ResizeOp, TakesTrailingSizesFromTheShapeGivenAtRunTime) {
    // The number of resized axes is written into each statement, so the program holds one resize
    // for each value in use. Both run on every prediction and read the same s.
    ProgramRunner runner(program("tensor<fp32, [?, ?, ?, ?]> x, tensor<int32, [?]> s, tensor<int32, [1]> unused",
                                 "tensor<fp32, [?, ?, ?, ?]> y = resize(resized_dims = uint32(2), shape = s, x = x);\n"
                                 "tensor<fp32, [?, ?, ?, ?]> z = resize(resized_dims = uint32(1), shape = s, x = x);",
                                 "y, z"));
    // With shape [1, 6, 8], two resized axes take 6 and 8 and ignore the 1, giving [1, 2, 6, 8];
    // one resized axis takes only the 8. In the last case the 5 replaces a size of 3 while the 0
    // keeps the 4.
    for (const auto& c : std::vector<ResizeShapeCase>{
             {{1, 2, 3, 4}, {1, 6, 8}, 2, {1, 2, 6, 8}},
             {{1, 2, 3, 4}, {1, 6, 8}, 1, {1, 2, 3, 8}},
             {{1, 2, 3, 4}, {0, 0}, 2, {1, 2, 3, 4}},
             {{2, 1, 3, 4}, {5, 0}, 2, {2, 1, 5, 4}},
         }) {
        // Only shapes are compared, so the input can be constant.
        std::vector<double> zeros(static_cast<std::size_t>(elementCount(c.xShape)), 1.0);
        DictionaryFeatureProvider in{
            {"x", makeArray(c.xShape, zeros)},
            {"s", makeArray({static_cast<std::int64_t>(c.shape.size())}, c.shape, MultiArrayDataType::Int32)},
            {"unused", makeArray({1}, {0}, MultiArrayDataType::Int32)}};
        // The runner is reused for every case, which makes the target sizes change between
        // predictions of one loaded program.
        auto out = runner.run(in);
        EXPECT_EQ(out->multiArray(c.resizedDims == 2 ? "y" : "z").shape(), c.expected);
    }
}

// The target size serves both as the shape argument and as the declared length of the output, so
// it must equal the number of expected values.
struct NearestCase {
    std::string mode;
    std::int64_t to;
    std::vector<double> expected;  // from [10, 20, 30]
};

// Nearest under DEFAULT takes the cell holding i·in/out; under the other
// modes the sample whose centre is closest (ties go up).
TEST(ResizeOp, NearestPicksSamplesPerSamplingMode) {
    // DEFAULT to 2 samples at 0 and 1.5 and rounds down, picking 10 and 20. UNALIGN_CORNERS to 2
    // samples at 0.25 and 1.75 and picks the nearest, 10 and 30. ALIGN_CORNERS to 5 samples at 0,
    // 0.5, 1, 1.5 and 2, where the two ties go up to 20 and 30.
    for (const auto& c : std::vector<NearestCase>{
             {"DEFAULT", 6, {10, 10, 20, 20, 30, 30}},
             {"DEFAULT", 2, {10, 20}},
             {"UNALIGN_CORNERS", 2, {10, 30}},
             {"UNALIGN_CORNERS", 6, {10, 10, 20, 20, 30, 30}},
             {"ALIGN_CORNERS", 5, {10, 20, 20, 30, 30}},
             {"ALIGN_CORNERS", 1, {20}},
         }) {
        SCOPED_TRACE(c.mode + " " + std::to_string(c.to));
        auto out =
            runProgram(program("tensor<fp32, [3]> x",
                               "tensor<fp32, [" + std::to_string(c.to) +
                                   "]> y = resize(interpolation_mode = string(\"NEAREST_NEIGHBOR\"), "
                                   "resized_dims = uint32(1), sampling_mode = string(\"" +
                                   c.mode + "\"), shape = tensor<int32, [1]>([" + std::to_string(c.to) + "]), x = x);",
                               "y"),
                       {{"x", {3}, {10, 20, 30}}});
        expectNear(out->multiArray("y"), {c.to}, c.expected);
    }
}

// Three resized axes blend all eight corners; integers round to the
// nearest value (ties to even) instead of truncating; fp16 results are
// rounded to fp16.
TEST(ResizeOp, BlendsEveryResizedAxisAndKeepsTheDataType) {
    auto cube = runProgram(program("tensor<fp32, [2, 2, 2]> x",
                                   "tensor<fp32, [3, 3, 3]> y = resize(resized_dims = uint32(3), sampling_mode = "
                                   "string(\"ALIGN_CORNERS\"), shape = tensor<int32, [3]>([3, 3, 3]), x = x);",
                                   "y"),
                           {{"x", {2, 2, 2}, {0, 1, 2, 3, 4, 5, 6, 7}}});
    auto v = values(cube->multiArray("y"));
    // In a 3 x 3 x 3 result, index 13 is 9 + 3 + 1, the element (1, 1, 1), and index 26 is the
    // last corner, which keeps its input value.
    EXPECT_DOUBLE_EQ(v[13], 3.5);  // the centre: mean of all corners
    EXPECT_DOUBLE_EQ(v[26], 7);
    auto ints = runProgram(program("tensor<int32, [2]> x",
                                   "tensor<int32, [5]> y = resize(resized_dims = uint32(1), sampling_mode = "
                                   "string(\"STRICT_ALIGN_CORNERS\"), shape = tensor<int32, [1]>([5]), x = x);",
                                   "y"),
                           {{"x", {2}, {0, 1}, MultiArrayDataType::Int32}});
    // The samples before rounding are 0, 0.25, 0.5, 0.75 and 1. The tie at 0.5 goes to the even 0,
    // and 0.75 becomes 1 where truncation would give 0.
    EXPECT_EQ(values(ints->multiArray("y")), (std::vector<double>{0, 0, 0, 1, 1}));
    auto half = runProgram(program("tensor<fp16, [2]> x",
                                   "tensor<fp16, [3]> y = resize(resized_dims = uint32(1), sampling_mode = "
                                   "string(\"ALIGN_CORNERS\"), shape = tensor<int32, [1]>([3]), x = x);",
                                   "y"),
                           {{"x", {2}, {1, 1.0009765625}, MultiArrayDataType::Float16}});
    // 1.00048828125 lies halfway between two fp16 values and rounds to even.
    EXPECT_EQ(values(half->multiArray("y")), (std::vector<double>{1, 1, 1.0009765625}));
}

TEST(ResizeOp, RejectsBadArgumentsByName) {
    struct Bad {
        std::string args, message;
    };
    // The first two cases separate two limits: in the first, shape has fewer entries than
    // resized_dims, while in the second shape is long enough and only the rank of x is exceeded.
    for (const auto& b : std::vector<Bad>{
             {"resized_dims = uint32(3), shape = tensor<int32, [2]>([2, 2])", "exceeds the length of shape"},
             {"resized_dims = uint32(3), shape = tensor<int32, [3]>([2, 2, 2])", "exceeds the rank of x"},
             {"resized_dims = uint32(1), shape = tensor<int32, [1]>([-2])", "target size -2"},
             {"interpolation_mode = string(\"CUBIC\"), resized_dims = uint32(1), shape = tensor<int32, [1]>([2])",
              "interpolation_mode 'CUBIC'"},
             {"resized_dims = uint32(1), sampling_mode = string(\"EDGES\"), shape = tensor<int32, [1]>([2])",
              "sampling_mode 'EDGES'"},
             {"shape = tensor<int32, [1]>([2])", "resized_dims must be given"},
         }) {
        SCOPED_TRACE(b.message);
        try {
            runProgram(
                program("tensor<fp32, [2, 2]> x", "tensor<fp32, [?, ?]> y = resize(" + b.args + ", x = x);", "y"),
                {{"x", {2, 2}, {1, 2, 3, 4}}});
            // Reached only when nothing was thrown. The failure is not fatal, so the remaining
            // cases still run.
            ADD_FAILURE() << "accepted";
        } catch (const ModelError& e) {
            EXPECT_THAT(e.what(), ::testing::HasSubstr(b.message));
        }
    }
    // Growing the last axis first would pass through 2^32 elements on the
    // way to a result of 2^20: refused, not allocated.
    try {
        // Widening first would give 4096 rows of 1048576 elements, or 2^12 * 2^20.
        runProgram(program("tensor<fp32, [4096, 1]> x",
                           "tensor<fp32, [1, 1048576]> y = resize(resized_dims = uint32(2), shape = tensor<int32, "
                           "[2]>([1, 1048576]), x = x);",
                           "y"),
                   {{"x", {4096, 1}, std::vector<double>(4096, 1.0)}});
        ADD_FAILURE() << "accepted";
    } catch (const ModelError& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr("intermediate buffer exceeds"));
    }
}

// Runs a single statement, which must assign y, and returns the values of y. The default parameter
// and input serve generators that read no tensor. Each call builds and runs its own program, which
// the seed test below relies on.
std::vector<double> draw(const std::string& statement, const std::string& params = "tensor<fp32, [1]> unused",
                         const std::vector<NamedArray>& inputs = {{"unused", {1}, {0}}}) {
    return values(runProgram(program(params, statement, "y"), inputs)->multiArray("y"));
}

// The vector must not be empty, since the sum is divided by its size.
double mean(const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x;
    return s / static_cast<double>(v.size());
}

// Distributions checked on 20000 draws, with bounds about five standard
// errors wide: a wrong transform misses them, chance does not.
TEST(RandomOps, DrawsFollowTheirDistributions) {
    auto uniform = draw(
        "tensor<fp32, [20000]> y = random_uniform(high = fp32(0x1.4p+2), low = fp32(0x1p+1), seed = int32(7), shape = "
        "tensor<int32, [1]>([20000]));");
    // The hexadecimal literals are 5 for high (1.25 * 4) and 2 for low. The assertion is fatal, so
    // a broken range stops at the first bad value instead of reporting thousands.
    for (double v : uniform) ASSERT_TRUE(v >= 2 && v < 5) << v;
    // A uniform draw over a width of 3 has a deviation of 3 / sqrt(12), about 0.866; divided by
    // sqrt(20000) that is a standard error of about 0.006, and five of them make 0.03.
    EXPECT_NEAR(mean(uniform), 3.5, 0.03);

    auto normal = draw(
        "tensor<fp32, [20000]> y = random_normal(mean = fp32(0x1p+0), seed = int32(7), shape = tensor<int32, "
        "[1]>([20000]), stddev = fp32(0x1p+1));");
    // The variance is taken around the sample mean and divided by n; at 20000 draws the difference
    // from n - 1 is far below the tolerance.
    double m = mean(normal), var = 0;
    for (double v : normal) var += (v - m) * (v - m);
    EXPECT_NEAR(m, 1, 0.075);
    EXPECT_NEAR(std::sqrt(var / normal.size()), 2, 0.05);

    auto coin = draw(
        "tensor<fp32, [20000]> y = random_bernoulli(prob = fp32(0x1p-2), seed = int32(3), shape = tensor<int32, "
        "[1]>([20000]));");
    for (double v : coin) ASSERT_TRUE(v == 0 || v == 1);
    EXPECT_NEAR(mean(coin), 0.25, 0.015);

    // Logits [0, ln 3]: class 1 three times as likely; probabilities [0, 1, 0]: always class 1.
    auto classes = draw("tensor<fp32, [1, 20000]> y = random_categorical(seed = int32(5), size = int32(20000), x = x);",
                        "tensor<fp32, [1, 2]> x", {{"x", {1, 2}, {0, std::log(3.0)}}});
    // Classes are 0 or 1, so their mean is the share of class 1: 3 / (1 + 3) = 0.75.
    EXPECT_NEAR(mean(classes), 0.75, 0.015);
    auto certain =
        draw("tensor<fp32, [2, 4]> y = random_categorical(mode = string(\"probs\"), size = int32(4), x = x);",
             "tensor<fp32, [2, 3]> x", {{"x", {2, 3}, {0, 1, 0, 0, 0, 2}}});
    // The second row's weights are [0, 0, 2], so probabilities need not sum to one. Only one class
    // per row has any weight, which makes the result exact without a seed.
    EXPECT_EQ(certain, (std::vector<double>{1, 1, 1, 1, 2, 2, 2, 2}));
}

// A seed fixes the values across predictions and loads; without one every
// prediction draws anew, although all arguments are constants.
TEST(RandomOps, SeedsRepeatAndUnseededDrawsDoNot) {
    std::string seeded = "tensor<fp32, [64]> y = random_normal(seed = int32(11), shape = tensor<int32, [1]>([64]));";
    EXPECT_EQ(draw(seeded), draw(seeded));
    ProgramRunner runner(program("tensor<fp32, [1]> unused",
                                 "tensor<fp32, [64]> y = random_uniform(shape = tensor<int32, [1]>([64]));", "y"));
    DictionaryFeatureProvider in{{"unused", makeArray({1}, {0})}};
    // Both runs use one runner and the same input, so a result drawn once and kept would make them
    // equal. That 64 fresh draws all match by chance is not a practical concern.
    EXPECT_NE(values(runner.run(in)->multiArray("y")), values(runner.run(in)->multiArray("y")));
    // The literal 0x1.8p+0 is 1.5, above the largest valid probability.
    EXPECT_THROW(
        draw("tensor<fp32, [4]> y = random_bernoulli(prob = fp32(0x1.8p+0), shape = tensor<int32, [1]>([4]));"),
        ModelError);
}

}  // namespace
}  // namespace mlrt::testing
