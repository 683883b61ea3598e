/*
 * Exercises the helpers that read model arrays as plain floats and that fill a decode state from a
 * key cache and a value cache. The reading tests vary element type, strides and range; the seeding
 * tests build a small stateful program in memory and look at the state's buffers by name. Refusals
 * go through one wrapper that turns the thrown error into a comparable value, so tables of cases
 * can pin the problem, the message and the type code.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "mlrt/array/half.h"
#include "ossavin/tts/shared/model_arrays.h"
#include "support/mlrt/model_folder.h"

namespace ossavin {
namespace {

using mlrt::MultiArray;
using mlrt::MultiArrayDataType;
using mlrt::testing::makeArray;
using Problem = ModelArrayError::Problem;

// Holds copies of the error's fields, so they can be compared after the catch block has ended.
struct Failure {
    Problem problem;
    std::string detail;
    int dataTypeCode;
};

// Runs the call and checks what holds for each ModelArrayError: its kind, and a what() that is the
// detail behind a fixed prefix. An exception of another type passes through and fails the test by
// itself.
Failure failureOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const ModelArrayError& error) {
        EXPECT_EQ(error.kind(), TTSError::Kind::processingFailed);
        EXPECT_EQ(std::string(error.what()), "Processing failed: " + error.detail());
        return {error.problem(), error.detail(), error.dataTypeCode()};
    }
    ADD_FAILURE() << "no failure";
    // Reached only when nothing was thrown. The failure is already recorded, and the caller still
    // gets an empty detail and code 0 to compare.
    return {};
}

// The refusal tests below expect the same numbers inside their messages, 65600 for Float64 and
// 131104 for Int32, so a changed value shows up there too.
TEST(ModelArraysTest, RawDataTypesAreTheModelFilesValues) {
    EXPECT_EQ(ModelArrays::rawDataType(MultiArrayDataType::Float16), 65552);
    EXPECT_EQ(ModelArrays::rawDataType(MultiArrayDataType::Float32), 65568);
    EXPECT_EQ(ModelArrays::rawDataType(MultiArrayDataType::Float64), 65600);
    EXPECT_EQ(ModelArrays::rawDataType(MultiArrayDataType::Int32), 131104);
}

TEST(ModelArraysTest, ReadsEitherFloatWidthThroughOuterStrides) {
    const std::vector<float> expected{1, 2, 3, 4, 5, 6};
    for (const auto type : {MultiArrayDataType::Float16, MultiArrayDataType::Float32}) {
        // Rows padded to 8: the reader must follow the outer stride.
        MultiArray padded({2, 3}, type, {8, 1});
        // The index counts elements in row order, not storage slots: with strides {8, 1}, element
        // 3 lies in slot 8, the start of the second row.
        for (int i = 0; i < 6; ++i) padded.setValue(i, i + 1);
        EXPECT_EQ(ModelArrays::floatBuffer(padded), expected);
        std::vector<float> middle(3);
        // Starts at element 2 and takes three, so the read crosses from the end of the first row
        // (3) into the second (4, 5) and has to skip the padding between them.
        ModelArrays::readFloats(padded, 2, middle);
        EXPECT_EQ(middle, (std::vector<float>{3, 4, 5}));
    }
    EXPECT_TRUE(ModelArrays::floatBuffer(MultiArray({0, 3}, MultiArrayDataType::Float32)).empty());
}

TEST(ModelArraysTest, RefusesWhatItCannotReadNamingTheProblem) {
    const MultiArray base = makeArray({2, 2}, {1, 2, 3, 4});
    // Strides {1, 2} put neighbours within a row two slots apart. All four values are there, but
    // the reader takes only rows whose elements are adjacent.
    const MultiArray transposed = MultiArray::view(base, 0, {2, 2}, {1, 2});
    const MultiArray doubles({2}, MultiArrayDataType::Float64);
    const MultiArray integers({2}, MultiArrayDataType::Int32);
    std::vector<float> three(3);
    const struct {
        const char* name;
        // The lambdas capture by reference, so the arrays above must outlive the loop that calls
        // them.
        std::function<void()> call;
        Problem problem;
        // For size problems the needed count is offset plus length: 2 + 3 = 5 exceeds the 4 held.
        // With offset -1 it is 2, which would fit, so a negative start needs a check of its own.
        std::string detail;
        int dataTypeCode;
    } cases[] = {
        {"transposed", [&] { ModelArrays::floatBuffer(transposed); }, Problem::layout,
         "innermost stride [1, 2] unsupported", 0},
        {"scalar", [&] { ModelArrays::floatBuffer(MultiArray({}, MultiArrayDataType::Float32)); }, Problem::layout,
         "innermost stride [] unsupported", 0},
        {"double", [&] { ModelArrays::floatBuffer(doubles); }, Problem::dataType, "unexpected dataType 65600", 65600},
        {"integer", [&] { ModelArrays::readFloats(integers, 0, {}); }, Problem::dataType, "unexpected dataType 131104",
         131104},
        {"past the end", [&] { ModelArrays::readFloats(base, 2, three); }, Problem::size,
         "model output holds 4 values, needed 5", 0},
        {"before the start", [&] { ModelArrays::readFloats(base, -1, three); }, Problem::size,
         "model output holds 4 values, needed 2", 0},
    };
    for (const auto& c : cases) {
        const Failure failure = failureOf(c.call);
        EXPECT_EQ(failure.problem, c.problem) << c.name;
        EXPECT_EQ(failure.detail, c.detail) << c.name;
        EXPECT_EQ(failure.dataTypeCode, c.dataTypeCode) << c.name;
    }
}

// A decode program whose state has `layers` key and value buffers of
// `elements` half floats.
std::string stateProgram(int layers, int elements) {
    std::string params = "tensor<fp32, [1]> x";
    for (int l = 0; l < layers; ++l)
        for (const char* kind : {"kv_k_", "kv_v_"})
            params += ", state<tensor<fp16, [" + std::to_string(elements) + "]>> " + kind + std::to_string(l);
    // The body merely passes x on, because the tests use the program for its declared state and
    // run no prediction.
    return mlrt::testing::program(params, "tensor<fp32, [1]> y = identity(x = x);", "y");
}

std::vector<double> stateValues(const mlrt::State& state, const std::string& name) {
    return mlrt::testing::values(state.multiArray(name));
}

// A contiguous half-float cache is taken over layer by layer (the state's
// buffers are views of it); single floats and a strided cache are converted.
TEST(ModelArraysTest, SeedsEachLayerIntoItsOwnHalfBuffers) {
    mlrt::testing::ProgramRunner runner(stateProgram(2, 3));
    MultiArray strided({2, 3}, MultiArrayDataType::Float16, {8, 1});
    // Gives -1 to -6, the same values as the contiguous cache, so both cases share one set of
    // expectations.
    for (int i = 0; i < 6; ++i) strided.setValue(i, -i - 1);
    const struct {
        const char* name;
        MultiArray k;
        MultiArray v;
        bool vShared;
    } cases[] = {
        {"half floats taken over", makeArray({2, 3}, {1, 2, 3, 4, 5, 6}),
         makeArray({6}, {-1, -2, -3, -4, -5, -6}, MultiArrayDataType::Float16), true},
        {"strided half floats copied", makeArray({2, 3}, {1, 2, 3, 4, 5, 6}), strided, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Layer l receives elements 3l to 3l + 2 of each cache, whether its shape is {2, 3} or a
        // flat {6}.
        const auto state = ModelArrays::seedState(*runner.model(), c.k, c.v, 2, 3);
        EXPECT_EQ(stateValues(*state, "kv_k_0"), (std::vector<double>{1, 2, 3}));
        EXPECT_EQ(stateValues(*state, "kv_k_1"), (std::vector<double>{4, 5, 6}));
        EXPECT_EQ(stateValues(*state, "kv_v_0"), (std::vector<double>{-1, -2, -3}));
        EXPECT_EQ(stateValues(*state, "kv_v_1"), (std::vector<double>{-4, -5, -6}));
        EXPECT_FALSE(state->multiArray("kv_k_0").sharesStorageWith(c.k));
        for (const char* buffer : {"kv_v_0", "kv_v_1"})
            EXPECT_EQ(state->multiArray(buffer).sharesStorageWith(c.v), c.vShared) << buffer;
    }
    // 0.1 has no exact half-float form, so this shows that conversion rounds as roundToHalf does.
    const auto rounded = ModelArrays::seedState(*runner.model(), makeArray({6}, {0.1, 0, 0, 0, 0, 0}),
                                                makeArray({6}, std::vector<double>(6, 0)), 2, 3);
    EXPECT_EQ(stateValues(*rounded, "kv_k_0"), (std::vector<double>{mlrt::roundToHalf(0.1f), 0, 0}));
}

// Every check runs before the state is made, and the detail starts
// with the array at fault so an engine's message can name it.
TEST(ModelArraysTest, RefusesMismatchedCachesAndBuffersBeforeWriting) {
    mlrt::testing::ProgramRunner runner(stateProgram(2, 3));
    const MultiArray six = makeArray({6}, {1, 2, 3, 4, 5, 6});
    const MultiArray five = makeArray({5}, {1, 2, 3, 4, 5});
    const MultiArray seven = makeArray({7}, {1, 2, 3, 4, 5, 6, 7});
    const MultiArray eight = makeArray({8}, std::vector<double>(8, 1));
    // Three layers of 3 make 9, so the total is right and only the absent third layer can be at
    // fault.
    const MultiArray nine = makeArray({9}, std::vector<double>(9, 1));
    const MultiArray integers = makeArray({6}, std::vector<double>(6, 1), MultiArrayDataType::Int32);
    const struct {
        const char* name;
        const MultiArray& k;
        const MultiArray& v;
        int layers;
        int elements;
        Problem problem;
        std::string detailStart;
    } cases[] = {
        {"short key cache", five, six, 2, 3, Problem::size, "kv_k holds 5 values, the decode state needs 6"},
        {"long value cache", six, seven, 2, 3, Problem::size, "kv_v holds 7 values, the decode state needs 6"},
        {"integer key cache", integers, six, 2, 3, Problem::dataType, "kv_k: unexpected dataType 131104"},
        {"a layer the state lacks", nine, nine, 3, 3, Problem::missingBuffer, "state kv_k_2 missing"},
        // 8 values as two layers of 4: the buffers hold 3.
        {"buffers of another size", eight, eight, 2, 4, Problem::size, "state kv_k_0 holds 3 values"},
    };
    for (const auto& c : cases) {
        const Failure failure =
            failureOf([&] { ModelArrays::seedState(*runner.model(), c.k, c.v, c.layers, c.elements); });
        EXPECT_EQ(failure.problem, c.problem) << c.name;
        // Searching backwards from position 0 can match only there, which makes this a prefix
        // test.
        EXPECT_EQ(failure.detail.rfind(c.detailStart, 0), 0u) << c.name << ": " << failure.detail;
    }
}

}  // namespace
}  // namespace ossavin
