#include <gtest/gtest.h>

#include "support/mlrt/input_echo.h"
#include "support/mlrt/model_folder.h"

namespace mlrt::testing {
namespace {

// The statements stand-in programs use to show their inputs: an echo of two
// inputs of different types at an offset, cut at the output's end; a
// weighted sum; and scores favouring the index a value names.
TEST(InputEcho, EchoesSumsAndFavoursWhatTheProgramReceived) {
    const std::string body = echoValues("echo", {2, 4}, {{"a", "fp32", {1, 3}}, {"b", "int32", {3}}}, 3) +
                             weightedSum("sum", {"a", "fp32", {1, 3}}, {1.0f, 10.0f, 100.0f}) +
                             scoresFavouring("scores", {2, 5}, 5, "sum", 7.0f);
    const ProgramRunner runner(program("tensor<fp32, [1, 3]> a, tensor<int32, [3]> b", body, "echo, sum, scores"));
    const auto outputs = runner.run(DictionaryFeatureProvider{
        {"a", makeArray({1, 3}, {0.5, -2, 0.03})}, {"b", makeArray({3}, {7, 8, 9}, MultiArrayDataType::Int32)}});
    EXPECT_EQ(values(outputs->multiArray("echo")), (std::vector<double>{0, 0, 0, 0.5, -2, 0.03f, 7, 8}));
    EXPECT_FLOAT_EQ(values(outputs->multiArray("sum")).at(0), -16.5f);
    // -16.5 rounds to -16 (or -17): outside the row, nothing is favoured.
    EXPECT_EQ(values(outputs->multiArray("scores")), std::vector<double>(10, 0.0));

    const auto favoured = runner.run(DictionaryFeatureProvider{
        {"a", makeArray({1, 3}, {2, 0.1, 0})}, {"b", makeArray({3}, {0, 0, 0}, MultiArrayDataType::Int32)}});
    EXPECT_EQ(values(favoured->multiArray("scores")), (std::vector<double>{0, 0, 0, 7, 0, 0, 0, 0, 7, 0}));
}

}  // namespace
}  // namespace mlrt::testing
