/*
 * Builds MIL source text for test programs: the tensor work happens when the program runs, and
 * each function here only returns statements for a program body. Source values are flattened to
 * fp32 vectors, combined in that form, and reshaped to the wanted output at the end. Each
 * statement declares its result type, so element counts are worked out in C++ while the text is
 * written. echoValues and weightedSum throw std::invalid_argument, returning no text, when the
 * sizes they are given do not fit.
 */
#include "support/mlrt/input_echo.h"

#include <functional>
#include <numeric>
#include <stdexcept>

#include "support/mlrt/model_folder.h"

namespace mlrt::testing {

namespace {

// The int64 start value sets the type of the running product. An empty shape gives 1, as for a
// scalar, and a zero dimension gives 0.
std::int64_t elementCount(const std::vector<std::int64_t>& shape) {
    return std::accumulate(shape.begin(), shape.end(), std::int64_t{1}, std::multiplies<>());
}

// Goes through double because tensorLiteral takes its values that way; for int32 it prints them as
// decimal integers again.
std::string ints(const std::vector<std::int64_t>& values) {
    return tensorLiteral("int32", {static_cast<std::int64_t>(values.size())},
                         std::vector<double>(values.begin(), values.end()));
}

// Statements defining `name` as the source flattened to fp32 of shape [n].
std::string flatFloats(const std::string& name, const ProgramValue& source) {
    const std::int64_t n = elementCount(source.shape);
    std::string body = tensorType(source.dtype, {n}) + " " + name + "_flat = reshape(shape = " + ints({n}) +
                       ", x = " + source.name + ");\n";
    // The cast follows the reshape, so the _flat value above has to be declared with the source's
    // own dtype.
    body += tensorType("fp32", {n}) + " " + name + " = cast(dtype = string(\"fp32\"), x = " + name + "_flat);\n";
    return body;
}

}  // namespace

std::string tensorType(const std::string& dtype, const std::vector<std::int64_t>& shape) {
    std::string text = "tensor<" + dtype + ", [";
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]>";
}

std::string echoValues(const std::string& output, const std::vector<std::int64_t>& shape,
                       const std::vector<ProgramValue>& sources, std::int64_t offset, const std::string& dtype) {
    const std::int64_t size = elementCount(shape);
    std::string body;
    std::string joined;
    std::int64_t total = 0;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        const std::string name = output + "_src" + std::to_string(i);
        body += flatFloats(name, sources[i]);
        joined += (i ? ", " : "") + name;
        total += elementCount(sources[i].shape);
    }
    // With shape {1, 4000}, offset 960 and one {1, 80, 40} source, size is 4000 and total 3200, so
    // kept is min(3200, 3040) = 3040 and the last 160 values are cut.
    const std::int64_t kept = std::min(total, size - offset);
    if (sources.empty() || offset < 0 || kept < 1)
        throw std::invalid_argument("echoValues: nothing of the sources lands in " + output);
    body += tensorType("fp32", {total}) + " " + output + "_all = concat(axis = int32(0), values = (" + joined +
            (sources.size() == 1 ? ", " + joined : "") + "));\n";
    // A single source is joined with itself (concat wants two values); the cut drops the copy.
    body += tensorType("fp32", {kept}) + " " + output + "_kept = slice_by_index(begin = " + ints({0}) +
            ", end = " + ints({kept}) + ", x = " + output + "_all);\n";
    // The pad counts are zeros before and after. Offset, kept values and tail add up to size,
    // which the reshape to shape relies on.
    body += tensorType("fp32", {size}) + " " + output +
            "_padded = pad(constant_val = fp32(0), mode = string(\"constant\"), pad = " +
            ints({offset, size - offset - kept}) + ", x = " + output + "_kept);\n";
    if (dtype == "fp32")
        return body + tensorType("fp32", shape) + " " + output + " = reshape(shape = " + ints(shape) +
               ", x = " + output + "_padded);\n";
    // Other dtypes need a last cast, so the fp32 result takes the _shaped name and output is
    // defined just once.
    body += tensorType("fp32", shape) + " " + output + "_shaped = reshape(shape = " + ints(shape) + ", x = " + output +
            "_padded);\n";
    return body + tensorType(dtype, shape) + " " + output + " = cast(dtype = string(\"" + dtype + "\"), x = " + output +
           "_shaped);\n";
}

std::string weightedSum(const std::string& output, const ProgramValue& source, const std::vector<float>& weights) {
    const std::int64_t n = elementCount(source.shape);
    if (static_cast<std::int64_t>(weights.size()) != n)
        throw std::invalid_argument("weightedSum: one weight per element of " + source.name);
    std::string body = flatFloats(output + "_x", source);
    body += tensorType("fp32", {n}) + " " + output + "_wx = mul(x = " + output +
            "_x, y = " + tensorLiteral("fp32", {n}, std::vector<double>(weights.begin(), weights.end())) + ");\n";
    // keep_dims leaves shape [1] where the reduction would otherwise drop the only axis.
    return body + tensorType("fp32", {1}) + " " + output + " = reduce_sum(axes = " + ints({0}) +
           ", keep_dims = bool(true), x = " + output + "_wx);\n";
}

std::string scoresFavouring(const std::string& output, const std::vector<std::int64_t>& shape, std::int64_t width,
                            const std::string& index, float margin) {
    // The number of rows the scores are copied to: shape {1, 3, 4} with width 4 gives 12 / 4 = 3.
    const std::int64_t rows = elementCount(shape) / width;
    std::string body = tensorType("fp32", {1}) + " " + output + "_at = round(x = " + index + ");\n";
    body += tensorType("fp32", {width}) + " " + output + "_j = range_1d(end = fp32(" + hexFloat(double(width)) +
            "), start = fp32(0), step = fp32(1));\n";
    body += tensorType("fp32", {width}) + " " + output + "_d = sub(x = " + output + "_j, y = " + output + "_at);\n";
    body += tensorType("fp32", {width}) + " " + output + "_a = abs(x = " + output + "_d);\n";
    // Capping the distance at 1 turns it into a one-hot row without a comparison. For index 2 and
    // width 4 the distances 2, 1, 0, 1 become 1, 1, 0, 1, and one minus that is 0, 0, 1, 0. This
    // needs the rounding above: a fractional index would leave partial scores on its neighbours.
    body += tensorType("fp32", {width}) + " " + output + "_m = minimum(x = " + output + "_a, y = fp32(1));\n";
    body += tensorType("fp32", {width}) + " " + output + "_s = sub(x = fp32(1), y = " + output + "_m);\n";
    body += tensorType("fp32", {1, width}) + " " + output + "_row = reshape(shape = " + ints({1, width}) +
            ", x = " + output + "_s);\n";
    body += tensorType("fp32", {1, width}) + " " + output + "_scaled = mul(x = " + output + "_row, y = fp32(" +
            hexFloat(margin) + "));\n";
    body += tensorType("fp32", {rows, width}) + " " + output + "_rows = tile(reps = " + ints({rows, 1}) +
            ", x = " + output + "_scaled);\n";
    return body + tensorType("fp32", shape) + " " + output + " = reshape(shape = " + ints(shape) + ", x = " + output +
           "_rows);\n";
}

}  // namespace mlrt::testing
