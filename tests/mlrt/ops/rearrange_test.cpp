// Element moves between spatial, channel and batch dimensions, and
// reverse_sequence, against values worked out by hand.

#include "op_test_util.h"

namespace mlrt::testing {
namespace {

// One program and its expected output. params declares the inputs in program text, and inputs must
// supply an array of the same name, shape and element type for each of them.
struct Case {
    std::string params;
    std::vector<NamedArray> inputs;
    std::string statement;  // defines y
    std::vector<std::int64_t> shape;
    std::vector<double> expected;
};

// Runs each case as a program of its own and compares with tolerance 0, because these ops move
// elements without computing on them. The statement doubles as the failure trace.
void runCases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.statement);
        auto out = runProgram(program(c.params, c.statement, "y"), c.inputs);
        expectNear(out->multiArray("y"), c.shape, c.expected, 0);
    }
}

// Values are distinct and count up in storage order, so a misplaced element can be traced back to
// its source position.
const std::vector<double> k1to8 = {1, 2, 3, 4, 5, 6, 7, 8};

// In the first case channel 0 is [[1, 2], [3, 4]] and channel 1 is [[5, 6], [7, 8]]. Offset (0, 0)
// of both channels comes first, 1 and 5, then offset (0, 1), 2 and 6. Had the channel come before
// the offset, the output would be 1 to 8 unchanged. The second case feeds that output back and
// must recover the input.
TEST(RearrangeOps, DepthFormPutsTheBlockOffsetBeforeTheChannel) {
    // Channel (i·2 + j)·C + c of the depth form holds offset (i, j) of channel c.
    runCases({
        {"tensor<fp32, [1, 2, 2, 2]> x",
         {{"x", {1, 2, 2, 2}, k1to8}},
         "tensor<fp32, [1, 8, 1, 1]> y = space_to_depth(block_size = int32(2), x = x);",
         {1, 8, 1, 1},
         {1, 5, 2, 6, 3, 7, 4, 8}},
        {"tensor<fp32, [1, 8, 1, 1]> x",
         {{"x", {1, 8, 1, 1}, {1, 5, 2, 6, 3, 7, 4, 8}}},
         "tensor<fp32, [1, 2, 2, 2]> y = depth_to_space(block_size = int32(2), x = x);",
         {1, 2, 2, 2},
         k1to8},
        // Integers move unchanged; a 1x2 block grid over a 2x4 plane.
        {"tensor<int32, [1, 1, 2, 4]> x",
         {{"x", {1, 1, 2, 4}, k1to8, MultiArrayDataType::Int32}},
         "tensor<int32, [1, 4, 1, 2]> y = space_to_depth(block_size = int32(2), x = x);",
         {1, 4, 1, 2},
         {1, 3, 2, 4, 5, 7, 6, 8}},
    });
}

