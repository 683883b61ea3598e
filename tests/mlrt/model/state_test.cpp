/*
 * Runs small model programs whose states persist between predictions and checks what a state holds
 * before and after. The usual path is to build a program text, load it through ProgramRunner or a
 * model folder, get a State from makeState, pass it to prediction, then compare the outputs with
 * the state's own arrays. The model and the state are separate objects: one model drives several
 * states, and one state is passed to two loaded functions. Other tests start a state from the
 * caller's arrays and check whether memory is shared or copied, or expect a ModelError for misuse.
 * Inputs are mostly small values that binary16 holds exactly, so results are compared with plain
 * equality.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <map>

#include "mlrt/array/half.h"
#include "mlrt/array/model_error.h"
#include "support/mlrt/model_folder.h"

namespace mlrt::testing {
namespace {

// acc += x on every prediction; returns the new total and the previous one.
const std::string kAccumulator = program("tensor<fp16, [2]> x, state<tensor<fp16, [2]>> acc",
                                         "tensor<fp16, [2]> before = read_state(input = acc);\n"
                                         "tensor<fp16, [2]> total = add(x = before, y = x);\n"
                                         "write_state(data = total, input = acc);\n"
                                         "tensor<fp16, [2]> after = read_state(input = acc);",
                                         "after, before");

// One state object carries the total from call to call, while the input stays the same. Both
// numbers are exact in binary16 for these counts, so no tolerance is needed.
TEST(State, AStatefulProgramAccumulatesAcrossPredictions) {
    ProgramRunner runner(kAccumulator);
    auto& model = *runner.model();
    // Fatal on a wrong count, because the next lines index element 0.
    ASSERT_EQ(model.description().states.size(), 1u);
    EXPECT_EQ(model.description().states[0].name, "acc");
    EXPECT_EQ(model.description().states[0].dataType, MultiArrayDataType::Float16);
    auto state = model.makeState();
    // A state made without initial values reads as zeros before the first prediction.
    EXPECT_EQ(values(state->multiArray("acc")), (std::vector<double>{0, 0}));
    DictionaryFeatureProvider in{{"x", makeArray({2}, {1, 0.5}, MultiArrayDataType::Float16)}};
    for (int i = 1; i <= 3; ++i) {
        auto out = model.prediction(in, *state);
        // In round i the program adds {1, 0.5} to the total of round i - 1. For i = 3, "before" is
        // {2, 1} and "after" is {3, 1.5}, which shows that the first read_state yields the value
        // from before the write even though the same state is overwritten later in the program.
        EXPECT_EQ(values(out->multiArray("after")), (std::vector<double>{double(i), 0.5 * i}));
        EXPECT_EQ(values(out->multiArray("before")), (std::vector<double>{double(i - 1), 0.5 * (i - 1)}));
    }
    EXPECT_EQ(values(state->multiArray("acc")), (std::vector<double>{3, 1.5}));

    // The caller may overwrite the buffer between predictions.
    state->withMultiArray("acc", [](MultiArray& a) { a.setValue(0, 100); });
    // The edit replaced element 0 of {3, 1.5} with 100, so adding {1, 0.5} gives {101, 2}. Element
    // 1 carries on from its earlier total.
    auto out = model.prediction(in, *state);
    EXPECT_EQ(values(out->multiArray("after")), (std::vector<double>{101, 2}));

    // Another state starts from zero again; the first is left alone.
    auto fresh = model.makeState();
    out = model.prediction(in, *fresh);
    EXPECT_EQ(values(out->multiArray("after")), (std::vector<double>{1, 0.5}));
    EXPECT_EQ(values(state->multiArray("acc")), (std::vector<double>{101, 2}));
}

// relu takes the state itself as its operand instead of a value obtained through read_state, which
// must be refused with a message naming the remedy.
TEST(State, StatesOnlyReachTheStateOps) {
    try {
        // Loading, making the state and predicting all sit inside the try block, so the test
        // accepts the error from whichever of the three stages raises it.
        ProgramRunner runner(
            program("tensor<fp16, [2]> x, state<tensor<fp16, [2]>> acc", "tensor<fp16, [2]> y = relu(x = acc);", "y"));
        auto state = runner.model()->makeState();
        runner.model()->prediction(DictionaryFeatureProvider{{"x", makeArray({2}, {1, 1})}}, *state);
        FAIL() << "expected an error";
    } catch (const ModelError& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr("is a state; read it with read_state"));
    }
}

// Three ways to lack the right state: none passed, an unknown name asked for, and a state object
// made by a model that declares none.
TEST(State, StatefulModelsNeedAState) {
    ProgramRunner runner(kAccumulator);
    // This array has makeArray's default element type, not Float16. Other tests here feed such
    // arrays to fp16 inputs successfully, so the element type is not what makes these predictions
    // throw.
    DictionaryFeatureProvider in{{"x", makeArray({2}, {1, 1})}};
    EXPECT_THROW(runner.model()->prediction(in), ModelError);
    EXPECT_THROW(runner.model()->makeState()->multiArray("nope"), ModelError);
    ProgramRunner stateless(program("tensor<fp32, [2]> x", "tensor<fp32, [2]> y = relu(x = x);", "y"));
    // A model without states still returns a state object, with an empty list of names. Passing it
    // to the accumulator must fail because it holds no "acc".
    auto empty = stateless.model()->makeState();
    EXPECT_TRUE(empty->names().empty());
    EXPECT_THROW(runner.model()->prediction(in, *empty), ModelError);
}

// Two states: `acc` += x on every prediction (returned after the update),
// and `bias`, read and returned as it is.
const std::string kTwoStates =
    program("tensor<fp16, [2]> x, state<tensor<fp16, [2]>> acc, state<tensor<fp16, [2, 2]>> bias",
            "tensor<fp16, [2]> before = read_state(input = acc);\n"
            "tensor<fp16, [2]> total = add(x = before, y = x);\n"
            "write_state(data = total, input = acc);\n"
            "tensor<fp16, [2, 2]> b = read_state(input = bias);",
            "total, b");

// A contiguous half-float array becomes the state's buffer itself: the
// prediction's update shows through the caller's handle. Anything else is
// converted into a buffer of its own, which the prediction leaves the
// caller's array out of.
TEST(State, StartsFromGivenArraysTakingHalfFloatsWithoutACopy) {
    ProgramRunner runner(kTwoStates);
    const Model& model = *runner.model();
    // The 9s are padding that the strided views below must skip. Stride 2 over this row picks
    // elements 0 and 2, giving {1, 2}. Strides {3, 1} over the 2 by 3 array pick offsets 0, 1, 3
    // and 4, giving {1, 2, 3, 4}. A conversion that ignored the strides would let a 9 through.
    const MultiArray paddedRow = makeArray({4}, {1, 9, 2, 9}, MultiArrayDataType::Float16);
    const MultiArray padded = makeArray({2, 3}, {1, 2, 9, 3, 4, 9}, MultiArrayDataType::Float16);
    const MultiArray twoByTwo = makeArray({2, 2}, {1, 2, 3, 4});
    const struct {
        const char* name;
        MultiArray acc;
        MultiArray bias;
        // Whether the state must use the memory of acc itself. This holds just for the contiguous
        // Float16 case.
        bool accShared;
        // What bias must read as once stored in binary16. In the single-float case 0.1 becomes its
        // nearest half, and 70000 becomes infinity because the largest finite half is 65504.
        std::vector<double> biasValues;
    } cases[] = {
        {"half floats",
         makeArray({2}, {1, 2}, MultiArrayDataType::Float16),
         makeArray({2, 2}, {1, 2, 3, 4}, MultiArrayDataType::Float16),
         true,
         {1, 2, 3, 4}},
        {"single floats rounded to half",
         makeArray({2}, {1, 2}),
         makeArray({2, 2}, {0.1, 2, 3, 70000}),
         false,
         {roundToHalf(0.1f), 2, 3, std::numeric_limits<double>::infinity()}},
        {"integers", makeArray({2}, {1, 2}, MultiArrayDataType::Int32), twoByTwo, false, {1, 2, 3, 4}},
        {"strided views of half floats",
         MultiArray::view(paddedRow, 0, {2}, {2}),
         MultiArray::view(padded, 0, {2, 2}, {3, 1}),
         false,
         {1, 2, 3, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken as a separate vector before the prediction, since in the shared case the update
        // changes the memory behind c.acc even though the handle is const.
        const std::vector<double> accBefore = values(c.acc);
        auto state = model.makeState({{"acc", c.acc}, {"bias", c.bias}});
        EXPECT_EQ(state->multiArray("acc").sharesStorageWith(c.acc), c.accShared);
        // Sharing storage alone would also be true of a view at another offset. Equal data
        // pointers show that the state starts at the same element.
        EXPECT_EQ(state->multiArray("acc").data() == c.acc.data(), c.accShared);
        auto out = model.prediction(DictionaryFeatureProvider{{"x", makeArray({2}, {10, 20})}}, *state);
        EXPECT_EQ(values(out->multiArray("total")), (std::vector<double>{11, 22}));
        EXPECT_EQ(values(out->multiArray("b")), c.biasValues);
        EXPECT_EQ(values(state->multiArray("acc")), (std::vector<double>{11, 22}));
        // The caller's array shows {1, 2} + {10, 20} = {11, 22} if its buffer was taken, and its
        // old values if it was converted.
        EXPECT_EQ(values(c.acc), (c.accShared ? std::vector<double>{11, 22} : accBefore));
    }
    // A state left out starts at zero.
    auto partly = model.makeState({{"bias", twoByTwo}});
    // With just bias given, acc falls back to zeros, as it does when makeState is called without
    // arguments.
    EXPECT_EQ(values(partly->multiArray("acc")), (std::vector<double>{0, 0}));
    EXPECT_EQ(values(partly->multiArray("bias")), (std::vector<double>{1, 2, 3, 4}));
}

// Two states given the same memory would update each other: the second is
// copied instead.
TEST(State, GivenArraysThatOverlapAreNotSharedByTwoStates) {
    // The program reads b after writing a, so a write to shared memory would show up in b0.
    ProgramRunner runner(program("tensor<fp16, [2]> x, state<tensor<fp16, [2]>> a, state<tensor<fp16, [2]>> b",
                                 "tensor<fp16, [2]> a0 = read_state(input = a);\n"
                                 "tensor<fp16, [2]> a1 = add(x = a0, y = x);\n"
                                 "write_state(data = a1, input = a);\n"
                                 "tensor<fp16, [2]> b0 = read_state(input = b);",
                                 "a1, b0"));
    // The views cover elements 0 to 1 and 1 to 2, so they overlap in the middle element, which
    // holds 2.
    const MultiArray cache = makeArray({3}, {1, 2, 3}, MultiArrayDataType::Float16);
    auto state =
        runner.model()->makeState({{"a", MultiArray::view(cache, 0, {2})}, {"b", MultiArray::view(cache, 1, {2})}});
    // The state a keeps the caller's memory and b gets its own, although b's view is contiguous
    // Float16 too. The overlap is what forces the copy.
    EXPECT_TRUE(state->multiArray("a").sharesStorageWith(cache));
    EXPECT_FALSE(state->multiArray("b").sharesStorageWith(cache));
    auto out = runner.model()->prediction(DictionaryFeatureProvider{{"x", makeArray({2}, {10, 10})}}, *state);
    // a becomes {1, 2} + 10 = {11, 12}, which puts 12 into the middle element of the cache. b0
    // must still start with 2; with shared memory it would start with 12. The last element of the
    // cache stays 3.
    EXPECT_EQ(values(out->multiArray("a1")), (std::vector<double>{11, 12}));
    EXPECT_EQ(values(out->multiArray("b0")), (std::vector<double>{2, 3}));
    EXPECT_EQ(values(cache), (std::vector<double>{11, 12, 3}));
}

// An initial value must name a declared state, match its shape and have data. The three refusals
// share one error kind and differ in their message. The shape case passes [4] for [2, 2]: four
// elements in both, so an equal element count is not enough.
TEST(State, RefusesGivenArraysThatFitNoState) {
    ProgramRunner runner(kTwoStates);
    const struct {
        const char* name;
        std::map<std::string, MultiArray> initial;
        std::string message;
    } cases[] = {
        {"unknown name",
         {{"accumulator", makeArray({2}, {1, 2}, MultiArrayDataType::Float16)}},
         "no state named 'accumulator'"},
        {"another shape",
         {{"bias", makeArray({4}, {1, 2, 3, 4}, MultiArrayDataType::Float16)}},
         "the initial value of state 'bias' has shape [4] but the state has [2, 2]"},
        {"no data", {{"acc", MultiArray()}}, "the initial value of state 'acc' has no data"},
    };
    for (const auto& c : cases) {
        try {
            runner.model()->makeState(c.initial);
            // Records the failure without leaving the test, so the remaining cases still run. FAIL
            // would return here.
            ADD_FAILURE() << c.name << ": expected an error";
        } catch (const ModelError& e) {
            EXPECT_EQ(e.kind(), ModelError::Kind::featureType) << c.name;
            EXPECT_THAT(e.what(), ::testing::HasSubstr(c.message)) << c.name;
        }
    }
}

// Type words name variables when no '<' or '(' follows them: converters keep
// `state` (and `list`, `tensor`) as input and value names.
TEST(State, TypeWordsAreAcceptedAsVariableNames) {
    {
        ProgramRunner runner(program("tensor<fp32, [2]> state, tensor<fp32, [2]> list",
                                     "tensor<fp32, [2]> tensor = add(x = state, y = list);\n"
                                     "tensor<fp32, [2]> y = mul(x = tensor, y = fp32(0x1p+1));",
                                     "y, tensor"));
        auto out = runner.run(
            DictionaryFeatureProvider{{"state", makeArray({2}, {1, 2})}, {"list", makeArray({2}, {10, 20})}});
        // "tensor" is both a type word and the name of the sum: {1, 2} + {10, 20} = {11, 22}, then
        // doubled by 0x1p+1, which is 2, to {22, 44}.
        EXPECT_EQ(values(out->multiArray("y")), (std::vector<double>{22, 44}));
        EXPECT_EQ(values(out->multiArray("tensor")), (std::vector<double>{11, 22}));
    }
    {
        // Here one declaration uses the word twice, first as the type and then as the state's
        // name, which read_state and write_state refer to afterwards.
        ProgramRunner runner(program("tensor<fp16, [2]> x, state<tensor<fp16, [2]>> state",
                                     "tensor<fp16, [2]> before = read_state(input = state);\n"
                                     "tensor<fp16, [2]> total = add(x = before, y = x);\n"
                                     "write_state(data = total, input = state);",
                                     "total"));
        auto state = runner.model()->makeState();
        DictionaryFeatureProvider in{{"x", makeArray({2}, {1, 0.5})}};
        // The first output is dropped. This call is there to leave {1, 0.5} in the state, so that
        // the second one yields {2, 1}.
        runner.model()->prediction(in, *state);
        auto out = runner.model()->prediction(in, *state);
        EXPECT_EQ(values(out->multiArray("total")), (std::vector<double>{2, 1}));
        EXPECT_EQ(values(state->multiArray("state")), (std::vector<double>{2, 1}));
    }
}

// A key/value cache in two fp16 states, shared by the two functions of one
// program: "prefill" writes a block of rows, "decode" one row, each at the
// row an input names. One state object serves both loaded functions.
const std::string kCacheProgram = R"(program(1.3)
{
    func prefill<ios18>(tensor<fp16, [2, 2]> rows, tensor<int32, [1]> pos, state<tensor<fp16, [4, 2]>> keys, state<tensor<fp16, [4, 2]>> values) {
        tensor<int32, [2]> begin = concat(axis = int32(0), values = (pos, tensor<int32, [1]>([0])));
        tensor<int32, [2]> end = add(x = begin, y = tensor<int32, [2]>([2, 2]));
        tensor<fp16, [4, 2]> k0 = read_state(input = keys);
        tensor<fp16, [4, 2]> k1 = slice_update(begin = begin, end = end, update = rows, x = k0);
        write_state(data = k1, input = keys);
        tensor<fp16, [2, 2]> doubled = mul(x = rows, y = fp16(0x1p+1));
        tensor<fp16, [4, 2]> v0 = read_state(input = values);
        tensor<fp16, [4, 2]> v1 = slice_update(begin = begin, end = end, update = doubled, x = v0);
        write_state(data = v1, input = values);
    } -> (k1);
    func decode<ios18>(tensor<fp16, [1, 2]> row, tensor<int32, [1]> pos, state<tensor<fp16, [4, 2]>> keys, state<tensor<fp16, [4, 2]>> values) {
        tensor<int32, [2]> begin = concat(axis = int32(0), values = (pos, tensor<int32, [1]>([0])));
        tensor<int32, [2]> end = add(x = begin, y = tensor<int32, [2]>([1, 2]));
        tensor<fp16, [4, 2]> k0 = read_state(input = keys);
        tensor<fp16, [4, 2]> k1 = slice_update(begin = begin, end = end, update = row, x = k0);
        write_state(data = k1, input = keys);
        tensor<fp16, [1, 2]> doubled = mul(x = row, y = fp16(0x1p+1));
        tensor<fp16, [4, 2]> v0 = read_state(input = values);
        tensor<fp16, [4, 2]> v1 = slice_update(begin = begin, end = end, update = doubled, x = v0);
        write_state(data = v1, input = values);
        tensor<fp16, []> total = reduce_sum(x = v1);
    } -> (k1, total);
}
)";

// Loads one named function of the program in the folder. Calling it twice on the same folder gives
// two models, and the tests rely on a state made by one being usable with the other.
std::shared_ptr<Model> loadFunction(const std::filesystem::path& folder, const char* function) {
    ModelConfiguration config;
    config.functionName = function;
    return Model::load(folder, config);
}

// The state comes from prefill and is then passed to decode, which works because both functions
// declare states with the same names, types and shapes.
TEST(State, TwoFunctionsShareOneCacheOfSeveralStates) {
    TempDir dir;
    auto folder = writeModelFolder(dir.path() / "cache.mlmodelc", kCacheProgram);
    auto prefill = loadFunction(folder, "prefill");
    auto decode = loadFunction(folder, "decode");
    // Fatal on a wrong count because index 1 is read next. That index also pins the order of the
    // description to the order of declaration, keys before values.
    ASSERT_EQ(decode->description().states.size(), 2u);
    EXPECT_EQ(decode->description().states[1].name, "values");

    auto state = prefill->makeState();
    auto pos = [](double p) { return makeArray({1}, {p}, MultiArrayDataType::Int32); };
    // With pos 0 the slice runs from [0, 0] to [2, 2], so rows 0 and 1 of keys become {1, 2, 3, 4}
    // and those of values the doubled {2, 4, 6, 8}.
    prefill->prediction(DictionaryFeatureProvider{{"rows", makeArray({2, 2}, {1, 2, 3, 4})}, {"pos", pos(0)}}, *state);
    auto out =
        decode->prediction(DictionaryFeatureProvider{{"row", makeArray({1, 2}, {5, 6})}, {"pos", pos(2)}}, *state);
    // With pos 2 the slice is [2, 0] to [3, 2], so {5, 6} lands in row 2 behind the prefilled
    // rows, and row 3 is still zero.
    EXPECT_EQ(values(out->multiArray("k1")), (std::vector<double>{1, 2, 3, 4, 5, 6, 0, 0}));
    // The total sums the doubled cache: 2 + 4 + 6 + 8 + 10 + 12 = 42. Summing keys would give 21,
    // so this tells the two states apart.
    EXPECT_EQ(values(out->multiArray("total")), (std::vector<double>{42}));
    EXPECT_EQ(values(state->multiArray("values")), (std::vector<double>{2, 4, 6, 8, 10, 12, 0, 0}));

    // The last row, then one past the end: the update no longer fits and
    // the prediction fails without touching the cache.
    decode->prediction(DictionaryFeatureProvider{{"row", makeArray({1, 2}, {7, 8})}, {"pos", pos(3)}}, *state);
    // With pos 3 the slice ends at [4, 2], exactly the cache's size. The next call's pos 4 would
    // end at row 5 of 4.
    EXPECT_EQ(values(state->multiArray("keys")), (std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_THROW(
        decode->prediction(DictionaryFeatureProvider{{"row", makeArray({1, 2}, {9, 9})}, {"pos", pos(4)}}, *state),
        ModelError);
    EXPECT_EQ(values(state->multiArray("keys")), (std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8}));
}

// A cache handed to the decode function as its state gives the same
// outputs, step after step, as the same values copied into a fresh state.
TEST(State, AStateTakingItsCacheDecodesLikeOneSeededByCopying) {
    TempDir dir;
    auto decode = loadFunction(writeModelFolder(dir.path() / "cache.mlmodelc", kCacheProgram), "decode");
    // Rows 0 and 1 stand for positions already decoded, and rows 2 and 3 are free for the two
    // steps below.
    const MultiArray keys = makeArray({4, 2}, {1, 2, 3, 4, 0, 0, 0, 0}, MultiArrayDataType::Float16);
    const MultiArray vals = makeArray({4, 2}, {0.5, 1, 1.5, 2, 0, 0, 0, 0}, MultiArrayDataType::Float16);
    auto copied = decode->makeState();
    // Copying into the state's own buffers leaves keys and vals untouched, so the two states
    // compared below have no memory in common.
    copied->withMultiArray("keys", [&](MultiArray& a) { a.copyFrom(keys); });
    copied->withMultiArray("values", [&](MultiArray& a) { a.copyFrom(vals); });
    auto taken = decode->makeState({{"keys", keys}, {"values", vals}});
    // Had the arrays been copied here too, the comparison would be between two copied states and
    // would prove nothing, so the test stops.
    ASSERT_TRUE(taken->multiArray("keys").sharesStorageWith(keys));
    for (int pos = 2; pos < 4; ++pos) {
        // The new row is exact in binary16, for example {2.25, -2.5} at position 2. The second
        // step reads the cache left by the first, so an error in the first write would carry over
        // into its outputs.
        DictionaryFeatureProvider in{{"row", makeArray({1, 2}, {pos + 0.25, -pos - 0.5})},
                                     {"pos", makeArray({1}, {double(pos)}, MultiArrayDataType::Int32)}};
        auto expected = decode->prediction(in, *copied);
        auto got = decode->prediction(in, *taken);
        SCOPED_TRACE(pos);
        EXPECT_EQ(values(got->multiArray("k1")), values(expected->multiArray("k1")));
        EXPECT_EQ(values(got->multiArray("total")), values(expected->multiArray("total")));
    }
    // The caller's own handles now hold the decoded rows, because the state wrote into their
    // memory. They must match the cache that was seeded by copying.
    EXPECT_EQ(values(keys), values(copied->multiArray("keys")));
    EXPECT_EQ(values(vals), values(copied->multiArray("values")));
}

}  // namespace
}  // namespace mlrt::testing
