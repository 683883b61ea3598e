/*
 * Checks how model outputs are read into float vectors and how a prefill's caches are copied into
 * a decode state. The reading tests build arrays with chosen strides and element types and compare
 * either the values or the exact failure text. The seeding tests run against a generated program
 * that only declares state buffers, then look at the buffers, the errors and the largest
 * allocation made on the way.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "allocation_meter.h"
#include "mlrt/array/half.h"
#include "ossavin/tts/chatterbox/chatterbox_error.h"
#include "ossavin/tts/chatterbox/chatterbox_ml_support.h"
#include "support/mlrt/model_folder.h"

namespace ossavin {
namespace {

using mlrt::MultiArray;
using mlrt::MultiArrayDataType;
using mlrt::testing::makeArray;
using mlrt::testing::program;
using mlrt::testing::ProgramRunner;

// Returns the error's detail for comparison. If nothing is thrown, the returned text matches none
// of the expected messages, so the calling test fails; an exception of another type propagates.
std::string failureOf(const MultiArray& array) {
    try {
        ChatterboxMLSupport::floatBuffer(array);
    } catch (const ChatterboxError& error) {
        EXPECT_EQ(error.kind(), ChatterboxError::Kind::processingFailed);
        return error.detail();
    }
    return "no failure";
}

TEST(ChatterboxFloatBuffer, ReadsEitherWidthThroughAnyOuterStride) {
    const std::vector<float> expected{1, 2, 3, 4, 5, 6};
    EXPECT_EQ(ChatterboxMLSupport::floatBuffer(makeArray({2, 3}, {1, 2, 3, 4, 5, 6})), expected);
    // Rows of 3 values lie 8 elements apart, leaving 5 elements of padding that must not appear in
    // the result.
    MultiArray padded({2, 3}, MultiArrayDataType::Float32, {8, 1});
    for (int i = 0; i < 6; ++i) padded.setValue(i, i + 1);
    EXPECT_EQ(ChatterboxMLSupport::floatBuffer(padded), expected);
    // These values are exact in half precision, 65504 being its largest finite number, so equality
    // can be tested without a tolerance.
    EXPECT_EQ(
        ChatterboxMLSupport::floatBuffer(makeArray({2, 3}, {0.5, -1.25, 3, 4, 5, 65504}, MultiArrayDataType::Float16)),
        (std::vector<float>{0.5f, -1.25f, 3, 4, 5, 65504}));
    EXPECT_TRUE(ChatterboxMLSupport::floatBuffer(MultiArray({0, 3}, MultiArrayDataType::Float32)).empty());

    std::vector<float> middle(3);
    // Starting at logical element 2, the read takes the end of the first row and continues in the
    // second, skipping the padding between them.
    ChatterboxMLSupport::readFloats(padded, 2, middle);
    EXPECT_EQ(middle, (std::vector<float>{3, 4, 5}));
    // Elements 4 to 6 are requested but the array ends at 5.
    EXPECT_THROW(ChatterboxMLSupport::readFloats(padded, 4, middle), ChatterboxError);
}

TEST(ChatterboxFloatBuffer, RefusesLayoutsAndTypesItCannotRead) {
    const MultiArray base = makeArray({2, 2}, {1, 2, 3, 4});
    // Strides {1, 2} present the base transposed, so neighbours in a row are not adjacent in
    // memory.
    EXPECT_EQ(failureOf(MultiArray::view(base, 0, {2, 2}, {1, 2})), "innermost stride [1, 2] unsupported");
    EXPECT_EQ(failureOf(MultiArray({}, MultiArrayDataType::Float32)), "innermost stride [] unsupported");
    EXPECT_EQ(failureOf(MultiArray({2}, MultiArrayDataType::Int32)), "unexpected dataType 131104");
    EXPECT_EQ(failureOf(MultiArray({2}, MultiArrayDataType::Float64)), "unexpected dataType 65600");
}

// A decode program whose state has `layers` key and value buffers of `elements` halves.
std::string stateProgram(int layers, int elements) {
    // The states are only declared; the body passes x through, as the tests need the buffers and
    // not a computation.
    std::string params = "tensor<fp32, [1]> x";
    for (int l = 0; l < layers; ++l)
        for (const char* kind : {"kv_k_", "kv_v_"})
            params += ", state<tensor<fp16, [" + std::to_string(elements) + "]>> " + kind + std::to_string(l);
    return program(params, "tensor<fp32, [1]> y = identity(x = x);", "y");
}

std::vector<double> stateValues(mlrt::State& state, const std::string& name) {
    return mlrt::testing::values(state.multiArray(name));
}

TEST(ChatterboxStateSeeding, CopiesEachLayerIntoItsOwnBuffersAsHalfFloats) {
    ProgramRunner runner(stateProgram(2, 4));
    const MultiArray k = makeArray({2, 4}, {1, 2, 3, 4, 5, 6, 7, 8});
    // The values arrive flat here and as [layers, elements] above; both hold 8 values in the same
    // order. The last one, 0.1, has no exact half, hence the rounded expectation below.
    const MultiArray v = makeArray({8}, {-1, -2, -3, -4, -5, -6, -7, 0.1}, MultiArrayDataType::Float16);
    const auto state = ChatterboxMLSupport::seedState(*runner.model(), k, v, 2, 4);
    EXPECT_EQ(stateValues(*state, "kv_k_0"), (std::vector<double>{1, 2, 3, 4}));
    EXPECT_EQ(stateValues(*state, "kv_k_1"), (std::vector<double>{5, 6, 7, 8}));
    EXPECT_EQ(stateValues(*state, "kv_v_1"), (std::vector<double>{-5, -6, -7, mlrt::roundToHalf(0.1f)}));
}

TEST(ChatterboxStateSeeding, RefusesOutputsOrBuffersSmallerThanTheGeometryBeforeWriting) {
    ProgramRunner runner(stateProgram(2, 4));
    const mlrt::Model& decode = *runner.model();
    const MultiArray seven = makeArray({7}, {1, 2, 3, 4, 5, 6, 7});
    const MultiArray eight = makeArray({8}, {1, 2, 3, 4, 5, 6, 7, 8});
    // Two layers of 4 need 8 values. Keys and values are each made too short in turn, so both
    // checks are covered.
    EXPECT_THROW(ChatterboxMLSupport::seedState(decode, seven, eight, 2, 4), ChatterboxError);
    EXPECT_THROW(ChatterboxMLSupport::seedState(decode, eight, seven, 2, 4), ChatterboxError);
    // Buffers of 4 cannot take layers of 5 (10 values are there).
    const MultiArray ten = makeArray({10}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    EXPECT_THROW(ChatterboxMLSupport::seedState(decode, ten, ten, 2, 5), ChatterboxError);
    // A third layer the model does not have is the state's own error.
    const MultiArray twelve = makeArray({12}, std::vector<double>(12, 1));
    EXPECT_ANY_THROW(ChatterboxMLSupport::seedState(decode, twelve, twelve, 3, 4));
}

TEST(ChatterboxStateSeeding, KeepsThePeakNearOneLayer) {
    constexpr int kLayers = 8;
    constexpr int kElements = 4096;
    ProgramRunner runner(stateProgram(kLayers, kElements));
    std::shared_ptr<mlrt::State> state;
    const MultiArray k({kLayers * kElements}, MultiArrayDataType::Float32);
    const MultiArray v({kLayers, kElements}, MultiArrayDataType::Float16);
    // Values stay below 1000, and halves represent whole numbers up to 2048 exactly, so the copy
    // can be compared exactly.
    for (int i = 0; i < kLayers * kElements; ++i) k.dataAs<float>()[i] = static_cast<float>(i % 1000);
    std::size_t largest = 0;
    {
        // Seeding must copy one layer at a time, not a dense copy of the
        // whole prefill output.
        const chatterbox_test::AllocationMeter meter;
        state = ChatterboxMLSupport::seedState(*runner.model(), k, v, kLayers, kElements);
        // Read while the meter is still alive; the arrays were created before it and do not count.
        largest = meter.largestAllocation();
    }
    // One layer as floats is 4096 * 4 = 16384 bytes, whereas a dense float copy of all eight would
    // be 131072.
    EXPECT_LE(largest, std::size_t{kElements} * sizeof(float));
    // The last element of layer 7 is flat index 32767, which holds 767, so this also shows that
    // the final layer was reached.
    EXPECT_EQ(state->multiArray("kv_k_7").value(kElements - 1), static_cast<double>((8 * kElements - 1) % 1000));
}

}  // namespace
}  // namespace ossavin
