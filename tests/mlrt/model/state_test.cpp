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

}  // namespace
}  // namespace mlrt::testing