// Batch items are ordered by block offset first and original batch second. In the 1-D case, offset
// 0 of the padded rows gives [0, 2] and [0, 5] for the two batches, then offset 1 gives [1, 3] and
// [4, 6].
TEST(RearrangeOps, BatchFormTakesOneBlockOffsetPerBatchItemWithPaddingAndCrops) {
    // The two batch_to_space cases start from the outputs of the space_to_batch cases. A crop of
    // [1, 0] removes the padded zero again, and [0, 1] on the width drops the last column, leaving
    // [1, 2, 3] and [5, 6, 7] of the 2x4 plane.
    runCases({
        // 2-D: item (i·2 + j) holds offset (i, j) of every 2x2 block.
        {"tensor<fp32, [1, 1, 2, 4]> x",
         {{"x", {1, 1, 2, 4}, k1to8}},
         "tensor<fp32, [4, 1, 1, 2]> y = space_to_batch(block_shape = tensor<int32, [2]>([2, 2]), paddings = "
         "tensor<int32, [2, 2]>([[0, 0], [0, 0]]), x = x);",
         {4, 1, 1, 2},
         {1, 3, 2, 4, 5, 7, 6, 8}},
        // 1-D over a batch of two, one zero padded before: [_, 1, 2, 3] and [_, 4, 5, 6].
        {"tensor<fp32, [2, 1, 3]> x",
         {{"x", {2, 1, 3}, {1, 2, 3, 4, 5, 6}}},
         "tensor<fp32, [4, 1, 2]> y = space_to_batch(block_shape = tensor<int32, [1]>([2]), paddings = "
         "tensor<int32, [1, 2]>([[1, 0]]), x = x);",
         {4, 1, 2},
         {0, 2, 0, 5, 1, 3, 4, 6}},
        {"tensor<fp32, [4, 1, 2]> x",
         {{"x", {4, 1, 2}, {0, 2, 0, 5, 1, 3, 4, 6}}},
         "tensor<fp32, [2, 1, 3]> y = batch_to_space(block_shape = tensor<int32, [1]>([2]), crops = tensor<int32, "
         "[1, 2]>([[1, 0]]), x = x);",
         {2, 1, 3},
         {1, 2, 3, 4, 5, 6}},
        {"tensor<fp32, [4, 1, 1, 2]> x",
         {{"x", {4, 1, 1, 2}, {1, 3, 2, 4, 5, 7, 6, 8}}},
         "tensor<fp32, [1, 1, 2, 3]> y = batch_to_space(block_shape = tensor<int32, [2]>([2, 2]), crops = "
         "tensor<int32, [2, 2]>([[0, 0], [0, 1]]), x = x);",
         {1, 1, 2, 3},
         {1, 2, 3, 5, 6, 7}},
    });
}

// In the first case lengths [3, 1] turn the row 1, 2, 3, 4 into 3, 2, 1, 4 and leave the second
// row alone. In the second case the sequences are columns: 1, 4, 7 with length 2 becomes 4, 1, 7,
// and 2, 5, 8 with length 3 becomes 8, 5, 2. The negative batch_axis counts from the end.
TEST(RearrangeOps, ReverseSequenceReversesOnlyEachPrefix) {
    runCases({
        {"tensor<fp32, [2, 4]> x, tensor<int32, [2]> n",
         {{"x", {2, 4}, k1to8}, {"n", {2}, {3, 1}, MultiArrayDataType::Int32}},
         "tensor<fp32, [2, 4]> y = reverse_sequence(batch_axis = int32(0), lengths = n, seq_axis = int32(1), x = x);",
         {2, 4},
         {3, 2, 1, 4, 5, 6, 7, 8}},
        // Sequence along axis 0, batch along the last axis; length 0 keeps all.
        {"tensor<int32, [3, 3]> x, tensor<int32, [3]> n",
         {{"x", {3, 3}, {1, 2, 3, 4, 5, 6, 7, 8, 9}, MultiArrayDataType::Int32},
          {"n", {3}, {2, 3, 0}, MultiArrayDataType::Int32}},
         "tensor<int32, [3, 3]> y = reverse_sequence(batch_axis = int32(-1), lengths = n, seq_axis = int32(0), x = "
         "x);",
         {3, 3},
         {4, 8, 3, 1, 5, 6, 7, 2, 9}},
    });
}

