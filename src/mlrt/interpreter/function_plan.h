#pragma once
// The planned execution of one function of a program. Built once when a
// model loads: every variable gets a value slot, constants (const and the
// constexpr_* family, plus ops whose inputs are all constants) are
// materialised (consts that read one region of a weight file with one type
// share a slot, so weights several layers share are held once), each op is bound to its kernel and argument slots, an
// activation that is the only reader of a linear layer's result runs inside
// that layer's product, and the last use of every intermediate value is
// known so its buffer is released as soon as possible. Control flow (cond,
// while_loop) keeps its blocks as nested step lists over the same slots. run() is const and keeps all per-prediction values on
// its own stack, so one plan serves concurrent predictions.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mlrt/format/mil_program.h"
#include "mlrt/interpreter/constant_loader.h"
#include "mlrt/ops/kernels.h"

namespace mlrt {

class BufferArena;

class FunctionPlan {
public:
    // Throws ModelError for unsupported ops, unknown opsets, bad constants.
    // A while_loop stops the prediction with an error after
    // `maximumLoopIterations` turns.
    // Linear layers and convolutions run the matrix kernels `matrixKernels`
    // resolves to on this CPU; fp32, fp16 and 8-bit weights read only by
    // linear layers and one-group convolutions are laid out in that
    // family's panels once, here (8-bit ones decoded to floats). With
    // `integerProducts` (and a CPU that runs them) 8-bit weights with one
    // scale per row that only linear layers read are laid out for integer
    // products instead. Weights whose
    // every reader is a linear layer over explicitly quantised inputs
    // (dequantize of 8-bit codes with one scale) are laid out so whatever
    // the flag: those products are exact.
    FunctionPlan(const mil::Function& function, ConstantLoader& constants,
                 std::int64_t maximumLoopIterations = 1'000'000, MatrixKernels matrixKernels = MatrixKernels::automatic,
                 bool integerProducts = false);

    const std::string& name() const noexcept { return name_; }
    int opset() const noexcept { return opset_; }
    // Non-state parameters, in signature order.
    const std::vector<mil::NamedType>& inputs() const noexcept { return inputs_; }
    // State parameters, in signature order.
    const std::vector<mil::NamedType>& states() const noexcept { return states_; }
    // Returned variables with their declared types.
    const std::vector<mil::NamedType>& outputs() const noexcept { return outputs_; }
    // The op of every planned step, in order (constants and ops the planner
    // merged into others do not appear).
    std::vector<std::string> stepTypes() const;
    // Bytes the plan's constants occupy (weights as held, expanded or packed).
    std::size_t constantBytes() const noexcept;
    // The part of constantBytes held in the panels of the matrix kernels
    // (weights laid out once at load).
    std::size_t panelBytes() const noexcept;

    // Runs the function. `inputs` match inputs() one to one (already in the
    // declared dtype); `states` match states() (fp16 arrays updated in place).
    // Large ops split their work over `pool` (null: the calling thread only).
    // `keepBuffers` false frees the run's buffers when it ends (and those
    // kept from earlier runs) instead of keeping them for the next run.
    std::vector<Tensor> run(std::vector<Tensor> inputs, std::vector<MultiArray>* states, ThreadPool* pool = nullptr,
                            bool keepBuffers = true) const;

private:
    // The memory of the last prediction, taken by the next one (a
    // prediction running beside it makes its own): the buffer arena, whose
    // buffers are reused instead of being mapped and faulted in again on
    // every call, and the (emptied) vector of the run's values, which for a
    // large plan spans hundreds of kilobytes of pages as well.
    struct RunMemory {
        std::shared_ptr<BufferArena> arena;
        std::vector<Tensor> values;
    };
    RunMemory takeRunMemory() const;
    void keepRunMemory(RunMemory memory) const;
    mutable std::mutex runMemoryMutex_;
    mutable std::optional<RunMemory> keptRunMemory_;

