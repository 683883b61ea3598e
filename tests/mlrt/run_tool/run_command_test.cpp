/*
 * Drives the command-line runner in process through tool::runCommand, with string streams standing
 * in for its output and error text. The fixture writes a small model folder into a temporary
 * directory; a test adds .npy inputs beside it, passes their paths as NAME=FILE arguments and
 * checks the exit status, the text and any output arrays read back. The cases cover prediction,
 * classifier output, the description of a model and the error messages.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "npy.h"
#include "run_command.h"
#include "support/mlrt/model_folder.h"

namespace mlrt::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

struct Result {
    int status;
    std::string out, err;
};

// The command has to finish before the streams are read, so its status is stored first. Failures
// come back as a status and text, which lets the tests compare both.
Result run(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    int status = tool::runCommand(args, out, err);
    return {status, out.str(), err.str()};
}

class RunCommand : public ::testing::Test {
protected:
    // Two independent paths with different types: x is cast to fp16 and doubled (0x1p+1 is 2), k
    // stays int32 and gains 1. Mixing up names or types between them would show in the results.
    void SetUp() override {
        folder_ = writeModelFolder(dir_.path() / "m.mlmodelc",
                                   program("tensor<fp32, [2, 2]> x, tensor<int32, [2]> k",
                                           "tensor<fp16, [2, 2]> h = cast(dtype = string(\"fp16\"), x = x);\n"
                                           "tensor<fp16, [2, 2]> y = mul(x = h, y = fp16(0x1p+1));\n"
                                           "tensor<int32, [2]> k2 = add(x = k, y = int32(1));",
                                           "y, k2"));
    }
    TempDir dir_;
    std::filesystem::path folder_;
};

TEST_F(RunCommand, RunsOnePredictionAndWritesEveryOutputInItsOwnType) {
    // These inputs and their doubles, up to 4.5 * 2 = 9, are exact in half precision, so the
    // results can be compared without a tolerance.
    tool::writeNpy(dir_.path() / "x.npy", makeArray({2, 2}, {1, 2, 3, 4.5}));
    tool::writeNpy(dir_.path() / "k.npy", makeArray({2}, {7, -1}, MultiArrayDataType::Int32));
    auto out = dir_.path() / "out";
    Result r = run({folder_.string(), "x=" + (dir_.path() / "x.npy").string(), "k=" + (dir_.path() / "k.npy").string(),
                    "-o", out.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    MultiArray y = tool::readNpy(out / "y.npy");
    // The input was Float32; the file must hold the model's own output type and not one widened on
    // the way out.
    EXPECT_EQ(y.dataType(), MultiArrayDataType::Float16);
    EXPECT_EQ(y.shape(), (Shape{2, 2}));
    EXPECT_EQ(values(y), (std::vector<double>{2, 4, 6, 9}));
    MultiArray k = tool::readNpy(out / "k2.npy");
    EXPECT_EQ(k.dataType(), MultiArrayDataType::Int32);
    EXPECT_EQ(values(k), (std::vector<double>{8, 0}));
}

// A classifier's label and probabilities are printed; they are not arrays.
TEST_F(RunCommand, PrintsAClassifiersLabelAndProbabilities) {
    auto folder = writeModelFolder(dir_.path() / "c.mlmodelc",
                                   program("tensor<fp32, [2]> p",
                                           "string label, dict<string, fp64> probs = classify(classes = "
                                           "list<string, 2>([\"no\", \"yes\"]), probabilities = p);",
                                           "label, probs"));
    // The larger probability is at index 1, so the label is the second class, "yes". Both values
    // are exact in binary and print without stray digits.
    tool::writeNpy(dir_.path() / "p.npy", makeArray({2}, {0.25, 0.75}));
    Result r = run({folder.string(), "p=" + (dir_.path() / "p.npy").string(), "-o", (dir_.path() / "out").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "label: yes\nprobs:\n  no: 0.25\n  yes: 0.75\n");
    EXPECT_THAT(run({"--describe", folder.string()}).out, HasSubstr("probs: Dictionary"));
}

TEST_F(RunCommand, DescribePrintsTheDescription) {
    Result r = run({"--describe", folder_.string()});
    ASSERT_EQ(r.status, 0);
    // The escape is the multiplication sign between the dimensions.
    EXPECT_THAT(r.out, HasSubstr("x: MultiArray (Float32 2 \u00d7 2)"));
    EXPECT_THAT(r.out, HasSubstr("y: MultiArray (Float16 2 \u00d7 2)"));
}

TEST_F(RunCommand, FailuresExitWithStatus2AndAnErrorLine) {
    tool::writeNpy(dir_.path() / "x.npy", makeArray({2, 2}, {1, 2, 3, 4}));
    tool::writeNpy(dir_.path() / "bad.npy", makeArray({3}, {1, 2, 3}));
    // Writes an .npy file by hand, for headers that writeNpy is not asked to make. The explicit
    // length 8 keeps the zero byte that ends the version number. The header length is two bytes,
    // low byte first, with the high one fixed at zero, so a header must stay under 256 characters.
    // Eight zero bytes follow as data.
    auto npy = [&](const std::string& name, const std::string& header) {
        std::string bytes("\x93NUMPY\x01\x00", 8);
        bytes += static_cast<char>(header.size());
        bytes += '\0';
        std::ofstream(dir_.path() / name, std::ios::binary) << bytes << header << std::string(8, '\0');
    };
    // Both files are well formed and differ from a readable one in a single point: the element
    // type here, the storage order in the next.
    npy("i8.npy", "{'descr': '<i8', 'fortran_order': False, 'shape': (1,), }\n");
    npy("f.npy", "{'descr': '<f4', 'fortran_order': True, 'shape': (1,), }\n");
    std::string x = "x=" + (dir_.path() / "x.npy").string();
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // Where k is the faulty input, a valid x is passed too, so that a missing x cannot be the
    // error reported. An empty command line counts as an error as well and yields the usage text.
    const std::vector<Case> cases = {
        {{}, "usage: mlrt-run"},
        {{"--bogus", folder_.string()}, "unknown option --bogus"},
        {{(dir_.path() / "none.mlmodelc").string()}, "no model at"},
        {{folder_.string(), x}, "missing input 'k'"},
        {{folder_.string(), "nope=" + (dir_.path() / "x.npy").string()}, "no input named 'nope'"},
        {{folder_.string(), "x"}, "expected INPUT_NAME=FILE.npy"},
        {{folder_.string(), "k=" + (dir_.path() / "bad.npy").string(), x}, "declares tensor<int32, [2]>"},
        {{folder_.string(), "k=" + (dir_.path() / "i8.npy").string(), x}, "unsupported dtype '<i8'"},
        {{folder_.string(), "k=" + (dir_.path() / "f.npy").string(), x}, "only C-order"},
        {{"--function", "other", folder_.string()}, "no function named 'other'"},
    };
    for (const auto& c : cases) {
        Result r = run(c.args);
        EXPECT_EQ(r.status, 2) << c.message;
        EXPECT_THAT(r.err, StartsWith("error: "));
        EXPECT_THAT(r.err, HasSubstr(c.message));
    }
}

}  // namespace
}  // namespace mlrt::testing
