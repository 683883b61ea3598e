// classify: the label of the most probable class and every class's
// probability, the two results of a classifier model.

#include <cmath>

#include "mlrt/ops/kernels.h"

namespace mlrt {

namespace {

// Bool is left out on purpose along with floats and text, so Bool classes are refused as labels.
bool isIntegerType(DType t) { return !isFloat(t) && t != DType::String && t != DType::Bool; }

// Checks every input and both declared result types before computing, then finds the winner by
// index and uses that index to pick the label from `classes`.
void kClassify(OpContext& c) {
    const Tensor& probabilities = c.in("probabilities");
    const Tensor* classes = c.find("classes");
    if (!classes) c.fail("missing argument 'classes'");
    if (classes->rank() != 1) c.fail("classes must be a list of labels");
    const bool textLabels = classes->isString();
    if (!textLabels && !isIntegerType(classes->dtype)) c.fail("classes must be text or integers");
    const std::int64_t n = classes->shape[0];
    if (n == 0) c.fail("classes is empty");
    // The element count is compared, not the shape, so probabilities of shape {1, n} pass as well
    // as {n}.
    if (probabilities.count() != n)
        c.fail("probabilities hold " + std::to_string(probabilities.count()) + " values for " + std::to_string(n) +
               " classes");
    if (c.outputCount() != 2) c.fail("returns two results: the label and the probabilities");
    const mil::Type& labelType = c.outputType(0);
    const mil::Type& dictType = c.outputType(1);
    // Integer labels need not have the exact type of `classes`; the result takes the declared one.
    bool labelMatches = labelType.isTensor() && labelType.rank() == 0 &&
                        (textLabels ? labelType.dtype == DType::String : isIntegerType(labelType.dtype));
    if (!labelMatches)
        c.fail("the label is declared " + labelType.toString() + ", the classes are " +
               (textLabels ? "text" : "integers"));
    // The size test has to come before children[0] and children[1] are read.
    bool dictMatches =
        dictType.kind == mil::Type::Kind::Dict && dictType.children.size() == 2 &&
        (textLabels ? dictType.children[0].dtype == DType::String : isIntegerType(dictType.children[0].dtype)) &&
        isFloat(dictType.children[1].dtype);
    if (!dictMatches)
        c.fail("the probabilities are declared " + dictType.toString() + ", not a dictionary keyed by the classes");

    // The first of equal maxima wins; NaN never does (all NaN: the first class).
    std::int64_t best = 0;
    // For {NaN, 0.2, 0.2}, best moves from 0 to 1 because the current best is NaN, then stays at 1
    // because 0.2 > 0.2 is false.
    for (std::int64_t k = 1; k < n; ++k) {
        double v = probabilities.at(k), b = probabilities.at(best);
        if (!std::isnan(v) && (std::isnan(b) || v > b)) best = k;
    }

    // Dictionary keys are held as text for both kinds of label; integer classes become their
    // decimal form.
    auto keys = std::make_shared<std::vector<std::string>>();
    keys->reserve(static_cast<std::size_t>(n));
    for (std::int64_t k = 0; k < n; ++k)
        keys->push_back(textLabels ? (*classes->strings)[static_cast<std::size_t>(k)]
                                   : std::to_string(classes->intAt(k)));
    // One tensor carries the whole dictionary: value k belongs to strings[k], so both must keep
    // the order of `classes`.
    Tensor dict = Tensor::make(DType::F64, {n});
    for (std::int64_t k = 0; k < n; ++k) dict.f()[k] = static_cast<float>(probabilities.at(k));
    dict.strings = keys;

    Tensor label;
    if (textLabels) {
        label.dtype = DType::String;
        label.strings = std::make_shared<const std::vector<std::string>>(
            std::vector<std::string>{(*keys)[static_cast<std::size_t>(best)]});
    } else {
        label = Tensor::scalarInt(labelType.dtype, static_cast<std::int32_t>(classes->intAt(best)));
    }
    c.setOutput(0, std::move(label));
    c.setOutput(1, std::move(dict));
}

}  // namespace

// The kernel has internal linkage, so this entry is how it is reached from outside.
void addClassifyKernels(std::vector<KernelEntry>& t) { t.push_back({"classify", kClassify}); }

}  // namespace mlrt
