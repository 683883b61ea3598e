#pragma once
// The kernel table: one function per operation type.

#include <string_view>
#include <string>
#include <vector>

#include "mlrt/ops/op_context.h"

namespace mlrt {

using Kernel = void (*)(OpContext&);

struct KernelEntry {
    const char* name;
    Kernel kernel;
};

// The kernel for an op type, or null when the op is not supported.
Kernel findKernel(std::string_view opType);
// Every supported op type, sorted.
std::vector<std::string_view> supportedOps();

// Groups, each defined in its own file.
void addElementwiseKernels(std::vector<KernelEntry>& table);
void addLinalgKernels(std::vector<KernelEntry>& table);
void addConvKernels(std::vector<KernelEntry>& table);
void addNormKernels(std::vector<KernelEntry>& table);
void addReduceKernels(std::vector<KernelEntry>& table);
void addShapeKernels(std::vector<KernelEntry>& table);
void addIndexKernels(std::vector<KernelEntry>& table);
void addRecurrentKernels(std::vector<KernelEntry>& table);
void addConstexprKernels(std::vector<KernelEntry>& table);
void addStateKernels(std::vector<KernelEntry>& table);
void addPoolKernels(std::vector<KernelEntry>& table);
void addScatterKernels(std::vector<KernelEntry>& table);
void addMiscKernels(std::vector<KernelEntry>& table);
void addResizeKernels(std::vector<KernelEntry>& table);
void addGridSampleKernels(std::vector<KernelEntry>& table);
void addClassifyKernels(std::vector<KernelEntry>& table);
void addRandomKernels(std::vector<KernelEntry>& table);
void addSpectralKernels(std::vector<KernelEntry>& table);
void addRearrangeKernels(std::vector<KernelEntry>& table);
void addDetectionKernels(std::vector<KernelEntry>& table);
void addListKernels(std::vector<KernelEntry>& table);

// A factor the planner folds into a matmul (a constant scale of one operand).
// No program can name it: MIL identifiers never start with '$'.
inline constexpr const char* kMatmulScale = "$scale";
// Linear layers over one input that the planner merged into one step (the
// query, key and value projections of attention): the later layers' weights
// and biases as "$weight_<i>" and "$bias_<i>", i from 1, their results as
// the step's results i. The input is laid out once for all of them.
inline std::string siblingWeight(int i) { return "$weight_" + std::to_string(i); }
inline std::string siblingBias(int i) { return "$bias_" + std::to_string(i); }
// A residual the planner folds into layer_norm: the norm reads x + residual
// and also returns that sum as its second result.
inline constexpr const char* kResidual = "$residual";

// A linear layer whose input the program dequantised from 8-bit codes with
// one constant scale (and zero point): the planner passes the codes and
// those constants too, so an integer product can multiply the codes exactly.
inline constexpr const char* kLinearCodes = "$codes";
inline constexpr const char* kLinearCodesScale = "$codes_scale";
inline constexpr const char* kLinearCodesZero = "$codes_zero";

// The update of a slice of a state in place ("input" the state, "update"
// and the arguments of slice_update): the planner's step for a state read,
// updated by slice_update and written back (state_ops.cpp).
void kWriteStateSlice(OpContext& c);
// Arguments that can read a state as it is: a matmul's right-hand side, an
// attention's keys and values, the source of a slice. Where nothing writes
// the state between its read and the op, the planner passes the state
// itself under the argument's second name (no program can name it): a
// product reads its binary16 values without a float copy of the state, a
// slice only the elements it takes.
struct StateOperand {
    std::string_view op, argument, name;
};
inline constexpr StateOperand kStateOperands[] = {{"matmul", "y", "$state_y"},
                                                  {"scaled_dot_product_attention", "key", "$state_key"},
                                                  {"scaled_dot_product_attention", "value", "$state_value"},
                                                  {"slice_by_index", "x", "$state_x"},
                                                  {"slice_by_size", "x", "$state_x"}};

// Ops whose results differ between runs (random draws): never computed
// ahead of time, whatever their arguments.
bool isRandomOp(std::string_view opType) noexcept;

}  // namespace mlrt
