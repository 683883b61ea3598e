/*
 * Checks the operations that rearrange, select or combine elements, or work with shapes, without a
 * reference implementation of each. Small programs run on six consecutive numbers, so an expected
 * list shows directly which element went where. Table-driven tests write the expected shape into
 * the program as the declared output type and then compare it with the result again. Larger slices
 * are compared with a window computed by plain index arithmetic, and one flexible program is run
 * at several sizes. The last test requires errors to explain themselves and to point into the
 * program text.
 */
#include "op_test_util.h"

namespace mlrt::testing {
namespace {

using ::testing::HasSubstr;

// Serves as input and, for operations that change only the shape, as the expected output too,
// because the row-major order of the elements stays the same.
const std::vector<double> kSix = {0, 1, 2, 3, 4, 5};

TEST(ShapeOps, ReshapeZerosCopyPositionallyBeforeIos17AndFromTheRightAfter) {
    // x [2, 3, 1] reshaped with [0, -1]: positional 0 copies 2 (-> [2, 3]);
    // right-aligned 0 copies dim 1 of the last two, i.e. 3 (-> [2, 3] too); use [0, 1, -1] to differ:
    // ios16: [2, 1, 3]; ios17: zero at i=0 matches x.shape[0] = 2 as well. So use shape [-1, 0].
    // ios16: 0 at index 1 copies x.shape[1] = 3 -> [2, 3]; ios17: right-aligned copies x.shape[2] = 1 -> [6, 1].
    for (auto [opset, expected] :
         std::vector<std::pair<std::string, std::vector<std::int64_t>>>{{"ios16", {2, 3}}, {"ios17", {6, 1}}}) {
        SCOPED_TRACE(opset);
        // The declared output type has to follow the expected shape of each opset, since a result
        // that differs from its declaration is an error.
        std::string outShape = std::to_string(expected[0]) + ", " + std::to_string(expected[1]);
        std::string mil = program(
            "tensor<fp32, [2, 3, 1]> x",
            "tensor<fp32, [" + outShape + "]> y = reshape(shape = tensor<int32, [2]>([-1, 0]), x = x);", "y", opset);
        auto out = runProgram(mil, {{"x", {2, 3, 1}, kSix}});
        expectNear(out->multiArray("y"), expected, kSix);
    }
}

// reshape_like joins slices of reference shapes: [2, 3] from a's dims 1..2
// and nothing from b (an empty slice), then b's last dim through end_masks.
TEST(ShapeOps, ReshapeLikeTakesItsShapeFromReferenceTensors) {
    // The lists begins, end_masks and ends hold one entry for each reference tensor. For a, the
    // set end mask overrides the end of 0, so the slice runs from dimension 1 to the last and
    // yields [2, 3].
    auto out =
        runProgram(program("tensor<fp32, [6]> x, tensor<fp32, [5, 2, 3]> a, tensor<fp32, [1, 4]> b",
                           "tensor<fp32, [2, 3, 1]> y = reshape_like(begins = tensor<int32, [3]>([1, 0, -1]), "
                           "end_masks = tensor<bool, [3]>([true, false, false]), ends = tensor<int32, [3]>([0, 0, "
                           "1]), ref_tensors = (a, b, b), x = x);",
                           "y"),
                   {{"x", {6}, kSix}, {"a", {5, 2, 3}, std::vector<double>(30, 0)}, {"b", {1, 4}, {0, 0, 0, 0}}});
    // b's slice [-1:1] of [1, 4] is dim 0 (size 1).
    expectNear(out->multiArray("y"), {2, 3, 1}, kSix);
    // Taking the whole shape of a asks for 4 elements while x has 6, so the reshape must be
    // refused.
    EXPECT_THROW(
        runProgram(program("tensor<fp32, [6]> x, tensor<fp32, [4]> a",
                           "tensor<fp32, [?]> y = reshape_like(begins = tensor<int32, [1]>([0]), end_masks = "
                           "tensor<bool, [1]>([true]), ends = tensor<int32, [1]>([0]), ref_tensors = (a), x = x);",
                           "y"),
                   {{"x", {6}, kSix}, {"a", {4}, {0, 0, 0, 0}}}),
        ModelError);
}

// One operation to run: call is the right-hand side assigned to y, shape is both the declared and
// the expected shape, and expected lists the values in row-major order.
struct MoveCase {
    std::string call;
    std::vector<std::int64_t> shape;
    std::vector<double> expected;
};

// Runs every case as its own program over the same parameters and inputs. The names used in a call
// must therefore appear in params.
void runMoves(const std::string& params, const std::vector<NamedArray>& inputs, const std::vector<MoveCase>& cases,
              const std::string& opset = "ios18") {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        std::string shape;
        for (std::size_t i = 0; i < c.shape.size(); ++i) shape += (i ? ", " : "") + std::to_string(c.shape[i]);
        auto out = runProgram(program(params, "tensor<fp32, [" + shape + "]> y = " + c.call + ";", "y", opset), inputs);
        // An empty shape declares a scalar, whose result is expected back as an array of shape
        // [1].
        expectNear(out->multiArray("y"), c.shape.empty() ? std::vector<std::int64_t>{1} : c.shape, c.expected);
    }
}

// Some cases turn on edge rules. With stride -1 an exclusive end of 0 would stop at column 1, so
// the end mask is what lets the slice reach column 0. Bounds of -100 and 100 are clamped to the
// axis, and stride 2 then picks columns 0 and 2. In slice_by_size a size of -1 means up to the
// end, so beginning at -2 takes columns 1 and 2. A pad list of two entries applies to the last
// axis only: 1 + 3 + 2 = 6 columns. Reflection does not repeat the edge element, while replication
// does.
TEST(ShapeOps, DataMovementOnA2x3Tensor) {
    // x = [[0, 1, 2], [3, 4, 5]]
    runMoves("tensor<fp32, [2, 3]> x", {{"x", {2, 3}, kSix}},
             {
                 {"transpose(perm = tensor<int32, [2]>([1, 0]), x = x)", {3, 2}, {0, 3, 1, 4, 2, 5}},
                 {"expand_dims(axes = tensor<int32, [2]>([0, -1]), x = x)", {1, 2, 3, 1}, kSix},
                 {"squeeze(axes = tensor<int32, [1]>([0]), x = x)", {2, 3}, kSix},  // a listed axis of size 2 stays
                 {"tile(reps = tensor<int32, [2]>([1, 2]), x = x)", {2, 6}, {0, 1, 2, 0, 1, 2, 3, 4, 5, 3, 4, 5}},
                 {"concat(axis = int32(1), values = (x, x))", {2, 6}, {0, 1, 2, 0, 1, 2, 3, 4, 5, 3, 4, 5}},
                 {"concat(axis = int32(0), interleave = bool(true), values = (x, x))",
                  {4, 3},
                  {0, 1, 2, 0, 1, 2, 3, 4, 5, 3, 4, 5}},
                 {"concat(axis = int32(1), interleave = bool(true), values = (x, x))",
                  {2, 6},
                  {0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5}},
                 {"slice_by_index(begin = tensor<int32, [2]>([0, 2]), end = tensor<int32, [2]>([2, 0]), end_mask = "
                  "tensor<bool, [2]>([false, true]), stride = tensor<int32, [2]>([1, -1]), x = x)",
                  {2, 3},
                  {2, 1, 0, 5, 4, 3}},
                 {"slice_by_index(begin = tensor<int32, [2]>([-1, 1]), end = tensor<int32, [2]>([0, 3]), squeeze_mask "
                  "= tensor<bool, [2]>([true, false]), x = x)",
                  {2},
                  {4, 5}},
                 {"slice_by_index(begin = tensor<int32, [2]>([0, -100]), end = tensor<int32, [2]>([2, 100]), stride = "
                  "tensor<int32, [2]>([1, 2]), x = x)",
                  {2, 2},
                  {0, 2, 3, 5}},
                 {"slice_by_size(begin = tensor<int32, [2]>([1, -2]), size = tensor<int32, [2]>([1, -1]), x = x)",
                  {1, 2},
                  {4, 5}},
                 {"reverse(axes = tensor<int32, [1]>([1]), x = x)", {2, 3}, {2, 1, 0, 5, 4, 3}},
                 {"band_part(lower = int32(0), upper = int32(1), x = x)", {2, 3}, {0, 1, 0, 0, 4, 5}},
                 {"gather(axis = int32(1), indices = tensor<int32, [2, 2]>([[2, -1], [0, 1]]), x = x)",
                  {2, 2, 2},
                  {2, 2, 0, 1, 5, 5, 3, 4}},
                 {"gather(axis = int32(1), batch_dims = int32(1), indices = tensor<int32, [2, 1]>([[2], [0]]), x = x)",
                  {2, 1},
                  {2, 3}},
                 {"gather_along_axis(axis = int32(0), indices = tensor<int32, [1, 3]>([[1, 0, 1]]), x = x)",
                  {1, 3},
                  {3, 1, 5}},
                 {"pad(pad = tensor<int32, [2]>([1, 2]), constant_val = fp32(-0x1p+0), x = x)",
                  {2, 6},
                  {-1, 0, 1, 2, -1, -1, -1, 3, 4, 5, -1, -1}},
                 {"pad(mode = string(\"reflect\"), pad = tensor<int32, [4]>([1, 0, 2, 1]), x = x)",
                  {3, 6},
                  {5, 4, 3, 4, 5, 4, 2, 1, 0, 1, 2, 1, 5, 4, 3, 4, 5, 4}},
                 {"pad(mode = string(\"replicate\"), pad = tensor<int32, [2]>([2, 1]), x = x)",
                  {2, 6},
                  {0, 0, 0, 1, 2, 2, 3, 3, 3, 4, 5, 5}},
             });
}

// Slices large enough to be split over the model's threads, into row
// ranges that start inside the outer dimensions, against the window read
// element by element.
TEST(ShapeOps, LargeSlicesMatchTheWindowElementByElement) {
    const std::vector<std::int64_t> in = {4, 96, 520};
    std::vector<double> x(static_cast<std::size_t>(in[0] * in[1] * in[2]));
    // Each element holds its own flat index, so a wrong value tells which element was read. The
    // largest, 199679, is below 2^24 and therefore exact in fp32.
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<double>(i);
    // The fields start, step and shape restate the window that call describes, for use by the
    // loops below. The two descriptions must be changed together.
    struct Case {
        std::string call;
        std::vector<std::int64_t> start, step, shape;
    };
    // The strided case covers (4 - 0) / 1 = 4, (95 - 1) / 2 = 47 and (519 - 3) / 3 = 172 elements
    // along its axes.
    const std::vector<Case> cases = {
        {"slice_by_size(begin = tensor<int32, [3]>([1, 5, 7]), size = tensor<int32, [3]>([3, 80, 500]), x = x)",
         {1, 5, 7},
         {1, 1, 1},
         {3, 80, 500}},
        {"slice_by_index(begin = tensor<int32, [3]>([0, 1, 3]), end = tensor<int32, [3]>([4, 95, 519]), stride = "
         "tensor<int32, [3]>([1, 2, 3]), x = x)",
         {0, 1, 3},
         {1, 2, 3},
         {4, 47, 172}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        const std::string shape =
            std::to_string(c.shape[0]) + ", " + std::to_string(c.shape[1]) + ", " + std::to_string(c.shape[2]);
        auto out = runProgram(
            program("tensor<fp32, [4, 96, 520]> x", "tensor<fp32, [" + shape + "]> y = " + c.call + ";", "y"),
            {{"x", in, x}});
        std::vector<double> expected;
        // The last axis varies fastest, which matches the row-major order of the result. The first
        // element of the first case is (1 * 96 + 5) * 520 + 7 = 52527.
        for (std::int64_t a = 0; a < c.shape[0]; ++a)
            for (std::int64_t b = 0; b < c.shape[1]; ++b)
                for (std::int64_t d = 0; d < c.shape[2]; ++d)
                    expected.push_back(x[static_cast<std::size_t>(
                        ((c.start[0] + a * c.step[0]) * in[1] + c.start[1] + b * c.step[1]) * in[2] + c.start[2] +
                        d * c.step[2])]);
        expectNear(out->multiArray("y"), c.shape, expected);
    }
}

// Splits x once by explicit sizes and once into equal parts, then stacks the equal parts again.
TEST(ShapeOps, SplitAndStack) {
    std::string mil = program(
        "tensor<fp32, [2, 3]> x",
        "tensor<fp32, [2, 1]> a, tensor<fp32, [2, 2]> b = split(axis = int32(1), split_sizes = tensor<int32, [2]>([1, "
        "2]), x = x);\n"
        "tensor<fp32, [1, 3]> c, tensor<fp32, [1, 3]> d = split(axis = int32(0), num_splits = int32(2), x = x);\n"
        "tensor<fp32, [1, 2, 3]> s = stack(axis = int32(1), values = (c, d));",
        "a, b, c, d, s");
    auto out = runProgram(mil, {{"x", {2, 3}, kSix}});
    expectNear(out->multiArray("a"), {2, 1}, {0, 3});
    expectNear(out->multiArray("b"), {2, 2}, {1, 2, 4, 5});
    expectNear(out->multiArray("d"), {1, 3}, {3, 4, 5});
    // Stacking [1, 3] and [1, 3] on a new axis 1 gives [1, 2, 3] with the elements in the order of
    // x. This also covers c, which has no check of its own: it is the first row of s.
    expectNear(out->multiArray("s"), {1, 2, 3}, kSix);
}

// The row count travels through the program as data: shape yields [rows, 2], the slice keeps its
// first entry, and squeeze without axes turns that one-element tensor into the scalar that
// range_1d takes as its end. The same shape tensor sizes the fill, so the addition always meets an
// operand of matching size.
TEST(ShapeOps, RunTimeShapesFeedFillReshapeAndRange) {
    // Flexible input: shape -> fill and range_1d sized at run time.
    std::string mil = program("tensor<fp32, [?, 2]> x",
                              "tensor<int32, [2]> s = shape(x = x);\n"
                              "tensor<fp32, [?, 2]> ones = fill(shape = s, value = fp32(0x1p+0));\n"
                              "tensor<fp32, [?, 2]> y = add(x = x, y = ones);\n"
                              "tensor<int32, [1]> n = slice_by_size(begin = tensor<int32, [1]>([0]), size = "
                              "tensor<int32, [1]>([1]), x = s);\n"
                              "tensor<int32, []> n0 = squeeze(x = n);\n"
                              "tensor<int32, [?]> r = range_1d(end = n0, start = int32(0), step = int32(1));\n"
                              "tensor<fp32, [?]> flat = reshape(shape = tensor<int32, [1]>([-1]), x = y);",
                              "y, r, flat");
    ProgramRunner runner(mil);
    // One loaded program handles both row counts, so a size remembered from the first prediction
    // would fail in the second. A single row is also the shortest range here, holding just 0.
    for (std::int64_t rows : {1, 3}) {
        DictionaryFeatureProvider in;
        std::vector<double> v(static_cast<std::size_t>(rows * 2), 2.0);
        in.set("x", makeArray({rows, 2}, v));
        auto out = runner.run(in);
        EXPECT_EQ(out->multiArray("y").shape(), (Shape{rows, 2}));
        // The inputs are 2 and the fill is 1, small integers whose sum is exact, so the comparison
        // needs no tolerance.
        EXPECT_EQ(values(out->multiArray("y")), std::vector<double>(static_cast<std::size_t>(rows * 2), 3.0));
        EXPECT_EQ(out->multiArray("r").count(), rows);
        // The end of the range is excluded: for 3 rows it holds 0, 1, 2, and its last value is 2.
        EXPECT_EQ(out->multiArray("r").value(rows - 1), static_cast<double>(rows - 1));
        EXPECT_EQ(out->multiArray("flat").shape(), (Shape{rows * 2}));
    }
}

// Each body is a complete statement over a six-element x and must fail with a ModelError whose
// text contains the given message.
TEST(ShapeOps, BadIndicesAndShapesFailCleanly) {
    struct Case {
        std::string body;
        std::string message;
    };
    // Several values sit just past a limit. Valid gather indices for six elements run from -6 to
    // 5, so 6 and -7 are the nearest bad ones, and reflection can supply at most 5 elements, so a
    // pad of 6 is refused. A slice of 2 starting at 5 would need a seventh element. The fill asks
    // for 2^20 * 2^20 = 2^40 elements, and the size limit has to stop it with an error of its own.
    const std::vector<Case> cases = {
        {"tensor<fp32, [1]> y = gather(indices = tensor<int32, [1]>([6]), x = x);", "out of range"},
        {"tensor<fp32, [1]> y = gather(indices = tensor<int32, [1]>([-7]), x = x);", "out of range"},
        {"tensor<fp32, [4]> y = reshape(shape = tensor<int32, [1]>([4]), x = x);", "cannot reshape"},
        {"tensor<fp32, [2]> y = slice_by_size(begin = tensor<int32, [1]>([5]), size = tensor<int32, [1]>([2]), x = x);",
         "out of range"},
        {"tensor<fp32, [6]> y = transpose(perm = tensor<int32, [1]>([1]), x = x);", "axis"},
        {"tensor<fp32, [9]> y = pad(mode = string(\"reflect\"), pad = tensor<int32, [2]>([6, 0]), x = x);", "reflect"},
        {"tensor<fp32, [7]> y = add(x = x, y = x);", "declared"},
        {"tensor<fp32, [6]> y = select(a = string(\"a\"), b = x, cond = x);", "must be numeric"},
        {"tensor<fp32, [12]> y = concat(axis = int32(0), values = (x, string(\"b\")));", "must be numeric"},
        {"tensor<fp32, [?, ?]> y = fill(shape = tensor<int32, [2]>([1048576, 1048576]), value = fp32(0x1p+0));",
         "exceeds the runtime's limit"},
        {"tensor<fp32, [?, ?]> y = tile(reps = tensor<int32, [1]>([2147483647]), x = x);",
         "exceeds the runtime's limit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        try {
            runProgram(program("tensor<fp32, [6]> x", c.body, "y"), {{"x", {6}, kSix}});
            // Getting here means the program was accepted. The failure is recorded and the loop
            // goes on to the next case.
            ADD_FAILURE() << "expected an error";
        } catch (const ModelError& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.message));
            // Besides the cause, the message must give a position in the program text, whichever
            // operation failed.
            EXPECT_THAT(e.what(), HasSubstr("model.mil line"));
        }
    }
}

}  // namespace
}  // namespace mlrt::testing