TEST(RearrangeOps, RejectsShapesAndArgumentsThatDoNotFit) {
    struct Bad {
        std::string params;
        std::vector<NamedArray> inputs;
        std::string statement;
        // Searched for as a substring of the error text. It includes the op name and the rule that
        // was broken, so an error raised for some other reason does not pass.
        std::string message;
    };
    // Each case breaks one rule by a small margin: height 3 with block 2, 3 channels where 4 are
    // needed, crops 2 + 1 against a spatial size of 2, length 4 in a sequence of 3. The final
    // reverse_sequence leaves out both axes, and the error shows that their defaults coincide.
    const std::vector<Bad> cases = {
        {"tensor<fp32, [1, 1, 3, 4]> x",
         {{"x", {1, 1, 3, 4}, std::vector<double>(12, 1)}},
         "tensor<fp32, [1, 4, 1, 2]> y = space_to_depth(block_size = int32(2), x = x);",
         "op 'space_to_depth': height and width must be multiples of block_size"},
        {"tensor<fp32, [1, 3, 1, 1]> x",
         {{"x", {1, 3, 1, 1}, {1, 2, 3}}},
         "tensor<fp32, [1, 1, 2, 2]> y = depth_to_space(block_size = int32(2), x = x);",
         "op 'depth_to_space': channels must be a multiple of block_size squared"},
        {"tensor<fp32, [1, 1, 3]> x",
         {{"x", {1, 1, 3}, {1, 2, 3}}},
         "tensor<fp32, [2, 1, 2]> y = space_to_batch(block_shape = tensor<int32, [1]>([2]), paddings = "
         "tensor<int32, [1, 2]>([[0, 0]]), x = x);",
         "op 'space_to_batch': padded spatial sizes must be multiples of block_shape"},
        {"tensor<fp32, [2, 1, 1]> x",
         {{"x", {2, 1, 1}, {1, 2}}},
         "tensor<fp32, [1, 1, 1]> y = batch_to_space(block_shape = tensor<int32, [1]>([2]), crops = tensor<int32, "
         "[1, 2]>([[2, 1]]), x = x);",
         "op 'batch_to_space': crops larger than the result"},
        {"tensor<fp32, [1, 1, 2, 2]> x",
         {{"x", {1, 1, 2, 2}, {1, 2, 3, 4}}},
         "tensor<fp32, [1, 1, 2, 2]> y = space_to_batch(block_shape = tensor<int32, [1]>([1]), paddings = "
         "tensor<int32, [2, 2]>([[0, 0], [0, 0]]), x = x);",
         "op 'space_to_batch': block_shape must have 2 entries"},
        {"tensor<fp32, [2, 3]> x, tensor<int32, [2]> n",
         {{"x", {2, 3}, {1, 2, 3, 4, 5, 6}}, {"n", {2}, {1, 4}, MultiArrayDataType::Int32}},
         "tensor<fp32, [2, 3]> y = reverse_sequence(lengths = n, seq_axis = int32(1), x = x);",
         "op 'reverse_sequence': length 4 outside [0, 3]"},
        {"tensor<fp32, [2, 3]> x, tensor<int32, [3]> n",
         {{"x", {2, 3}, {1, 2, 3, 4, 5, 6}}, {"n", {3}, {1, 1, 1}, MultiArrayDataType::Int32}},
         "tensor<fp32, [2, 3]> y = reverse_sequence(lengths = n, seq_axis = int32(1), x = x);",
         "op 'reverse_sequence': lengths must be a vector of 2 entries"},
        {"tensor<fp32, [2, 3]> x, tensor<int32, [2]> n",
         {{"x", {2, 3}, {1, 2, 3, 4, 5, 6}}, {"n", {2}, {1, 1}, MultiArrayDataType::Int32}},
         "tensor<fp32, [2, 3]> y = reverse_sequence(lengths = n, x = x);",
         "op 'reverse_sequence': seq_axis and batch_axis must differ"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.statement);
        // A try block is used because the message has to be inspected, which EXPECT_THROW does not
        // offer.
        try {
            runProgram(program(c.params, c.statement, "y"), c.inputs);
            // Reached just when the program ran without an error, which would otherwise let the
            // case pass silently.
            ADD_FAILURE() << "no error";
        } catch (const ModelError& e) {
            // A mismatch here is not fatal, so the remaining cases still run.
            EXPECT_THAT(e.what(), ::testing::HasSubstr(c.message));
        }
    }
}

}  // namespace
}  // namespace mlrt::testing
