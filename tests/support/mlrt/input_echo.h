#pragma once
// MIL statements that make a stand-in program's outputs depend on what it
// was given, so a test reads back through the outputs what the code under
// test passed in:
//
//   - echoValues copies chosen values (usually inputs) into an output, one
//     after another from a flat position;
//   - weightedSum reduces chosen values to one number, a fingerprint that
//     changes when any of them does;
//   - scoresFavouring turns a number into a row of scores whose largest entry
//     sits at that index, for programs whose output is drawn from.
//
//   std::string body = echoValues("audio", {1, 4000}, {{"mel", "fp32", {1, 80, 40}}}, 960);

#include <cstdint>
#include <string>
#include <vector>

namespace mlrt::testing {

// A value of the program the statements read: its name, MIL element type
// and shape.
struct ProgramValue {
    std::string name;
    std::string dtype;
    std::vector<std::int64_t> shape;
};

// "tensor<DTYPE, [dims]>".
std::string tensorType(const std::string& dtype, const std::vector<std::int64_t>& shape);

// Statements defining `output` of `shape` and element type `dtype` (fp32 or
// fp16): zeros up to flat position `offset`, then every value of `sources`
// flattened in row-major order and cast, source after source, then zeros;
// values past the output's end are cut. Names made by the statements start
// with `output`.
std::string echoValues(const std::string& output, const std::vector<std::int64_t>& shape,
                       const std::vector<ProgramValue>& sources, std::int64_t offset = 0,
                       const std::string& dtype = "fp32");

// Statements defining `output`, an fp32 value of shape [1]: the sum of
// weights[i] x source[i] over the flattened source (cast to fp32).
// `weights` has one entry per element of the source.
std::string weightedSum(const std::string& output, const ProgramValue& source, const std::vector<float>& weights);

// Statements defining `output`, fp32 scores of shape `shape` whose last axis
// has `width` entries: every row holds `margin` at the index `index` names
// (an fp32 value of shape [1], rounded to the nearest whole number) and 0
// elsewhere. An index outside 0 ..< width favours nothing.
std::string scoresFavouring(const std::string& output, const std::vector<std::int64_t>& shape, std::int64_t width,
                            const std::string& index, float margin);

}  // namespace mlrt::testing
