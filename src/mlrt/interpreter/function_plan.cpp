#include "mlrt/interpreter/function_plan.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <tuple>
#include <unordered_map>

#include "mlrt/array/cpu_dispatch.h"
#include "mlrt/array/model_error.h"
#include "mlrt/interpreter/plan_walk.h"
#include "mlrt/ops/buffer_arena.h"
#include "mlrt/ops/integer_gemm.h"
#include "mlrt/ops/panel_gemm.h"

namespace mlrt {

namespace {

bool isStateOp(const std::string& type) {
    return type == "read_state" || type == "write_state" || type == "coreml_update_state";
}

bool isControlFlow(const std::string& type) { return type == "cond" || type == "while_loop"; }

// The blocks a control-flow op needs: cond a true and a false branch without
// inputs, each giving the op's results; while_loop a condition (loop
// variables in, one bool out) and a body (loop variables in and out).
void checkBlockShapes(const mil::Operation& op, std::size_t tupleSize) {
    auto bad = [&](const std::string& what) { throw ModelError(ModelError::Kind::invalidModel, op.type + " " + what); };
    if (op.blocks.size() != 2) bad("needs exactly two blocks");
    std::size_t n = op.results.size();
    if (op.type == "cond") {
        for (auto& b : op.blocks) {
            if (!b.inputs.empty()) bad("branches take no inputs");
            if (b.outputs.size() != n) bad("branches must each return one value per result");
        }
        return;
    }
    if (tupleSize != n) bad("needs one result per loop variable");
    if (op.blocks[0].inputs.size() != n || op.blocks[1].inputs.size() != n)
        bad("blocks must take one input per loop variable");
    if (op.blocks[0].outputs.size() != 1) bad("condition must return one value");
    if (op.blocks[1].outputs.size() != n) bad("body must return one value per loop variable");
}

std::string where(const std::string& type, int line) {
    return "op '" + type + "' (model.mil line " + std::to_string(line) + ")";
}

// Adds the op's name to a kernel error so the failing statement can be found.
[[noreturn]] void rethrowWithPlace(const std::string& type, int line) {
    try {
        throw;
    } catch (const ModelError& e) {
        std::string text = e.what();
        if (text.find("model.mil line") == std::string::npos) text += " at " + where(type, line);
        throw ModelError(e.kind(), text);
    } catch (const std::bad_alloc&) {
        throw ModelError(ModelError::Kind::generic, "out of memory at " + where(type, line));
    } catch (const std::exception& e) {
        throw ModelError(ModelError::Kind::generic, std::string(e.what()) + " at " + where(type, line));
    }
}

using plan::forEachRead;

// Each releasable slot, unless kept, is released by the step of `steps`
// that reads it last. Inside a block only the block's own values are
// released (a loop runs its blocks again, so outer values must stay).
template <typename StepT>
void planReleases(std::vector<StepT>& steps, const std::vector<int>& keep, const std::vector<bool>& releasable) {
    std::vector<int> lastUse(releasable.size(), -1);
    for (std::size_t i = 0; i < steps.size(); ++i)
        forEachRead(steps[i], [&](int s) { lastUse[static_cast<std::size_t>(s)] = static_cast<int>(i); });
    for (int s : keep) lastUse[static_cast<std::size_t>(s)] = -2;
    for (std::size_t s = 0; s < lastUse.size(); ++s)
        if (lastUse[s] >= 0 && releasable[s])
            steps[static_cast<std::size_t>(lastUse[s])].release.push_back(static_cast<int>(s));
    for (auto& step : steps)
        for (auto& b : step.blocks) {
            std::vector<bool> local(releasable.size(), false);
            for (int s : b.inputs) local[static_cast<std::size_t>(s)] = true;
            for (auto& inner : b.steps)
                for (int s : inner.outputs) local[static_cast<std::size_t>(s)] = true;
            planReleases(b.steps, b.outputs, local);
        }
}

}  // namespace

int FunctionPlan::addConstant(Tensor t) {
    initial_.push_back(std::move(t));
    return static_cast<int>(initial_.size()) - 1;
}

FunctionPlan::FunctionPlan(const mil::Function& fn, ConstantLoader& constants, std::int64_t maximumLoopIterations,
                           MatrixKernels matrixKernels, bool integerProducts)
    : name_(fn.name),
      maximumLoopIterations_(maximumLoopIterations),
      matrixKernels_(resolveMatrixKernels(matrixKernels)) {
    auto opset = mil::opsetNumber(fn.opset);
    if (!opset)
        throw ModelError(ModelError::Kind::unsupported,
                         "function '" + fn.name + "' uses the unknown opset '" + fn.opset + "'");
    opset_ = *opset;
    std::unordered_map<std::string, int> slots;
    std::vector<bool> isConstant, anonymous;
    auto newSlot = [&](const std::string& name, Tensor value, bool constant) {
        int s = addConstant(std::move(value));
        isConstant.push_back(constant);
        anonymous.push_back(name.empty());
        if (!name.empty()) slots[name] = s;
        return s;
    };
    // Consts that read one region of a weight file with one type (the layers
    // of a model that share a set of weights) share one slot: the weights
    // are loaded, packed and laid out once.
    std::map<std::tuple<std::string, std::uint64_t, DType, std::vector<std::int64_t>>, int> blobSlots;
    // Weights are kept packed from the start (see packedForm) and expanded
    // only where something other than a linear layer's weight reads them.
    auto expand = [&](int s) {
        Tensor& t = initial_[static_cast<std::size_t>(s)];
        if (!t.packed) return;
        Tensor full = Tensor::make(t.dtype, t.shape);
        t.packed->decodeRows(0, t.shape[0], full.f());
        t = std::move(full);
    };
    for (auto& p : fn.parameters) {
        if (p.type.kind == mil::Type::Kind::State) {
            if (p.type.hasUnknownDims())
                throw ModelError(ModelError::Kind::invalidModel, "state '" + p.name + "' needs a fixed shape");
            if (elementCount(p.type.dims) > tensorElementLimit())
                throw ModelError(ModelError::Kind::invalidModel,
                                 "state '" + p.name + "' is larger than the runtime's limit");
            Tensor marker;
            marker.dtype = p.type.dtype;
            marker.shape = p.type.dims;
            marker.stateIndex = static_cast<int>(states_.size());
            stateSlots_.push_back(newSlot(p.name, marker, false));
            states_.push_back(p);
        } else if (p.type.isTensor()) {
            inputSlots_.push_back(newSlot(p.name, Tensor{}, false));
            inputs_.push_back(p);
        } else {
            throw ModelError(ModelError::Kind::unsupported,
                             "parameter '" + p.name + "' has the unsupported type " + p.type.toString());
        }
    }
    auto rowCodes = [&](const Step& step) {
        RowCodes r;
        bool palette = step.type == "constexpr_lut_to_dense";
        if (step.type != "constexpr_blockwise_shift_scale" && step.type != "constexpr_affine_dequantize" && !palette)
            return r;
        for (auto& p : step.params) {
            if (p.slots.size() != 1) continue;
            if (p.name == "data" || p.name == "quantized_data" || p.name == "indices") r.codes = p.slots[0];
            if (p.name == "scale") r.scale = p.slots[0];
            if (p.name == "offset" || p.name == "zero_point") r.offset = p.slots[0];
            if (p.name == "axis") r.axis = p.slots[0];
            if (p.name == "lut") r.lut = p.slots[0];
            if (p.name == "shape") r.packedIndices = true;
            if (p.name == "vector_axis") r.codes = -1, r.lut = -1;  // vector palettes
        }
        if (palette ? r.lut < 0 : r.scale < 0) r.codes = -1;
        return r;
    };
    // Weights that products decode block by block (or recurrent layers decode
    // for each call) stay packed for these readers; any other reader gets the
    // constant expanded.
    auto readsPacked = [](const std::string& type, const OpParam& p) {
        if (p.slots.size() != 1) return false;
        bool recurrent = type == "lstm" || type == "gru" || type == "rnn";
        return (type == "linear" && p.name == "weight") || (type == "conv" && p.name == "weight") ||
               (type == "matmul" && p.name == "y") ||
               (recurrent && (p.name == "weight_ih" || p.name == "weight_hh" || p.name == "weight_ih_back" ||
                              p.name == "weight_hh_back"));
    };
    std::function<void(const mil::Operation&, Step&)> compileBlocks;
    // Compiles statements into `out`; `slots` maps every visible name to its
    // slot. Blocks of control-flow ops compile into their own step lists,
    // their names leaving the scope again afterwards.
    std::function<void(const std::vector<mil::Operation>&, std::vector<Step>&)> compile;
    compile = [&](const std::vector<mil::Operation>& operations, std::vector<Step>& out) {
        for (auto& op : operations) {
            try {
                if (op.type == "const") {
                    if (op.results.size() != 1)
                        throw ModelError(ModelError::Kind::invalidModel, "const must have one result");
                    const mil::Value* val = nullptr;
                    for (auto& [k, v] : op.attributes)
                        if (k == "val") val = &v;
                    if (!val) throw ModelError(ModelError::Kind::invalidModel, "const without a 'val' attribute");
                    const mil::Type& decl = op.results[0].type;
                    std::optional<std::tuple<std::string, std::uint64_t, DType, std::vector<std::int64_t>>> region;
                    if (val->blob && val->type.isTensor())
                        region.emplace(val->blob->path, val->blob->offset, val->type.dtype, val->type.dims);
                    if (auto shared = region ? blobSlots.find(*region) : blobSlots.end(); shared != blobSlots.end()) {
                        if (!decl.isTensor() || decl.dtype != val->type.dtype || decl.dims != val->type.dims)
                            throw ModelError(ModelError::Kind::invalidModel,
                                             "const value does not match its declared type " + decl.toString());
                        slots[op.results[0].name] = shared->second;
                        continue;
                    }
                    Tensor t = constants.load(*val);
                    // A list of scalars (a classifier's classes) is held as a 1-D tensor.
                    bool list = decl.kind == mil::Type::Kind::List && val->type.kind == mil::Type::Kind::List &&
                                decl.children == val->type.children;
                    if (!list && (!decl.isTensor() || decl.dtype != t.dtype || decl.dims != t.shape))
                        throw ModelError(ModelError::Kind::invalidModel,
                                         "const value does not match its declared type " + decl.toString());
                    if (auto packed = packedForm(t, nullptr)) t = packedTensor(t, std::move(packed));
                    const int slot = newSlot(op.results[0].name, std::move(t), true);
                    if (region) blobSlots.emplace(std::move(*region), slot);
                    continue;
                }
                Step step;
                step.type = op.type;
                step.line = op.line;
                const bool control = isControlFlow(op.type);
                step.kernel = findKernel(op.type);
                if (!step.kernel && !control)
                    throw ModelError(ModelError::Kind::unsupported, "unsupported operation '" + op.type + "'");
                auto bindOne = [&](const mil::Binding& b) -> int {
                    if (b.kind == mil::Binding::Kind::Name) {
                        auto it = slots.find(b.name);
                        if (it == slots.end())
                            throw ModelError(ModelError::Kind::invalidModel, "unknown variable '" + b.name + "'");
                        return it->second;
                    }
                    if (b.kind == mil::Binding::Kind::Literal) return newSlot("", constants.load(*b.literal), true);
                    throw ModelError(ModelError::Kind::invalidModel, "nested tuple arguments are not supported");
                };
                for (auto& [name, b] : op.arguments) {
                    OpParam p;
                    p.name = name;
                    if (b.kind == mil::Binding::Kind::Tuple) {
                        p.tuple = true;
                        for (auto& item : b.items) p.slots.push_back(bindOne(item));
                    } else {
                        p.slots.push_back(bindOne(b));
                    }
                    step.params.push_back(std::move(p));
                }
                // Attributes other than the debug name are parameters too (constexpr ops before iOS18).
                for (auto& [name, v] : op.attributes) {
                    if (name == "name") continue;
                    bool given = false;
                    for (auto& p : step.params) given = given || p.name == name;
                    if (given || !v.type.isTensor()) continue;
                    OpParam p;
                    p.name = name;
                    p.slots.push_back(newSlot("", constants.load(v), true));
                    step.params.push_back(std::move(p));
                }
                for (auto& r : op.results) step.outputTypes.push_back(r.type);
                // A palette that a scale follows: its stored form, kept before
                // it is expanded for the scale to be computed.
                std::shared_ptr<const PackedMatrix> scaledPalette;
                if (op.type == "constexpr_blockwise_shift_scale")
                    for (auto& p : step.params)
                        if (p.name == "data" && p.slots.size() == 1) {
                            auto& source = initial_[static_cast<std::size_t>(p.slots[0])].packed;
                            if (source && source->isPalette()) scaledPalette = source;
                        }
                for (auto& p : step.params)
                    if (!readsPacked(op.type, p))
                        for (int s : p.slots) expand(s);
                if (control) {
                    for (auto& r : op.results) step.outputs.push_back(newSlot(r.name, Tensor{}, false));
                    compileBlocks(op, step);
                    out.push_back(std::move(step));
                    continue;
                }
                if (!op.blocks.empty())
                    throw ModelError(ModelError::Kind::invalidModel, "operation '" + op.type + "' takes no blocks");
                bool foldable = !isStateOp(op.type) && !isRandomOp(op.type) && !op.results.empty();
                for (auto& p : step.params)
                    for (int s : p.slots) foldable = foldable && isConstant[static_cast<std::size_t>(s)];
                if (foldable) {
                    // Everything known now: run it once and keep the results as
                    // constants. Weight decompression (constexpr_*) is bounded by
                    // the weight data behind it; anything else counts against the
                    // loader's budget.
                    const bool decompression = op.type.rfind("constexpr_", 0) == 0;
                    if (!decompression) constants.checkFoldedBudget(step.outputTypes);
                    std::vector<Tensor> results(op.results.size());
                    OpContext ctx(step.type, opset_, step.params, initial_, initial_, step.outputTypes, results,
                                  nullptr);
                    step.kernel(ctx);
                    finishOutputs(step, results, nullptr);
                    if (!decompression) constants.chargeFolded(results);
                    RowCodes codes = rowCodes(step);
                    codes.palette = std::move(scaledPalette);
                    for (std::size_t i = 0; i < results.size(); ++i) {
                        if (codes.codes >= 0)
                            if (auto packed = packedForm(results[i], &codes)) {
                                results[i] = packedTensor(results[i], std::move(packed));
                                // The codes, now held packed, when nothing else can name them.
                                for (int source : {codes.codes, codes.lut})
                                    if (source >= 0 && anonymous[static_cast<std::size_t>(source)])
                                        initial_[static_cast<std::size_t>(source)] = Tensor{};
                            }
                        newSlot(op.results[i].name, std::move(results[i]), true);
                    }
                    continue;
                }
                if (op.type.rfind("constexpr_", 0) == 0)
                    throw ModelError(ModelError::Kind::invalidModel, "constexpr op with a non-constant argument");
                for (auto& r : op.results) step.outputs.push_back(newSlot(r.name, Tensor{}, false));
                out.push_back(std::move(step));
            } catch (...) {
                rethrowWithPlace(op.type, op.line);
            }
        }
    };
    compileBlocks = [&](const mil::Operation& op, Step& step) {
        std::size_t tuple = 0;
        for (auto& p : step.params)
            if (p.name == "loop_vars") tuple = p.slots.size();
        checkBlockShapes(op, tuple);
        for (auto& b : op.blocks) {
            Block block;
            for (auto& in : b.inputs) {
                if (!in.type.isTensor() && in.type.kind != mil::Type::Kind::List)
                    throw ModelError(ModelError::Kind::invalidModel,
                                     "block input '" + in.name + "' is not a tensor or a list");
                block.inputs.push_back(newSlot(in.name, Tensor{}, false));
            }
            compile(b.operations, block.steps);
            for (auto& name : b.outputs) {
                auto it = slots.find(name);
                if (it == slots.end())
                    throw ModelError(ModelError::Kind::invalidModel, "unknown block output '" + name + "'");
                expand(it->second);
                block.outputs.push_back(it->second);
            }
            for (auto& in : b.inputs) slots.erase(in.name);
            for (auto& inner : b.operations)
                for (auto& r : inner.results) slots.erase(r.name);
            step.blocks.push_back(std::move(block));
        }
    };
    compile(fn.operations, steps_);
    for (auto& out : fn.outputs) {
        int s = slots.at(out);
        expand(s);
        outputSlots_.push_back(s);
        mil::NamedType nt;
        nt.name = out;
        bool found = false;
        for (auto& p : fn.parameters)
            if (p.name == out) {
                nt.type = p.type;
                found = true;
            }
        for (auto& op : fn.operations)
            for (auto& r : op.results)
                if (r.name == out) {
                    nt.type = r.type;
                    found = true;
                }
        // A classifier's probabilities are the one dictionary a function returns.
        if (!found || (!nt.type.isTensor() && nt.type.kind != mil::Type::Kind::Dict))
            throw ModelError(ModelError::Kind::invalidModel, "output '" + out + "' is not a tensor");
        outputs_.push_back(std::move(nt));
    }
    foldBatchNormIntoConv(isConstant);
    foldScaleIntoLayerNorm(isConstant);
    foldIntoMatmul(isConstant);
    foldResidualIntoLayerNorm(isConstant);
    fuseActivations(isConstant);
    splitStateUpdates();
    foldSliceUpdatesIntoStates();
    passStatesToProducts();
    dropUnreadConstants();
    const bool quantisedInputs = markQuantisedInputs(isConstant);
    if ((integerProducts || quantisedInputs) && integerKernelsFor(matrixKernels_) != IntegerKernels::none)
        layOutIntegerWeights(integerProducts);
    packProductWeights();
    mergeSiblingLinears();
    // Liveness: release each non-constant slot after its last reader, unless returned.
    std::vector<bool> releasable(initial_.size());
    for (std::size_t s = 0; s < releasable.size(); ++s) releasable[s] = !isConstant[s];
    planReleases(steps_, outputSlots_, releasable);
}

// A linear layer whose result is read only by an activation (relu, sigmoid,
// silu, gelu) of the same float type takes that activation over: it is
// applied to each block of the product as it is finished, and the
// activation's own step goes away. The result is the same to the bit,
// because both run the same element functions and an fp16 product is
// rounded before the activation as it would have been when stored. A float
// product (with or without its activation) read only by a multiplication
// by a constant scalar (a half-step feed-forward's 0.5) takes the scale
// over the same way: one float multiplication per value either way.
void FunctionPlan::fuseActivations(const std::vector<bool>& isConstant) {
    std::vector<int> readers(initial_.size(), 0);
    for (auto& step : steps_) forEachRead(step, [&](int s) { ++readers[static_cast<std::size_t>(s)]; });
    for (int s : outputSlots_) ++readers[static_cast<std::size_t>(s)];
    std::vector<bool> removed(steps_.size(), false);
    // The constant scalar a float `mul` multiplies `slot` by, if it is one.
    auto scalarFactor = [&](const Step& mul, int slot) -> std::optional<float> {
        if (mul.type != "mul" || mul.params.size() != 2) return std::nullopt;
        std::optional<float> factor;
        bool readsSlot = false;
        for (auto& p : mul.params) {
            if (p.slots.size() != 1) return std::nullopt;
            const int s = p.slots[0];
            if (s == slot && !readsSlot) {
                readsSlot = true;
                continue;
            }
            const Tensor& c = initial_[static_cast<std::size_t>(s)];
            if (!isConstant[static_cast<std::size_t>(s)] || !c.storage || c.packed || c.dtype != DType::F32 ||
                c.count() != 1)
                return std::nullopt;
            factor = c.f()[0];
        }
        return readsSlot ? factor : std::nullopt;
    };
    for (std::size_t i = 0; i < steps_.size(); ++i) {
        Step& producer = steps_[i];
        if (producer.type != "linear" || producer.outputs.size() != 1 || producer.epilogue) continue;
        DType dtype = producer.outputTypes[0].dtype;
        if (dtype != DType::F32 && dtype != DType::F16) continue;
        // Takes over the result's only reader while it is one that fits.
        for (bool absorbed = true; absorbed;) {
            absorbed = false;
            const int slot = producer.outputs[0];
            if (readers[static_cast<std::size_t>(slot)] != 1) break;
            std::size_t j = i + 1;
            for (; j < steps_.size(); ++j) {
                bool reads = false;
                for (auto& p : steps_[j].params)
                    for (int s : p.slots) reads = reads || s == slot;
                if (reads) break;
            }
            if (j >= steps_.size()) break;
            const Step& reader = steps_[j];
            if (reader.outputs.size() != 1 || reader.outputTypes[0].dtype != dtype) break;
            Epilogue epilogue = producer.epilogue.value_or(Epilogue{Activation::none, dtype == DType::F16, {}});
            // An activation comes before any scale.
            if (epilogue.activation == Activation::none && !epilogue.scale) {
                bool readsAsX = false, otherwiseConstant = true;
                std::string mode = "EXACT";
                for (auto& p : reader.params)
                    for (int s : p.slots) {
                        if (s == slot) {
                            readsAsX = p.name == "x" && p.slots.size() == 1;
                            continue;
                        }
                        const Tensor& c = initial_[static_cast<std::size_t>(s)];
                        otherwiseConstant = otherwiseConstant && isConstant[static_cast<std::size_t>(s)];
                        if (p.name == "mode" && c.strings && c.strings->size() == 1) mode = (*c.strings)[0];
                    }
                if (auto activation = activationOf(reader.type, mode); activation && readsAsX && otherwiseConstant) {
                    epilogue.activation = *activation;
                    absorbed = true;
                }
            }
            if (!absorbed && dtype == DType::F32 && !epilogue.scale)
                absorbed = (epilogue.scale = scalarFactor(reader, slot)).has_value();
            if (!absorbed) break;
            producer.epilogue = epilogue;
            producer.outputs = reader.outputs;
            producer.outputTypes = reader.outputTypes;
            removed[j] = true;
        }
    }
    std::vector<Step> kept;
    for (std::size_t i = 0; i < steps_.size(); ++i)
        if (!removed[i]) kept.push_back(std::move(steps_[i]));
    steps_ = std::move(kept);
}

// The stored form of a float weight constant (rank 2 or more, seen as
// [first dimension, the rest]), when it has one that products can decode
// block by block: fp16 values as binary16; a tensor expanded from integer
// codes with one scale (and offset) per row or per block of the second
// dimension; or palette indices with a table per group of rows (see
// PackedMatrix). Null otherwise.
std::shared_ptr<const PackedMatrix> FunctionPlan::packedForm(const Tensor& t, const RowCodes* source) const {
    if (!t.storage || !t.floatStorage() || t.rank() < 2 || t.count() == 0) return nullptr;
    std::int64_t rows = t.shape[0], cols = t.count() / rows;
    if (!source) return t.dtype == DType::F16 ? PackedMatrix::fromHalf(t.f(), rows, cols) : nullptr;
    const Tensor& codes = initial_[static_cast<std::size_t>(source->codes)];
    if (source->packedIndices) return packedIndexPalette(t, codes, *source);
    if (!source->palette && (!codes.storage || codes.floatStorage() || codes.shape != t.shape)) return nullptr;
    if (source->lut >= 0) {
        // Tables [G, 1, ..., entries, 1]: groups along the first dimension only.
        const Tensor& lut = initial_[static_cast<std::size_t>(source->lut)];
        if (!lut.storage || lut.rank() != t.rank() + 2 || lut.shape.back() != 1) return nullptr;
        for (std::size_t d = 1; d < t.rank(); ++d)
            if (lut.shape[d] != 1) return nullptr;
        return PackedMatrix::fromPalette(codes.i(), rows, cols, lut.toFloats(), lut.shape[0]);
    }
    const Tensor& scale = initial_[static_cast<std::size_t>(source->scale)];
    const Tensor* offset = source->offset >= 0 ? &initial_[static_cast<std::size_t>(source->offset)] : nullptr;
    // Scales per (row, block): a scalar, a vector along axis 0, or a tensor
    // of the weight's rank shaped [rows or 1, blocks, 1, ...].
    std::int64_t blocks = 1;
    if (scale.rank() == t.rank()) {
        blocks = scale.shape[1];
        if (blocks < 1 || t.shape[1] % blocks != 0 || (scale.shape[0] != rows && scale.shape[0] != 1)) return nullptr;
        for (std::size_t d = 2; d < t.rank(); ++d)
            if (scale.shape[d] != 1) return nullptr;
    } else if (scale.count() != 1 && !(scale.rank() == 1 && scale.count() == rows)) {
        return nullptr;
    }
    auto spread = [&](const Tensor& v, std::vector<float>& out) {
        if (v.count() != 1 && v.shape != scale.shape) return false;
        bool perRow = v.count() != 1 && (v.rank() == 1 || v.shape[0] == rows);
        out.resize(static_cast<std::size_t>(rows * blocks));
        for (std::int64_t r = 0; r < rows; ++r)
            for (std::int64_t b = 0; b < blocks; ++b)
                out[static_cast<std::size_t>(r * blocks + b)] =
                    static_cast<float>(v.at(v.count() == 1  ? 0
                                            : v.rank() == 1 ? r
                                                            : (perRow ? r : 0) * blocks + b));
        return true;
    };
    // A vector of scales runs along the axis argument (0 by default).
    if (source->axis >= 0) {
        const Tensor& axis = initial_[static_cast<std::size_t>(source->axis)];
        if (axis.count() != 1 || (axis.intAt(0) != 0 && axis.intAt(0) != -static_cast<std::int64_t>(t.rank())))
            return nullptr;
    }
    std::vector<float> scales, offsets;
    if (!spread(scale, scales) || (offset && !spread(*offset, offsets))) return nullptr;
    if (source->palette) {
        auto packed = PackedMatrix::scaledPalette(*source->palette, std::move(scales), std::move(offsets), blocks,
                                                  t.dtype == DType::F16);
        return packed && decodesTo(*packed, t) ? packed : nullptr;
    }
    return PackedMatrix::fromCodes(codes.i(), rows, cols, std::move(scales), std::move(offsets), blocks,
                                   t.dtype == DType::F16);
}

// The older palette form: indices of log2(entries) bits packed LSB first
// in a byte vector, one table for the whole tensor.
std::shared_ptr<const PackedMatrix> FunctionPlan::packedIndexPalette(const Tensor& t, const Tensor& bytes,
                                                                     const RowCodes& source) const {
    if (source.lut < 0 || !bytes.storage || bytes.floatStorage()) return nullptr;
    const Tensor& lut = initial_[static_cast<std::size_t>(source.lut)];
    if (!lut.storage || lut.rank() != 1) return nullptr;
    int nbits = 0;
    while ((std::int64_t(1) << nbits) < lut.count() && nbits < 9) ++nbits;
    if ((std::int64_t(1) << nbits) != lut.count() || nbits > 8) return nullptr;
    std::int64_t n = t.count();
    if (static_cast<std::uint64_t>(bytes.count()) * 8 <
        static_cast<std::uint64_t>(n) * static_cast<std::uint64_t>(nbits))
        return nullptr;
    std::vector<std::int32_t> indices(static_cast<std::size_t>(n));
    for (std::int64_t k = 0; k < n; ++k) {
        std::uint64_t bit = static_cast<std::uint64_t>(k) * static_cast<std::uint64_t>(nbits);
        std::uint32_t code = 0;
        for (int b = 0; b < nbits; ++b, ++bit)
            code |= ((static_cast<std::uint32_t>(bytes.i()[bit / 8]) >> (bit % 8)) & 1u) << b;
        indices[static_cast<std::size_t>(k)] = static_cast<std::int32_t>(code);
    }
    auto packed = PackedMatrix::fromPalette(indices.data(), t.shape[0], n / t.shape[0], lut.toFloats(), 1);
    return packed && decodesTo(*packed, t) ? packed : nullptr;
}

// Whether a stored form gives exactly the expanded values, bit for bit: the
// check before a form whose arithmetic is rebuilt here replaces them.
bool FunctionPlan::decodesTo(const PackedMatrix& packed, const Tensor& t) {
    std::int64_t cols = packed.cols();
    std::vector<float> row(static_cast<std::size_t>(cols));
    for (std::int64_t r = 0; r < packed.rows(); ++r) {
        packed.decodeRows(r, r + 1, row.data());
        if (std::memcmp(row.data(), t.f() + r * cols, static_cast<std::size_t>(cols) * 4) != 0) return false;
    }
    return true;
}

Tensor FunctionPlan::packedTensor(const Tensor& t, std::shared_ptr<const PackedMatrix> packed) {
    Tensor p;
    p.dtype = t.dtype;
    p.shape = t.shape;
    p.packed = std::move(packed);
    return p;
}

// fp32 weights that only linear layers and one-group convolutions read are
// laid out once in the panels of this plan's matrix kernels (they replace
// the plain copy; a convolution's weight [Cout, Cin, kernel...] is seen as
// the matrix [Cout, the rest]). 8-bit weights not laid out for integer
// products are decoded into float panels the same way: four times their
// stored size, but their products then run as fast as fp32 ones instead of
// decoding every panel on every call. A matrix whose last panel would be
// mostly padding stays as it is; its readers lay it out per call.
void FunctionPlan::packProductWeights() {
    const int P = panelRows(matrixKernels_);
    if (P == 0) return;
    std::vector<int> reads(initial_.size(), 0), weightReads(initial_.size(), 0);
    // Convolutions with more groups read their weights row by row.
    auto oneGroup = [&](const Step& step) {
        for (auto& p : step.params) {
            if (p.name != "groups") continue;
            if (p.slots.size() != 1) return false;
            const Tensor& t = initial_[static_cast<std::size_t>(p.slots[0])];
            return t.storage && t.count() == 1 && t.at(0) == 1;
        }
        return true;
    };
    std::function<void(const std::vector<Step>&)> count = [&](const std::vector<Step>& steps) {
        for (auto& step : steps) {
            forEachRead(step, [&](int s) { ++reads[static_cast<std::size_t>(s)]; });
            if (step.type == "linear" || (step.type == "conv" && oneGroup(step)))
                for (auto& p : step.params)
                    if (p.name == "weight" && p.slots.size() == 1) ++weightReads[static_cast<std::size_t>(p.slots[0])];
        }
    };
    count(steps_);
    for (int s : outputSlots_) ++reads[static_cast<std::size_t>(s)];
    // AVX2 kernels widen binary16 with F16C.
    const bool widenHalves = matrixKernels_ != MatrixKernels::avx2 || cpu::has(cpu::Feature::f16c);
    for (std::size_t s = 0; s < initial_.size(); ++s) {
        Tensor& t = initial_[s];
        if (weightReads[s] == 0 || weightReads[s] != reads[s] || t.rank() < 2) continue;
        if (!heldInPanels(t.shape[0], matrixKernels_)) continue;
        const std::int64_t rows = t.shape[0];
        // fp16 weights go into panels as they are (still binary16).
        if (t.packed && widenHalves && t.packed->rowForm().kind == PackedMatrix::RowForm::halves) {
            if (auto panels = PackedMatrix::halfPanels(*t.packed, matrixKernels_))
                t = packedTensor(t, std::move(panels));
            continue;
        }
        if (t.packed && t.packed->bitsPerElement() == 8 && !t.packed->isPalette() && !t.packed->hasIntegerPanels()) {
            if (auto panels = PackedMatrix::decodedPanels(*t.packed, matrixKernels_))
                t = packedTensor(t, std::move(panels));
            continue;
        }
        if (!t.storage || t.dtype != DType::F32) continue;
        if (auto panels = PackedMatrix::fromPanels(t.f(), rows, t.count() / rows, matrixKernels_))
            t = packedTensor(t, std::move(panels));
    }
}

// 8-bit weights with one scale per row that only linear layers (and
// matmuls of x by the transposed weight) read are laid out for integer
// products (they replace the row-by-row codes).
void FunctionPlan::layOutIntegerWeights(bool all) {
    std::vector<int> reads(initial_.size(), 0), weightReads(initial_.size(), 0);
    // A flag argument of a step, when it is a constant (absent: false).
    auto flag = [&](const Step& step, const char* name) -> std::optional<bool> {
        for (auto& p : step.params) {
            if (p.name != name) continue;
            if (p.slots.size() != 1) return std::nullopt;
            const Tensor& t = initial_[static_cast<std::size_t>(p.slots[0])];
            if (!t.storage || t.count() != 1) return std::nullopt;
            return t.at(0) != 0;
        }
        return false;
    };
    std::function<void(const std::vector<Step>&)> count = [&](const std::vector<Step>& steps) {
        for (auto& step : steps) {
            forEachRead(step, [&](int s) { ++reads[static_cast<std::size_t>(s)]; });
            const bool givenCodes = std::any_of(step.params.begin(), step.params.end(),
                                                [](const OpParam& p) { return p.name == kLinearCodes; });
            const char* weight = step.type == "linear" && (all || givenCodes) ? "weight" : nullptr;
            if (all && step.type == "matmul" && flag(step, "transpose_y") == true && flag(step, "transpose_x") == false)
                weight = "y";
            if (!weight) continue;
            for (auto& p : step.params)
                if (p.name == weight && p.slots.size() == 1) ++weightReads[static_cast<std::size_t>(p.slots[0])];
        }
    };
    count(steps_);
    for (int s : outputSlots_) ++reads[static_cast<std::size_t>(s)];
    for (std::size_t s = 0; s < initial_.size(); ++s) {
        Tensor& t = initial_[s];
        if (weightReads[s] == 0 || weightReads[s] != reads[s] || !t.packed || t.rank() != 2) continue;
        if (auto integer = PackedMatrix::forIntegerProducts(*t.packed)) t = packedTensor(t, std::move(integer));
    }
}

// Constants no step reads and no output returns (the sources of expanded
// constants, mostly) are released, so a model holds each weight once.
void FunctionPlan::dropUnreadConstants() {
    std::vector<bool> read(initial_.size(), false);
    for (auto& step : steps_) forEachRead(step, [&](int s) { read[static_cast<std::size_t>(s)] = true; });
    for (int s : outputSlots_) read[static_cast<std::size_t>(s)] = true;
    for (int s : stateSlots_) read[static_cast<std::size_t>(s)] = true;
    for (std::size_t s = 0; s < initial_.size(); ++s)
        if (!read[s]) initial_[s] = Tensor{};
}

std::size_t FunctionPlan::constantBytes() const noexcept {
    std::size_t bytes = 0;
    for (auto& t : initial_) {
        if (t.storage) bytes += static_cast<std::size_t>(t.count()) * 4;
        if (t.packed) bytes += t.packed->bytes();
    }
    return bytes;
}

std::size_t FunctionPlan::panelBytes() const noexcept {
    std::size_t bytes = 0;
    for (auto& t : initial_)
        if (t.packed && t.packed->panelFamily() != MatrixKernels::portable) bytes += t.packed->bytes();
    return bytes;
}

void FunctionPlan::finishOutputs(const Step& step, std::vector<Tensor>& results, ThreadPool* pool) const {
    for (std::size_t i = 0; i < results.size(); ++i) {
        Tensor& t = results[i];
        const mil::Type& decl = step.outputTypes[i];
        if (!t.isValid())
            throw ModelError(ModelError::Kind::generic, "result " + std::to_string(i) + " was not produced");
        // A list travels only where a list is declared (loop variables, list ops).
        if (static_cast<bool>(t.list) != (decl.kind == mil::Type::Kind::List))
            throw ModelError(ModelError::Kind::generic, "result " + std::to_string(i) + " is declared " +
                                                            decl.toString() + " but holds " +
                                                            (t.list ? "a list" : "a tensor"));
        if (decl.isTensor() && !t.isString()) {
            if (t.dtype != decl.dtype) {
                if (isFloat(t.dtype) == isFloat(decl.dtype) && t.storage.use_count() == 1) {
                    t.dtype = decl.dtype;
                    roundToDType(t, pool);
                } else {
                    t = convertTensor(t, decl.dtype);
                }
            } else if ((t.dtype == DType::F16 || t.dtype == DType::BF16) && t.storage.use_count() == 1) {
                roundToDType(t, pool);
            }
            bool ok = t.shape.size() == decl.dims.size();
            for (std::size_t d = 0; ok && d < decl.dims.size(); ++d)
                ok = decl.dims[d] < 0 || decl.dims[d] == t.shape[d];
            if (!ok) {
                if (!decl.hasUnknownDims() && elementCount(decl.dims) == t.count()) {
                    t.shape = decl.dims;  // same elements, e.g. [1] for a declared scalar
                } else {
                    throw ModelError(ModelError::Kind::generic,
                                     "result has shape " + shapeText(t.shape) + " but is declared " + decl.toString());
                }
            }
        }
    }
}

const Tensor& FunctionPlan::slotValue(const std::vector<Tensor>& values, int slot) const {
    const Tensor& v = values[static_cast<std::size_t>(slot)];
    return v.isValid() ? v : initial_[static_cast<std::size_t>(slot)];
}

void FunctionPlan::runSteps(const std::vector<Step>& steps, std::vector<Tensor>& values,
                            std::vector<MultiArray>* states, ThreadPool* pool) const {
    std::vector<Tensor> results;
    for (auto& step : steps) {
        results.assign(step.outputTypes.size(), Tensor{});
        try {
            if (step.blocks.empty()) {
                OpContext ctx(step.type, opset_, step.params, initial_, values, step.outputTypes, results, states, pool,
                              step.epilogue ? &*step.epilogue : nullptr, matrixKernels_);
                step.kernel(ctx);
            } else {
                runControlFlow(step, values, results, states, pool);
            }
            finishOutputs(step, results, pool);
        } catch (...) {
            rethrowWithPlace(step.type, step.line);
        }
        for (std::size_t i = 0; i < step.outputs.size(); ++i)
            values[static_cast<std::size_t>(step.outputs[i])] = std::move(results[i]);
        for (int s : step.release) values[static_cast<std::size_t>(s)] = Tensor{};
    }
}

namespace {
bool truth(const Tensor& t, const char* what) {
    if (t.isString() || !t.storage || t.count() != 1)
        throw ModelError(ModelError::Kind::generic, std::string(what) + " must be a single boolean");
    return t.at(0) != 0;
}
}  // namespace

void FunctionPlan::runControlFlow(const Step& step, std::vector<Tensor>& values, std::vector<Tensor>& results,
                                  std::vector<MultiArray>* states, ThreadPool* pool) const {
    auto param = [&](const char* name) -> const OpParam& {
        for (auto& p : step.params)
            if (p.name == name) return p;
        throw ModelError(ModelError::Kind::generic, std::string("missing argument '") + name + "'");
    };
    auto outputsOf = [&](const Block& b) {
        std::vector<Tensor> out;
        for (int s : b.outputs) out.push_back(slotValue(values, s));
        return out;
    };
    if (step.type == "cond") {
        const OpParam& pred = param("pred");
        if (pred.slots.size() != 1) throw ModelError(ModelError::Kind::generic, "pred must be a single value");
        const Block& branch = step.blocks[truth(slotValue(values, pred.slots[0]), "pred") ? 0 : 1];
        runSteps(branch.steps, values, states, pool);
        results = outputsOf(branch);
        return;
    }
    // while_loop: the condition sees the loop variables, and while it holds
    // the body turns them into the next ones.
    std::vector<Tensor> vars;
    for (int s : param("loop_vars").slots) vars.push_back(slotValue(values, s));
    const Block& condition = step.blocks[0];
    const Block& body = step.blocks[1];
    for (std::int64_t turn = 0;; ++turn) {
        for (std::size_t i = 0; i < vars.size(); ++i) values[static_cast<std::size_t>(condition.inputs[i])] = vars[i];
        runSteps(condition.steps, values, states, pool);
        if (!truth(slotValue(values, condition.outputs[0]), "the loop condition")) break;
        if (turn == maximumLoopIterations_)
            throw ModelError(ModelError::Kind::generic, "while_loop did not end within " +
                                                            std::to_string(maximumLoopIterations_) +
                                                            " iterations (ModelConfiguration::maximumLoopIterations)");
        for (std::size_t i = 0; i < vars.size(); ++i) values[static_cast<std::size_t>(body.inputs[i])] = vars[i];
        runSteps(body.steps, values, states, pool);
        vars = outputsOf(body);
    }
    results = std::move(vars);
}

std::vector<Tensor> FunctionPlan::run(std::vector<Tensor> inputs, std::vector<MultiArray>* states, ThreadPool* pool,
                                      bool keepBuffers) const {
    if (inputs.size() != inputSlots_.size()) throw ModelError(ModelError::Kind::featureType, "wrong number of inputs");
    // Buffers released by one op are handed to later ops of this run and
    // of the next (the values are emptied while the arena is current, so
    // their buffers return to it).
    RunMemory memory = takeRunMemory();
    std::vector<Tensor> out;
    {
        BufferArena::Scope scope(memory.arena);
        // This prediction's values; constants stay in initial_ and are read from there.
        std::vector<Tensor>& values = memory.values;
        values.resize(initial_.size());
        for (std::size_t i = 0; i < inputs.size(); ++i)
            values[static_cast<std::size_t>(inputSlots_[i])] = std::move(inputs[i]);
        runSteps(steps_, values, states, pool);
        out.reserve(outputSlots_.size());
        for (int s : outputSlots_) {
            const Tensor& v = values[static_cast<std::size_t>(s)];
            out.push_back(v.isValid() ? v : initial_[static_cast<std::size_t>(s)]);
        }
        values.clear();
    }
    // Not kept, the arena goes with this scope: its waiting buffers are
    // freed now, and the results' buffers when the caller lets them go.
    if (!keepBuffers) return out;
    memory.arena->trim();
    keepRunMemory(std::move(memory));
    return out;
}

FunctionPlan::RunMemory FunctionPlan::takeRunMemory() const {
    {
        std::lock_guard lock(runMemoryMutex_);
        if (keptRunMemory_) {
            RunMemory memory = std::move(*keptRunMemory_);
            keptRunMemory_.reset();
            return memory;
        }
    }
    return RunMemory{std::make_shared<BufferArena>(), {}};
}

void FunctionPlan::keepRunMemory(RunMemory memory) const {
    std::lock_guard lock(runMemoryMutex_);
    if (!keptRunMemory_) keptRunMemory_ = std::move(memory);
}

}  // namespace mlrt
