#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

TEST(State, AStatefulProgramAccumulatesAcrossPredictions) {
    ProgramRunner runner(kAccumulator);
    auto& model = *runner.model();
    ASSERT_EQ(model.description().states.size(), 1u);
    EXPECT_EQ(model.description().states[0].name, "acc");
    EXPECT_EQ(model.description().states[0].dataType, MultiArrayDataType::Float16);
    auto state = model.makeState();
    EXPECT_EQ(values(state->multiArray("acc")), (std::vector<double>{0, 0}));
    DictionaryFeatureProvider in{{"x", makeArray({2}, {1, 0.5}, MultiArrayDataType::Float16)}};
    for (int i = 1; i <= 3; ++i) {
        auto out = model.prediction(in, *state);
        EXPECT_EQ(values(out->multiArray("after")), (std::vector<double>{double(i), 0.5 * i}));
        EXPECT_EQ(values(out->multiArray("before")), (std::vector<double>{double(i - 1), 0.5 * (i - 1)}));
    }
    EXPECT_EQ(values(state->multiArray("acc")), (std::vector<double>{3, 1.5}));

    // The caller may overwrite the buffer between predictions.
    state->withMultiArray("acc", [](MultiArray& a) { a.setValue(0, 100); });
    auto out = model.prediction(in, *state);
    EXPECT_EQ(values(out->multiArray("after")), (std::vector<double>{101, 2}));

    // Another state starts from zero again; the first is left alone.
    auto fresh = model.makeState();
    out = model.prediction(in, *fresh);
    EXPECT_EQ(values(out->multiArray("after")), (std::vector<double>{1, 0.5}));
    EXPECT_EQ(values(state->multiArray("acc")), (std::vector<double>{101, 2}));
}

TEST(State, StatesOnlyReachTheStateOps) {
    try {
        ProgramRunner runner(
            program("tensor<fp16, [2]> x, state<tensor<fp16, [2]>> acc", "tensor<fp16, [2]> y = relu(x = acc);", "y"));
        auto state = runner.model()->makeState();
        runner.model()->prediction(DictionaryFeatureProvider{{"x", makeArray({2}, {1, 1})}}, *state);
        FAIL() << "expected an error";
    } catch (const ModelError& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr("is a state; read it with read_state"));
    }
}

TEST(State, StatefulModelsNeedAState) {
    ProgramRunner runner(kAccumulator);
    DictionaryFeatureProvider in{{"x", makeArray({2}, {1, 1})}};
    EXPECT_THROW(runner.model()->prediction(in), ModelError);
    EXPECT_THROW(runner.model()->makeState()->multiArray("nope"), ModelError);
    ProgramRunner stateless(program("tensor<fp32, [2]> x", "tensor<fp32, [2]> y = relu(x = x);", "y"));
    auto empty = stateless.model()->makeState();
    EXPECT_TRUE(empty->names().empty());
    EXPECT_THROW(runner.model()->prediction(in, *empty), ModelError);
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
        EXPECT_EQ(values(out->multiArray("y")), (std::vector<double>{22, 44}));
        EXPECT_EQ(values(out->multiArray("tensor")), (std::vector<double>{11, 22}));
    }
    {
        ProgramRunner runner(program("tensor<fp16, [2]> x, state<tensor<fp16, [2]>> state",
                                     "tensor<fp16, [2]> before = read_state(input = state);\n"
                                     "tensor<fp16, [2]> total = add(x = before, y = x);\n"
                                     "write_state(data = total, input = state);",
                                     "total"));
        auto state = runner.model()->makeState();
        DictionaryFeatureProvider in{{"x", makeArray({2}, {1, 0.5})}};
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

TEST(State, TwoFunctionsShareOneCacheOfSeveralStates) {
    TempDir dir;
    auto folder = writeModelFolder(dir.path() / "cache.mlmodelc", kCacheProgram);
    ModelConfiguration config;
    config.functionName = "prefill";
    auto prefill = Model::load(folder, config);
    config.functionName = "decode";
    auto decode = Model::load(folder, config);
    ASSERT_EQ(decode->description().states.size(), 2u);
    EXPECT_EQ(decode->description().states[1].name, "values");

    auto state = prefill->makeState();
    auto pos = [](double p) { return makeArray({1}, {p}, MultiArrayDataType::Int32); };
    prefill->prediction(DictionaryFeatureProvider{{"rows", makeArray({2, 2}, {1, 2, 3, 4})}, {"pos", pos(0)}}, *state);
    auto out =
        decode->prediction(DictionaryFeatureProvider{{"row", makeArray({1, 2}, {5, 6})}, {"pos", pos(2)}}, *state);
    EXPECT_EQ(values(out->multiArray("k1")), (std::vector<double>{1, 2, 3, 4, 5, 6, 0, 0}));
    EXPECT_EQ(values(out->multiArray("total")), (std::vector<double>{42}));
    EXPECT_EQ(values(state->multiArray("values")), (std::vector<double>{2, 4, 6, 8, 10, 12, 0, 0}));

    // The last row, then one past the end: the update no longer fits and
    // the prediction fails without touching the cache.
    decode->prediction(DictionaryFeatureProvider{{"row", makeArray({1, 2}, {7, 8})}, {"pos", pos(3)}}, *state);
    EXPECT_EQ(values(state->multiArray("keys")), (std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_THROW(
        decode->prediction(DictionaryFeatureProvider{{"row", makeArray({1, 2}, {9, 9})}, {"pos", pos(4)}}, *state),
        ModelError);
    EXPECT_EQ(values(state->multiArray("keys")), (std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8}));
}

}  // namespace
}  // namespace mlrt::testing
