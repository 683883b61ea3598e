#pragma once
// What a kernel sees of one operation: its arguments by name (tensors already
// computed), its declared result types, and where to put its results.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mlrt/array/multi_array.h"
#include "mlrt/format/mil_program.h"
#include "mlrt/ops/activation.h"
#include "mlrt/ops/matrix_kernels.h"
#include "mlrt/ops/tensor.h"
#include "mlrt/ops/thread_pool.h"

namespace mlrt {

// One named parameter of a planned operation: the value slots it reads
// (several for a tuple argument such as concat's `values`).
struct OpParam {
    std::string name;
    std::vector<int> slots;
    bool tuple = false;
};

// Slots are read from two tables of the same length: the plan's constants
// (shared by every prediction, never copied) and the prediction's own values;
// a slot holds whichever of the two has a value.
class OpContext {
public:
    OpContext(const std::string& opType, int opset, const std::vector<OpParam>& params,
              const std::vector<Tensor>& constants, const std::vector<Tensor>& values,
              const std::vector<mil::Type>& outputTypes, std::vector<Tensor>& outputs, std::vector<MultiArray>* states,
              ThreadPool* pool = nullptr, const Epilogue* epilogue = nullptr,
              MatrixKernels matrixKernels = MatrixKernels::portable)
        : opType_(opType),
          opset_(opset),
          params_(params),
          constants_(constants),
          values_(values),
          outputTypes_(outputTypes),
          outputs_(outputs),
          states_(states),
          pool_(pool),
          epilogue_(epilogue),
          matrixKernels_(matrixKernels) {}

    const std::string& opType() const noexcept { return opType_; }
    int opset() const noexcept { return opset_; }

    // The tensor bound to a parameter, or null when absent.
    const Tensor* find(std::string_view name) const;
    // Same, but a missing parameter is an error.
    const Tensor& in(std::string_view name) const;
    // Same, or the state the planner passed in the argument's place (see
    // kStateOperands in kernels.h): a tensor whose stateIndex is set.
    const Tensor& inOrState(std::string_view name) const;
    // The tensors of a tuple parameter (a single tensor counts as a tuple of one).
    std::vector<const Tensor*> list(std::string_view name) const;

    // The list bound to a parameter (made by make_list); an error otherwise.
    const TensorList& listArg(std::string_view name) const;

    // Scalar parameters with defaults; a present parameter must hold one element.
    std::int64_t intArg(std::string_view name, std::int64_t fallback) const;
    double floatArg(std::string_view name, double fallback) const;
    bool boolArg(std::string_view name, bool fallback) const;
    std::string stringArg(std::string_view name, const std::string& fallback) const;
    std::optional<std::vector<std::int64_t>> intsArg(std::string_view name) const;

    std::size_t outputCount() const noexcept { return outputTypes_.size(); }
    const mil::Type& outputType(std::size_t i) const { return outputTypes_.at(i); }
    DType outputDType(std::size_t i) const { return outputTypes_.at(i).dtype; }
    void setOutput(std::size_t i, Tensor t);
    // A new tensor for result i with its declared dtype.
    Tensor makeOutput(std::size_t i, Shape shape, bool zero = false) const {
        return Tensor::make(outputDType(i), std::move(shape), zero);
    }

    MultiArray& stateArray(const Tensor& stateParameter) const;

    // The model's worker threads for large work (null: run on this thread).
    ThreadPool* pool() const noexcept { return pool_; }
    // Work the planner moved into this op from the op that reads its result
    // (an activation after a product); null when there is none. Only kernels
    // the planner fuses into ever receive one.
    const Epilogue* epilogue() const noexcept { return epilogue_; }
    // The matrix-product kernels this model runs (resolved for this CPU).
    MatrixKernels matrixKernels() const noexcept { return matrixKernels_; }

    // Fails unless the product of the factors fits the tensor element limit:
    // called before sizing a kernel's scratch buffer.
    void checkScratch(std::initializer_list<std::int64_t> factors) const;

    [[noreturn]] void fail(const std::string& message) const;

private:
    void requireData(std::string_view name, const Tensor& t) const;
    const Tensor& slot(int s) const {
        const Tensor& v = values_[static_cast<std::size_t>(s)];
        return v.isValid() ? v : constants_[static_cast<std::size_t>(s)];
    }
    const std::string& opType_;
    int opset_;
    const std::vector<OpParam>& params_;
    const std::vector<Tensor>& constants_;
    const std::vector<Tensor>& values_;
    const std::vector<mil::Type>& outputTypes_;
    std::vector<Tensor>& outputs_;
    std::vector<MultiArray>* states_;
    ThreadPool* pool_;
    const Epilogue* epilogue_;
    MatrixKernels matrixKernels_;
};

// A weight's elements as floats for reading: its own storage when it holds
// floats, a copy converted into `scratch` when it holds integers, and for a
// weight kept in its stored form (Tensor::packed) the whole tensor decoded
// into `scratch`, a buffer of this prediction that is given back when the
// caller drops it. The model itself never holds the expanded copy.
const float* weightData(const OpContext& c, const Tensor& w, Tensor& scratch);

// Normalises a possibly negative axis against a rank; fails when out of range.
std::int64_t normalizeAxis(const OpContext& ctx, std::int64_t axis, std::int64_t rank);

// The op's "axes" argument normalised against rank and sorted (repeats kept
// for the caller to judge); every axis when the argument is absent.
std::vector<std::int64_t> sortedAxesOrAll(const OpContext& ctx, std::size_t rank);

// An index into a dimension of size dim, negative ones counting from the
// end; out of range fails the op.
std::int64_t checkedIndex(OpContext& c, std::int64_t i, std::int64_t dim);

}  // namespace mlrt
