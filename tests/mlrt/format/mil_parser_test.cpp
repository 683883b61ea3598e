/*
 * Feeds MIL program text to parseProgram and checks the Program tree that valid text yields and
 * the ModelError that invalid text raises. Trees are read by position, from Program to Function to
 * Operation and down to argument bindings and literal values, so the expected indexes follow the
 * order in which things are written in the text. Failing inputs are matched on a fragment of the
 * message and its position prefix or, for very deep and cut-off texts, on the exception type
 * alone.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "mlrt/array/model_error.h"
#include "mlrt/format/mil_parser.h"

namespace mlrt::mil {
namespace {

using ::testing::HasSubstr;

// Both the structure test and the truncation test read this text. The first looks operations up by
// index, so inserting a statement here shifts its expectations; the second counts on the text
// ending in a closing brace and one newline. As a raw string it ends at the first closing
// parenthesis followed by a quote, so the MIL text must not contain that pair.
const char* kCompilerStyle = R"(program(1.3)
[buildInfo = dict<string, string>({{"coremlc-component-MIL", "3520.4.1"}, {"coremlc-version", "3520.5.1"}})]
{
    func main<ios17>(tensor<fp32, [1, 4]> x, state<tensor<fp16, [2]>> cache) [FlexibleShapeInformation = tuple<tuple<string, dict<string, tensor<int32, [?]>>>>((("DefaultShapes", {{"x", [1, 4]}})))] {
            tensor<fp16, [4, 4]> w = const()[name = string("w"), val = tensor<fp16, [4, 4]>(BLOBFILE(path = string("@model_path/weights/weight.bin"), offset = uint64(64)))];
            string to16 = const()[name = string("to16"), val = string("fp16")];
            tensor<fp16, [1, 4]> x16 = cast(dtype = to16, x = x)[name = string("cast_0")];
            tensor<fp16, [1, 4]> h = matmul(transpose_x = bool(false), transpose_y = bool(true), x = x16, y = w)[name = string("mm_0")];
            fp16 two = const()[val = fp16(0x1p+1)];
            tensor<fp16, [1, 2]> a, tensor<fp16, [1, 2]> b = split(axis = int32(1), num_splits = int32(2), x = h);
            (tensor<fp16, [1, 2]> c, tensor<int32, [1, 2]> d) = topk(k = int32(2), x = h);
            tensor<fp16, [1, 4]> cat = concat(axis = int32(1), values = (a, b));
            write_state(data = tensor<fp16, [2]>([0x1p+0, -inf]), input = cache);
            tensor<fp32, [1, 4]> y = cast(dtype = string("fp32"), x = cat)[name = string("cast_1")];
        } -> (y, d);
}
)";

TEST(MilParser, ReadsCompilerOutputStructure) {
    Program p = parseProgram(kCompilerStyle);
    EXPECT_EQ(p.version, "1.3");
    ASSERT_EQ(p.attributes.size(), 1u);
    EXPECT_EQ(p.attributes[0].first, "buildInfo");
    ASSERT_EQ(p.functions.size(), 1u);
    const Function& f = p.functions[0];
    EXPECT_EQ(f.name, "main");
    EXPECT_EQ(f.opset, "ios17");
    EXPECT_EQ(opsetNumber(f.opset), 17);
    ASSERT_EQ(f.parameters.size(), 2u);
    EXPECT_EQ(f.parameters[0].type.dims, (std::vector<std::int64_t>{1, 4}));
    EXPECT_EQ(f.parameters[1].type.kind, Type::Kind::State);
    // A state type reports the element type of the tensor it wraps, here fp16, beside its own
    // kind.
    EXPECT_EQ(f.parameters[1].type.dtype, DType::F16);
    EXPECT_EQ(f.attributes[0].first, "FlexibleShapeInformation");
    // Asserted because the checks below index into this list. Each statement counts as one
    // operation, the consts and the write_state without results included.
    ASSERT_EQ(f.operations.size(), 10u);
    const Operation& w = f.operations[0];
    ASSERT_TRUE(w.attributes[1].second.blob.has_value());
    EXPECT_EQ(w.attributes[1].second.blob->path, "@model_path/weights/weight.bin");
    EXPECT_EQ(w.attributes[1].second.blob->offset, 64u);
    EXPECT_EQ(f.operations[1].attributes[1].second.strings, (std::vector<std::string>{"fp16"}));
    // The hex float 0x1p+1 is 1 times 2 to the power 1. A scalar is stored as a vector of one
    // element.
    EXPECT_EQ(f.operations[4].attributes[0].second.numbers, (std::vector<double>{2.0}));
    EXPECT_EQ(f.operations[5].results.size(), 2u);  // unparenthesized multi-result
    EXPECT_EQ(f.operations[6].results.size(), 2u);  // parenthesized multi-result
    EXPECT_EQ(f.operations[7].arguments[1].second.kind, Binding::Kind::Tuple);
    EXPECT_EQ(f.operations[7].arguments[1].second.items.size(), 2u);
    const Operation& ws = f.operations[8];
    EXPECT_EQ(ws.type, "write_state");
    EXPECT_TRUE(ws.results.empty());
    EXPECT_EQ(ws.arguments[0].second.kind, Binding::Kind::Literal);
    EXPECT_TRUE(std::isinf(ws.arguments[0].second.literal->numbers[1]));
    // Outputs keep the order of the return list: the body defines d before y, yet y comes first.
    EXPECT_EQ(f.outputs, (std::vector<std::string>{"y", "d"}));
}

TEST(MilParser, AcceptsTheOlderSpellingAndLiteralForms) {
    Program p = parseProgram(R"(program(1.0)
[buildInfo = dict<tensor<string, []>, tensor<string, []>>({{"coremltools-version", "7.0"}})]
{
    func main<CoreML7>(tensor<fp32, [?, 3]> x) {
        tensor<fp32, []> s = const()[val = tensor<fp32, []>(-0x1.8p+1)];
        tensor<fp32, [3]> d = const()[val = tensor<fp32, [3]>([1.5, -2e-3, nan])];
        tensor<int32, [2, 2]> m = const()[val = tensor<int32, [2, 2]>([[0, 1], [-2, 3]])];
        tensor<bool, [2]> b = const()[val = tensor<bool, [2]>([true, false])];
        tensor<string, []> t = const()[val = tensor<string, []>("a \"q\" \\ b")];
        tensor<fp16, [1]> e = const()[val = tensor<fp16, [1]>(BLOBFILE(path = tensor<string, []>("@model_path/weights/weight.bin"), offset = tensor<uint64, []>(128)))];
        tensor<int32, [0]> z = const()[val = tensor<int32, [0]>([])];
    } -> (x);
}
)");
    const Function& f = p.functions[0];
    // CoreML7 and ios17 have to map to the same opset number.
    EXPECT_EQ(opsetNumber(f.opset), 17);
    // An unknown dimension, written as ?, is stored as -1.
    EXPECT_EQ(f.parameters[0].type.dims, (std::vector<std::int64_t>{-1, 3}));
    // Hex 1.8 is 1.5, so -0x1.8p+1 is -1.5 times 2.
    EXPECT_EQ(f.operations[0].attributes[0].second.numbers, (std::vector<double>{-3.0}));
    auto& d = f.operations[1].attributes[0].second.numbers;
    EXPECT_EQ(d[0], 1.5);
    EXPECT_DOUBLE_EQ(d[1], -2e-3);
    EXPECT_TRUE(std::isnan(d[2]));
    // Nested lists are flattened row by row into one vector.
    EXPECT_EQ(f.operations[2].attributes[0].second.numbers, (std::vector<double>{0, 1, -2, 3}));
    // Booleans share the numbers vector, as 1 and 0.
    EXPECT_EQ(f.operations[3].attributes[0].second.numbers, (std::vector<double>{1, 0}));
    // The program is a raw string, so its backslashes reach the parser, which has to resolve both
    // escapes itself.
    EXPECT_EQ(f.operations[4].attributes[0].second.strings[0], "a \"q\" \\ b");
    EXPECT_EQ(f.operations[5].attributes[0].second.blob->offset, 128u);
    // Shape [0] holds zero elements, so the empty list is a complete value and must not count as
    // too few.
    EXPECT_TRUE(f.operations[6].attributes[0].second.numbers.empty());
}

TEST(MilParser, MalformedProgramsFailWithAPlaceAndAReason) {
    struct Case {
        std::string text;
        std::string message;
    };
    // Wraps statements in a valid function where only x is defined, so the body is the sole cause
    // of the error. The newline after the body matters too: it is what the unclosed string "abc
    // runs into. The case for an unterminated string skips this helper because its text must end
    // inside the string.
    auto fn = [](const std::string& body) {
        return "program(1.3) {\n func main<ios17>(tensor<fp32, [2]> x) {\n" + body + "\n } -> (x);\n}\n";
    };
    // Several rows pin limits and scoping. 300 does not fit int8, which ends at 127. Three
    // dimensions of 1048576 are each accepted, but their product, 2^60 elements, is too large. A
    // block parameter may not reuse the outer name x, and z, defined inside a cond block, is
    // unknown after it.
    const std::vector<Case> cases = {
        {"", "expected 'program'"},
        {"program(1.3) {", "expected 'func'"},
        {"program(1.3) { }", "no function"},
        {fn("tensor<fp32, [2]> y = relu(x = q);"), "unknown variable 'q'"},
        {fn("tensor<fp32, [2]> x = relu(x = x);"), "defined twice"},
        {fn("tensor<fp32, [2]> y = relu(x = x, x = x);"), "given twice"},
        {fn("tensor<fp32, [2]> y = relu(x = x)"), "expected ';'"},
        {fn("tensor<fp32, [2]> y = cond(pred = x) { };"), "expected '->' after a block"},
        {fn("tensor<fp32, [2]> y = while_loop(loop_vars = (x)) (tensor<fp32, [2]> x) { } -> (x);"), "defined twice"},
        {fn("tensor<fp32, [2]> y = cond(pred = x) { tensor<fp32, [2]> z = relu(x = x); } -> (z) { } -> (x);\n"
            "tensor<fp32, [2]> w = relu(x = z);"),
         "unknown variable 'z'"},
        {fn(std::string("tensor<fp32, [2]> y = cond(pred = x) ") +
            [] {
                std::string deep;
                // Each level gets its own z name, so a duplicate definition cannot be reported
                // first. The blocks are left open, so the depth error has to come by the
                // seventeenth brace, before the parser meets the mismatched end.
                for (int i = 0; i < 17; ++i) deep += "{ tensor<fp32, [2]> z" + std::to_string(i) + " = cond(pred = x) ";
                return deep;
            }()),
         "blocks nested too deeply"},
        {fn("tensor<fp32, [2]> y = const()[val = tensor<fp32, [2]>([1, 2, 3])];"), "more values"},
        {fn("tensor<fp32, [2]> y = const()[val = tensor<fp32, [2]>([1])];"), "fewer values"},
        {fn("tensor<int8, [1]> y = const()[val = tensor<int8, [1]>([300])];"), "out of range"},
        {fn("tensor<int32, [1]> y = const()[val = tensor<int32, [1]>([1.5])];"), "out of range"},
        {fn("tensor<fp32, [1]> y = const()[val = tensor<fp32, [1]>([0x1p])];"), "invalid number"},
        {fn("tensor<fp32, [1]> y = const()[val = tensor<fp33, [1]>([1])];"), "expected a data type"},
        {fn("tensor<fp32, [9999999999999]> y = relu(x = x);"), "dimension out of range"},
        {fn("tensor<fp32, [1048576, 1048576, 1048576]> y = relu(x = x);"), "too large"},
        {fn("tensor<fp32, [?]> y = const()[val = tensor<fp32, [?]>([1])];"), "fixed shape"},
        {fn("tensor<fp32, [1]> y = const()[val = tensor<fp32, [1]>(BLOBFILE(path = string(\"w\"), offset = "
            "uint64(-1)))];"),
         "BLOBFILE offset"},
        {fn("string s = const()[val = string(\"abc)];"), "line break inside a string"},
        {"program(1.3) { func main<ios17>() { string s = const()[val = string(\"abc", "unterminated string"},
        {fn("tensor<fp32, [2]> y = relu(x = x); @"), "unexpected character"},
        {"program(1.3) {\n func main<ios17>(tensor<fp32, [2]> x) {\n } -> (nope);\n}\n", "unknown output 'nope'"},
        {"program(1.3) {\n func main<ios17>(tensor<fp32, [2]> x) { } -> (x);\n func main<ios17>(tensor<fp32, [2]> x) { "
         "} -> (x);\n}",
         "defined twice"},
        {"program(1.3) {\n func main<ios17>(tensor<fp32, [2]> x) { } -> (x);\n} trailing", "after the program"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            parseProgram(c.text);
            // Non-fatal, so the remaining cases still run.
            ADD_FAILURE() << "expected an error";
        } catch (const ModelError& e) {
            EXPECT_EQ(e.kind(), ModelError::Kind::invalidModel);
            EXPECT_THAT(e.what(), HasSubstr(c.message));
            EXPECT_THAT(e.what(), HasSubstr("model.mil:"));
        }
    }
}

TEST(MilParser, ErrorsNameTheLineAndColumn) {
    try {
        parseProgram(
            "program(1.3) {\n func main<ios17>(tensor<fp32, [2]> x) {\n    tensor<fp32, [2]> y = relu(x = zz);\n } -> "
            "(y);\n}");
        FAIL();
    } catch (const ModelError& e) {
        // Lines and columns count from 1: the third line has four spaces of indent, and zz begins
        // at its 36th character.
        EXPECT_THAT(e.what(), HasSubstr("model.mil:3:36: unknown variable 'zz'"));
    }
}

// Running out of stack would kill the process instead of throwing, so getting a ModelError shows
// that recursion stopped in time. Nesting is tried in three places: tuple types, literal lists and
// parenthesized arguments.
TEST(MilParser, DeepNestingIsRejectedWithoutExhaustingTheStack) {
    std::string type;
    for (int i = 0; i < 100000; ++i) type += "tuple<";
    std::string deepType = "program(1.3) { func main<ios17>(" + type;
    EXPECT_THROW(parseProgram(deepType), ModelError);
    std::string raw(100000, '[');
    std::string deepValue = "program(1.3) [a = list<int32, ?>(" + raw + ")] { }";
    EXPECT_THROW(parseProgram(deepValue), ModelError);
    std::string args;
    for (int i = 0; i < 100000; ++i) args += "(";
    EXPECT_THROW(
        parseProgram("program(1.3) { func main<ios17>(tensor<fp32, [1]> x) { tensor<fp32, [1]> y = concat(values = " +
                     args),
        ModelError);
}

TEST(MilParser, EveryTruncationOfAValidProgramFailsCleanly) {
    std::string text = kCompilerStyle;
    // Tries every seventh length, starting with the empty text. The bound keeps the final brace
    // out of each cut, because losing only the last newline would leave a valid program.
    for (std::size_t n = 0; n + 2 < text.size(); n += 7) {
        std::string cut = text.substr(0, n);
        EXPECT_THROW(parseProgram(cut), ModelError) << n;
    }
}

}  // namespace
}  // namespace mlrt::mil
