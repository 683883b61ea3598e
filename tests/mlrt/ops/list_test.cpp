// Lists of tensors: built inside a loop, read back, scattered and gathered,
// and the errors of reads and writes that do not fit.

#include "op_test_util.h"

namespace mlrt::testing {
namespace {

using ::testing::HasSubstr;

// Turn i writes x · i at index i of a list that starts empty and grows.
const std::string kLoopList = program(
    "tensor<fp32, [2]> x, tensor<int32, []> n",
    "list<tensor<fp32, [2]>, ?> empty = make_list(dtype = string(\"fp32\"), dynamic_length = bool(true), elem_shape = "
    "tensor<int32, [1]>([2]), init_length = int32(0));\n"
    "tensor<int32, []> i, list<tensor<fp32, [2]>, ?> filled = while_loop(loop_vars = (int32(0), empty))\n"
    "  (tensor<int32, []> ci, list<tensor<fp32, [2]>, ?> cl) {\n"
    "    bool more = less(x = ci, y = n);\n"
    "  } -> (more)\n"
    "  (tensor<int32, []> bi, list<tensor<fp32, [2]>, ?> bl) {\n"
    "    tensor<int32, []> next = add(x = bi, y = int32(1));\n"
    "    tensor<fp32, []> f = cast(dtype = string(\"fp32\"), x = bi);\n"
    "    tensor<fp32, [2]> v = mul(x = x, y = f);\n"
    "    list<tensor<fp32, [2]>, ?> grown = list_write(index = bi, ls = bl, value = v);\n"
    "  } -> (next, grown);\n"
    "tensor<int32, []> count = list_length(ls = filled);\n"
    "tensor<fp32, [2, 2]> picked = list_gather(indices = tensor<int32, [2]>([2, 0]), ls = filled);\n"
    "tensor<fp32, [2]> second = list_read(index = int32(1), ls = filled);",
    "count, picked, second");

// The list starts with length 0, so each write lands at the index equal to the current length, and
// that is what makes it grow. With x = [1, 3] and n = 3 the turns store x · 0, x · 1 and x · 2,
// leaving [0, 0], [1, 3] and [2, 6].
TEST(ListOps, ALoopGrowsAListThatIsReadAfterwards) {
    auto out = runProgram(kLoopList, {{"x", {2}, {1, 3}}, {"n", {}, {3}, MultiArrayDataType::Int32}});
    expectNear(out->multiArray("count"), {1}, {3}, 0);  // scalars reach the caller as [1]
    // Gather returns elements in the order of its indices, not of the list: [2, 0] puts [2, 6]
    // ahead of [0, 0].
    expectNear(out->multiArray("picked"), {2, 2}, {2, 6, 0, 0}, 0);
    expectNear(out->multiArray("second"), {2}, {1, 3}, 0);
}

// Zeros can stand in for an unwritten element here because elem_shape tells the list how large
// each element is. A list without that shape refuses the same read, as one of the error cases
// below checks.
TEST(ListOps, ScatterWritesSlicesAndUnwrittenElementsReadAsZeros) {
    auto out = runProgram(
        program("tensor<fp32, [2, 2]> v",
                "list<tensor<fp32, [2]>, 3> ls = make_list(dynamic_length = bool(false), elem_shape = tensor<int32, "
                "[1]>([2]), init_length = int32(3));\n"
                "list<tensor<fp32, [2]>, 3> put = list_scatter(indices = tensor<int32, [2]>([2, 0]), ls = ls, value "
                "= v);\n"
                "tensor<fp32, [3, 2]> all = list_gather(indices = tensor<int32, [3]>([0, 1, 2]), ls = put);\n"
                "tensor<fp32, [3, 2]> before = list_gather(indices = tensor<int32, [3]>([0, 1, 2]), ls = ls);",
                "all, before"),
        {{"v", {2, 2}, {1, 2, 3, 4}}});
    // Row r of v goes to element indices[r]: [1, 2] to element 2 and [3, 4] to element 0. Nothing
    // names element 1, so it reads as zeros.
    expectNear(out->multiArray("all"), {3, 2}, {3, 4, 0, 0, 1, 2}, 0);
    // The list the scatter started from is unchanged.
    expectNear(out->multiArray("before"), {3, 2}, {0, 0, 0, 0, 0, 0}, 0);
}

// Each case runs a short program around one faulty statement and looks for a part of the error
// text, so wording added around that part does not break the test.
TEST(ListOps, ReadsAndWritesThatDoNotFitAreErrors) {
    // The program text is make, then statement, then output, and its result must be called n.
    // Where the faulty statement defines n itself, output stays empty; otherwise output derives n
    // from the list y.
    struct Bad {
        std::string make;
        std::string statement;
        std::string output;
        std::string message;
    };
    // Both the length and the element shape are known, so valid indices are 0 to 2 and elements
    // must have shape [2].
    const std::string fixed =
        "list<tensor<fp32, [2]>, 3> ls = make_list(dynamic_length = bool(false), elem_shape = tensor<int32, [1]>([2]), "
        "init_length = int32(3));\n";
    // No elem_shape is given, so index 0 is within the initial length of 2 and the read fails for
    // want of a shape, not for its index.
    const std::string open = "list<tensor<fp32, [2]>, ?> ls = make_list(init_length = int32(2));\n";
    // The indices sit right at the limits: 3 is the first past a list of 3, and 1048576 is 2^20,
    // which would need one element more than the limit. Index -1 does not count from the end. The
    // last two cases mix up the kinds, a list passed as a tensor and a tensor as a list.
    const std::vector<Bad> cases = {
        {fixed, "list<tensor<fp32, [2]>, 3> y = list_write(index = int32(3), ls = ls, value = x);",
         "tensor<int32, []> n = list_length(ls = y);", "op 'list_write': index 3 past the end of a fixed list of 3"},
        {open, "list<tensor<fp32, [2]>, ?> y = list_write(index = int32(1048576), ls = ls, value = x);",
         "tensor<int32, []> n = list_length(ls = y);", "op 'list_write': list would grow past 2^20 elements"},
        {fixed, "tensor<fp32, [2]> n = list_read(index = int32(5), ls = ls);", "",
         "op 'list_read': index 5 outside a list of 3"},
        {fixed, "tensor<fp32, [2]> n = list_read(index = int32(-1), ls = ls);", "",
         "op 'list_read': index -1 outside a list of 3"},
        {open, "tensor<fp32, [2]> n = list_read(index = int32(0), ls = ls);", "",
         "element 0 was never written and has no known shape"},
        {fixed,
         "tensor<fp32, [4]> w = concat(axis = int32(0), values = (x, x));\n"
         "list<tensor<fp32, [2]>, 3> y = list_write(index = int32(0), ls = ls, value = w);",
         "tensor<int32, []> n = list_length(ls = y);",
         "op 'list_write': element of shape [4] does not fit a list of [2]"},
        {fixed, "tensor<fp32, [2]> n = add(x = ls, y = x);", "", "op 'add': argument 'x' is a list"},
        {"", "tensor<int32, []> n = list_length(ls = x);", "", "op 'list_length': argument 'ls' must be a list"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.statement);
        // Both building the program and running it happen inside the try, so an error raised at
        // either stage counts.
        try {
            runProgram(program("tensor<fp32, [2]> x", c.make + c.statement + "\n" + c.output, "n"),
                       {{"x", {2}, {1, 2}}});
            // This records a failure without leaving the loop, so the remaining cases still run.
            ADD_FAILURE() << "no error";
        } catch (const ModelError& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.message));
        }
    }
}

}  // namespace
}  // namespace mlrt::testing
