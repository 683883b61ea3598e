#include "mlrt/interpreter/function_plan.h"

#include <unordered_map>

#include "mlrt/array/model_error.h"
#include "mlrt/ops/buffer_arena.h"

namespace mlrt {

namespace {

bool isStateOp(const std::string& type) {
    return type == "read_state" || type == "write_state" || type == "coreml_update_state";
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

}  // namespace

int FunctionPlan::addConstant(Tensor t) {
    initial_.push_back(std::move(t));
    return static_cast<int>(initial_.size()) - 1;
}

FunctionPlan::FunctionPlan(const mil::Function& fn, ConstantLoader& constants) : name_(fn.name) {
    auto opset = mil::opsetNumber(fn.opset);
    if (!opset)
        throw ModelError(ModelError::Kind::unsupported,
                         "function '" + fn.name + "' uses the unknown opset '" + fn.opset + "'");
    opset_ = *opset;
    std::unordered_map<std::string, int> slots;
    std::vector<bool> isConstant;
    auto newSlot = [&](const std::string& name, Tensor value, bool constant) {
        int s = addConstant(std::move(value));
        isConstant.push_back(constant);
        if (!name.empty()) slots[name] = s;
        return s;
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
    std::vector<OpParam> params;
    for (auto& op : fn.operations) {
        try {
            if (op.type == "const") {
                if (op.results.size() != 1)
                    throw ModelError(ModelError::Kind::invalidModel, "const must have one result");
                const mil::Value* val = nullptr;
                for (auto& [k, v] : op.attributes)
                    if (k == "val") val = &v;
                if (!val) throw ModelError(ModelError::Kind::invalidModel, "const without a 'val' attribute");
                Tensor t = constants.load(*val);
                const mil::Type& decl = op.results[0].type;
                if (!decl.isTensor() || decl.dtype != t.dtype || decl.dims != t.shape)
                    throw ModelError(ModelError::Kind::invalidModel,
                                     "const value does not match its declared type " + decl.toString());
                newSlot(op.results[0].name, std::move(t), true);
                continue;
            }
            Step step;
            step.type = op.type;
            step.line = op.line;
            step.kernel = findKernel(op.type);
            if (!step.kernel)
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
            bool foldable = !isStateOp(op.type) && !op.results.empty();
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
                OpContext ctx(step.type, opset_, step.params, initial_, initial_, step.outputTypes, results, nullptr);
                step.kernel(ctx);
                finishOutputs(step, results);
                if (!decompression) constants.chargeFolded(results);
                for (std::size_t i = 0; i < results.size(); ++i)
                    newSlot(op.results[i].name, std::move(results[i]), true);
                continue;
            }
            if (op.type.rfind("constexpr_", 0) == 0)
                throw ModelError(ModelError::Kind::invalidModel, "constexpr op with a non-constant argument");
            for (auto& r : op.results) step.outputs.push_back(newSlot(r.name, Tensor{}, false));
            steps_.push_back(std::move(step));
        } catch (...) {
            rethrowWithPlace(op.type, op.line);
        }
    }
    for (auto& out : fn.outputs) {
        int s = slots.at(out);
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
        if (!found || !nt.type.isTensor())
            throw ModelError(ModelError::Kind::invalidModel, "output '" + out + "' is not a tensor");
        outputs_.push_back(std::move(nt));
    }
    // Liveness: release each non-constant slot after its last reader, unless returned.
    std::vector<int> lastUse(initial_.size(), -1);
    for (std::size_t i = 0; i < steps_.size(); ++i)
        for (auto& p : steps_[i].params)
            for (int s : p.slots) lastUse[static_cast<std::size_t>(s)] = static_cast<int>(i);
    for (int s : outputSlots_) lastUse[static_cast<std::size_t>(s)] = -2;
    for (std::size_t s = 0; s < lastUse.size(); ++s)
        if (lastUse[s] >= 0 && !isConstant[s])
            steps_[static_cast<std::size_t>(lastUse[s])].release.push_back(static_cast<int>(s));
}

void FunctionPlan::finishOutputs(const Step& step, std::vector<Tensor>& results) const {
    for (std::size_t i = 0; i < results.size(); ++i) {
        Tensor& t = results[i];
        const mil::Type& decl = step.outputTypes[i];
        if (!t.isValid())
            throw ModelError(ModelError::Kind::generic, "result " + std::to_string(i) + " was not produced");
        if (decl.isTensor() && !t.isString()) {
            if (t.dtype != decl.dtype) {
                if (isFloat(t.dtype) == isFloat(decl.dtype) && t.storage.use_count() == 1) {
                    t.dtype = decl.dtype;
                    roundToDType(t);
                } else {
                    t = convertTensor(t, decl.dtype);
                }
            } else if ((t.dtype == DType::F16 || t.dtype == DType::BF16) && t.storage.use_count() == 1) {
                roundToDType(t);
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

std::vector<Tensor> FunctionPlan::run(std::vector<Tensor> inputs, std::vector<MultiArray>* states) const {
    if (inputs.size() != inputSlots_.size()) throw ModelError(ModelError::Kind::featureType, "wrong number of inputs");
    // Buffers released by one op are handed to later ops of this run (the
    // arena outlives `values`, declared below, so their buffers return to it).
    BufferArena::Scope arena;
    // This prediction's values; constants stay in initial_ and are read from there.
    std::vector<Tensor> values(initial_.size());
    for (std::size_t i = 0; i < inputs.size(); ++i)
        values[static_cast<std::size_t>(inputSlots_[i])] = std::move(inputs[i]);
    std::vector<Tensor> results;
    for (auto& step : steps_) {
        results.assign(step.outputTypes.size(), Tensor{});
        try {
            OpContext ctx(step.type, opset_, step.params, initial_, values, step.outputTypes, results, states);
            step.kernel(ctx);
            finishOutputs(step, results);
        } catch (...) {
            rethrowWithPlace(step.type, step.line);
        }
        for (std::size_t i = 0; i < step.outputs.size(); ++i)
            values[static_cast<std::size_t>(step.outputs[i])] = std::move(results[i]);
        for (int s : step.release) values[static_cast<std::size_t>(s)] = Tensor{};
    }
    std::vector<Tensor> out;
    out.reserve(outputSlots_.size());
    for (int s : outputSlots_) {
        const Tensor& v = values[static_cast<std::size_t>(s)];
        out.push_back(v.isValid() ? v : initial_[static_cast<std::size_t>(s)]);
    }
    return out;
}

}  // namespace mlrt