    struct Block;
    struct Step {
        std::string type;
        int line = 0;
        Kernel kernel = nullptr;
        std::vector<OpParam> params;
        std::vector<int> outputs;
        std::vector<mil::Type> outputTypes;
        std::vector<int> release;          // slots whose last reader is this step
        std::optional<Epilogue> epilogue;  // an activation the planner moved into this step
        std::vector<Block> blocks;         // cond: true, false; while_loop: condition, body
    };
    // A nested block: its input slots (loop variables), its steps, and the
    // slots its outputs are read from.
    struct Block {
        std::vector<int> inputs;
        std::vector<Step> steps;
        std::vector<int> outputs;
    };
    class Compiler;
    friend class Compiler;

    int addConstant(Tensor t);
    void fuseActivations(const std::vector<bool>& isConstant);
    // Folds that merge an op into the one before it (plan_fusions.cpp).
    void foldBatchNormIntoConv(std::vector<bool>& isConstant);
    void foldScaleIntoLayerNorm(std::vector<bool>& isConstant);
    void foldIntoMatmul(std::vector<bool>& isConstant);
    void mergeSiblingLinears();
    void foldResidualIntoLayerNorm(const std::vector<bool>& isConstant);
    // What the planner does with states (plan_states.cpp).
    void splitStateUpdates();
    void foldSliceUpdatesIntoStates();
    void passStatesToProducts();
    // Gives linear layers over dequantised codes those codes; true when any did.
    bool markQuantisedInputs(std::vector<bool>& isConstant);
    // Helpers of the folds.
    struct Readers {
        std::vector<int> count;  // reads per slot (inside blocks and as an output: 2)
        std::vector<int> first;  // the first top-level step reading it directly
    };
    Readers readers() const;
    int soleReader(int slot, const Readers& readers) const;
    int newConstant(Tensor t, std::vector<bool>& isConstant);
    void eraseSteps(const std::vector<bool>& removed);
    // Where a constant was expanded from integer codes with scales (and
    // offsets), or from palette indices and their tables: the slots of
    // those arguments.
    struct RowCodes {
        int codes = -1, scale = -1, offset = -1, axis = -1;
        int lut = -1;  // set for a palette; `codes` then holds the indices
        // Palette indices packed LSB first in a byte vector (the older form
        // with one table and an explicit shape).
        bool packedIndices = false;
        // A palette that a per-row scale follows: `codes` then names the
        // expanded palette, and this is its stored form.
        std::shared_ptr<const PackedMatrix> palette;
    };
    std::shared_ptr<const PackedMatrix> packedForm(const Tensor& t, const RowCodes* source) const;
    std::shared_ptr<const PackedMatrix> packedIndexPalette(const Tensor& t, const Tensor& bytes,
                                                           const RowCodes& source) const;
    static bool decodesTo(const PackedMatrix& packed, const Tensor& t);
    static Tensor packedTensor(const Tensor& t, std::shared_ptr<const PackedMatrix> packed);
    void dropUnreadConstants();
    void packProductWeights();
    // With `all`, every eligible 8-bit weight; else only those whose every
    // reader multiplies given codes (exact, so not a matter of choice).
    void layOutIntegerWeights(bool all);
    void finishOutputs(const Step& step, std::vector<Tensor>& results, ThreadPool* pool) const;
    void runSteps(const std::vector<Step>& steps, std::vector<Tensor>& values, std::vector<MultiArray>* states,
                  ThreadPool* pool) const;
    void runControlFlow(const Step& step, std::vector<Tensor>& values, std::vector<Tensor>& results,
                        std::vector<MultiArray>* states, ThreadPool* pool) const;
    const Tensor& slotValue(const std::vector<Tensor>& values, int slot) const;

    std::string name_;
    int opset_ = 0;
    std::int64_t maximumLoopIterations_ = 0;
    MatrixKernels matrixKernels_ = MatrixKernels::portable;
    std::vector<mil::NamedType> inputs_;
    std::vector<mil::NamedType> states_;
    std::vector<mil::NamedType> outputs_;
    std::vector<int> inputSlots_;
    std::vector<int> stateSlots_;
    std::vector<int> outputSlots_;
    std::vector<Tensor> initial_;  // constants in their slots, empty elsewhere
    std::vector<Step> steps_;
};

}  // namespace mlrt
