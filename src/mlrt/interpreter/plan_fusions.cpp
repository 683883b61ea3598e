// Folds the planner applies once the steps are known. Each merges an op
// whose only reader is the next op of a common pattern into that reader's
// work, so the pattern costs one pass over the data instead of two:
//
// - batch_norm after conv: the normalisation becomes the convolution's
//   weights and bias (w·s, (b − mean)·s + beta with s = gamma/√(var + eps));
// - a constant scale (mul) and shift (add) after layer_norm: they become the
//   norm's gamma and beta;
// - a transpose of the last two dimensions feeding a matmul becomes its
//   transpose flag, and a multiplication by a constant scalar feeding a
//   matmul (the attention scale) becomes a factor of the product;
// - a residual add read first by a layer_norm: the norm adds as it reads.
//
// Linear layers over the same input whose weights are held in the same
// panels become one step (the query, key and value projections of
// attention): the input is laid out once and the products share one split
// over the threads. Each result is the one its layer alone gives, to the bit.
//
// Apart from the folds, a linear layer whose fp32 input is an fp32
// dequantize of codes with one constant scale (and zero point) also gets
// the codes and those constants, for an exact integer product; the
// dequantize stays for the float product and any other reader.
//
// Only fp32 values are folded. Results equal the unfolded program's up to
// float rounding (a relative difference of a few 1e-7; the tests state it).
// Weights kept in their stored form are never expanded for a fold.

#include <algorithm>
#include <cmath>
#include <set>
#include <string>

#include "mlrt/interpreter/function_plan.h"
#include "mlrt/interpreter/plan_walk.h"

namespace mlrt {

namespace {

using plan::paramSlot;

template <typename StepT>
void setParam(StepT& step, const char* name, int slot) {
    for (auto& p : step.params)
        if (p.name == name) {
            p.slots = {slot};
            return;
        }
    OpParam p;
    p.name = name;
    p.slots = {slot};
    step.params.push_back(std::move(p));
}

bool plainFloat(const Tensor& t) { return t.storage && !t.packed && t.floatStorage(); }

// The normalised axes of a layer_norm step when they are constant and the
// trailing ones of its declared rank (sorted); empty otherwise.
template <typename StepT>
std::vector<std::int64_t> trailingAxes(const StepT& ln, const std::vector<Tensor>& constants,
                                       const std::vector<bool>& isConstant) {
    std::int64_t rank = static_cast<std::int64_t>(ln.outputTypes[0].dims.size());
    int slot = paramSlot(ln, "axes");
    if (slot < 0 || !isConstant[static_cast<std::size_t>(slot)]) return {};
    auto axes = constants[static_cast<std::size_t>(slot)].toInts();
    for (auto& a : axes) a = a < 0 ? a + rank : a;
    std::sort(axes.begin(), axes.end());
    for (std::size_t k = 0; k < axes.size(); ++k)
        if (axes[k] != rank - static_cast<std::int64_t>(axes.size()) + static_cast<std::int64_t>(k)) return {};
    return axes;
}

}  // namespace

FunctionPlan::Readers FunctionPlan::readers() const {
    Readers r;
    r.count.assign(initial_.size(), 0);
    r.first.assign(initial_.size(), -1);
    for (std::size_t j = 0; j < steps_.size(); ++j) {
        for (auto& p : steps_[j].params)
            for (int s : p.slots) {
                ++r.count[static_cast<std::size_t>(s)];
                if (r.first[static_cast<std::size_t>(s)] == -1)
                    r.first[static_cast<std::size_t>(s)] = static_cast<int>(j);
            }
        for (auto& b : steps_[j].blocks) {
            // Reads inside blocks count, but never make a sole direct reader.
            for (auto& inner : b.steps)
                plan::forEachRead(inner, [&](int s) { r.count[static_cast<std::size_t>(s)] += 2; });
            for (int s : b.outputs) r.count[static_cast<std::size_t>(s)] += 2;
        }
    }
    for (int s : outputSlots_) r.count[static_cast<std::size_t>(s)] += 2;
    return r;
}

// The step that reads `slot`, when it is the slot's only reader and reads it
// directly (not inside a block, not as a program output); else -1.
int FunctionPlan::soleReader(int slot, const Readers& readers) const {
    auto s = static_cast<std::size_t>(slot);
    return readers.count[s] == 1 ? readers.first[s] : -1;
}

int FunctionPlan::newConstant(Tensor t, std::vector<bool>& isConstant) {
    isConstant.push_back(true);
    return addConstant(std::move(t));
}

void FunctionPlan::eraseSteps(const std::vector<bool>& removed) {
    std::vector<Step> kept;
    for (std::size_t i = 0; i < steps_.size(); ++i)
        if (!removed[i]) kept.push_back(std::move(steps_[i]));
    steps_ = std::move(kept);
}

std::vector<std::string> FunctionPlan::stepTypes() const {
    std::vector<std::string> types;
    for (auto& s : steps_) types.push_back(s.type);
    return types;
}

void FunctionPlan::foldBatchNormIntoConv(std::vector<bool>& isConstant) {
    auto readers = this->readers();
    std::vector<bool> removed(steps_.size(), false);
    auto constant = [&](int s) -> const Tensor* {
        return s >= 0 && isConstant[static_cast<std::size_t>(s)] && plainFloat(initial_[static_cast<std::size_t>(s)])
                   ? &initial_[static_cast<std::size_t>(s)]
                   : nullptr;
    };
    for (std::size_t i = 0; i < steps_.size(); ++i) {
        Step& conv = steps_[i];
        if (removed[i] || conv.type != "conv" || conv.outputs.size() != 1 || conv.epilogue ||
            conv.outputTypes[0].dtype != DType::F32)
            continue;
        int wSlot = paramSlot(conv, "weight"), bSlot = paramSlot(conv, "bias");
        const Tensor* w = constant(wSlot);
        const Tensor* b = bSlot >= 0 ? constant(bSlot) : nullptr;
        if (!w || w->rank() < 3 || (bSlot >= 0 && !b) || readers.count[static_cast<std::size_t>(wSlot)] != 1) continue;
        int j = soleReader(conv.outputs[0], readers);
        if (j < 0) continue;
        Step& bn = steps_[static_cast<std::size_t>(j)];
        if (bn.type != "batch_norm" || paramSlot(bn, "x") != conv.outputs[0] || bn.outputTypes[0].dtype != DType::F32)
            continue;
        std::int64_t C = w->shape[0];
        const Tensor *mean = constant(paramSlot(bn, "mean")), *var = constant(paramSlot(bn, "variance"));
        int gSlot = paramSlot(bn, "gamma"), beSlot = paramSlot(bn, "beta"), eSlot = paramSlot(bn, "epsilon");
        const Tensor *gamma = constant(gSlot), *beta = constant(beSlot), *eps = constant(eSlot);
        bool ok = mean && var && mean->count() == C && var->count() == C &&
                  (gSlot < 0 || (gamma && gamma->count() == C)) && (beSlot < 0 || (beta && beta->count() == C)) &&
                  (eSlot < 0 || (eps && eps->count() == 1)) &&
                  bn.params.size() == 3u + (gSlot >= 0) + (beSlot >= 0) + (eSlot >= 0);
        if (!ok) continue;
        double epsilon = eps ? eps->at(0) : 1e-5;
        Tensor nw = Tensor::make(DType::F32, w->shape), nb = Tensor::make(DType::F32, {C});
        std::int64_t per = w->count() / C;
        for (std::int64_t c = 0; c < C; ++c) {
            double scale = (gamma ? gamma->at(c) : 1.0) / std::sqrt(var->at(c) + epsilon);
            for (std::int64_t k = 0; k < per; ++k)
                nw.f()[c * per + k] = static_cast<float>(w->f()[c * per + k] * scale);
            nb.f()[c] = static_cast<float>(((b ? b->at(c) : 0.0) - mean->at(c)) * scale + (beta ? beta->at(c) : 0.0));
        }
        setParam(conv, "weight", newConstant(std::move(nw), isConstant));
        setParam(conv, "bias", newConstant(std::move(nb), isConstant));
        conv.outputs = bn.outputs;
        conv.outputTypes = bn.outputTypes;
        removed[static_cast<std::size_t>(j)] = true;
    }
    eraseSteps(removed);
}

void FunctionPlan::foldScaleIntoLayerNorm(std::vector<bool>& isConstant) {
    auto readers = this->readers();
    std::vector<bool> removed(steps_.size(), false);
    for (std::size_t i = 0; i < steps_.size(); ++i) {
        Step& ln = steps_[i];
        if (removed[i] || ln.type != "layer_norm" || ln.outputs.size() != 1 || ln.outputTypes[0].dtype != DType::F32 ||
            ln.outputTypes[0].hasUnknownDims())
            continue;
        const Shape& shape = ln.outputTypes[0].dims;
        // Normalised axes must be the trailing ones (gamma is then laid out
        // as those dimensions in order).
        auto axes = trailingAxes(ln, initial_, isConstant);
        if (axes.empty()) continue;
        std::int64_t inner = 1;
        for (auto a : axes) inner *= shape[static_cast<std::size_t>(a)];
        Shape normShape(shape.end() - static_cast<std::ptrdiff_t>(axes.size()), shape.end());
        int gSlot = paramSlot(ln, "gamma"), bSlot = paramSlot(ln, "beta");
        auto vectorOf = [&](int s, float fallback, std::vector<float>& out) {
            if (s < 0) {
                out.assign(static_cast<std::size_t>(inner), fallback);
                return true;
            }
            const Tensor& t = initial_[static_cast<std::size_t>(s)];
            if (!isConstant[static_cast<std::size_t>(s)] || !plainFloat(t) || t.count() != inner) return false;
            out = t.toFloats();
            return true;
        };
        std::vector<float> gamma, beta;
        if (!vectorOf(gSlot, 1.0f, gamma) || !vectorOf(bSlot, 0.0f, beta)) continue;
        // A constant operand that varies only within the normalised dims:
        // one value per normalised position (a scalar repeats).
        auto perPosition = [&](const Tensor& t, std::vector<float>& out) {
            if (!plainFloat(t) || t.rank() > shape.size()) return false;
            if (t.count() == 1) {
                out.assign(static_cast<std::size_t>(inner), t.f()[0]);
                return true;
            }
            std::size_t lead = shape.size() - t.rank();
            for (std::size_t d = 0; d < t.rank(); ++d) {
                bool normalised = lead + d >= shape.size() - axes.size();
                if (normalised ? t.shape[d] != shape[lead + d] : t.shape[d] != 1) return false;
            }
            if (t.count() != inner) return false;
            out = t.toFloats();
            return true;
        };
        // The reader of `slot`, when it is mul / add by such a constant.
        auto constantPartner = [&](int slot, const char* type, std::vector<float>& values) -> int {
            int j = soleReader(slot, readers);
            if (j < 0) return -1;
            Step& r = steps_[static_cast<std::size_t>(j)];
            if (r.type != type || r.outputs.size() != 1 || r.epilogue || r.outputTypes[0].dtype != DType::F32 ||
                r.outputTypes[0].dims != shape)
                return -1;
            int x = paramSlot(r, "x"), y = paramSlot(r, "y");
            int other = x == slot ? y : y == slot ? x : -1;
            if (other < 0 || r.params.size() != 2 || !isConstant[static_cast<std::size_t>(other)] ||
                !perPosition(initial_[static_cast<std::size_t>(other)], values))
                return -1;
            return j;
        };
        bool changed = false;
        std::vector<float> c;
        if (int j = constantPartner(ln.outputs[0], "mul", c); j >= 0) {
            for (std::int64_t k = 0; k < inner; ++k) {
                gamma[static_cast<std::size_t>(k)] *= c[static_cast<std::size_t>(k)];
                beta[static_cast<std::size_t>(k)] *= c[static_cast<std::size_t>(k)];
            }
            ln.outputs = steps_[static_cast<std::size_t>(j)].outputs;
            removed[static_cast<std::size_t>(j)] = changed = true;
        }
        if (int j = constantPartner(ln.outputs[0], "add", c); j >= 0) {
            for (std::int64_t k = 0; k < inner; ++k)
                beta[static_cast<std::size_t>(k)] += c[static_cast<std::size_t>(k)];
            ln.outputs = steps_[static_cast<std::size_t>(j)].outputs;
            removed[static_cast<std::size_t>(j)] = changed = true;
        }
        if (!changed) continue;
        auto store = [&](const std::vector<float>& v) {
            Tensor t = Tensor::make(DType::F32, normShape);
            std::copy(v.begin(), v.end(), t.f());
            return newConstant(std::move(t), isConstant);
        };
        setParam(ln, "gamma", store(gamma));
        setParam(ln, "beta", store(beta));
    }
    eraseSteps(removed);
}

void FunctionPlan::foldIntoMatmul(std::vector<bool>& isConstant) {
    auto readers = this->readers();
    std::vector<bool> removed(steps_.size(), false);
    for (std::size_t i = 0; i < steps_.size(); ++i) {
        Step& producer = steps_[i];
        if (removed[i] || producer.outputs.size() != 1 || producer.outputTypes[0].dtype != DType::F32) continue;
        bool isTranspose = producer.type == "transpose", isScale = producer.type == "mul";
        if (!isTranspose && !isScale) continue;
        int j = soleReader(producer.outputs[0], readers);
        if (j < 0) continue;
        Step& mm = steps_[static_cast<std::size_t>(j)];
        if (mm.type != "matmul" || mm.outputTypes[0].dtype != DType::F32) continue;
        const char* side = paramSlot(mm, "x") == producer.outputs[0]   ? "x"
                           : paramSlot(mm, "y") == producer.outputs[0] ? "y"
                                                                       : nullptr;
        if (!side) continue;
        auto flag = [&](const char* name) {
            int s = paramSlot(mm, name);
            return s >= 0 && initial_[static_cast<std::size_t>(s)].storage &&
                   initial_[static_cast<std::size_t>(s)].count() == 1 &&
                   initial_[static_cast<std::size_t>(s)].at(0) != 0;
        };
        if (isTranspose) {
            // perm swaps the last two dims and keeps the others.
            int perm = paramSlot(producer, "perm"), in = paramSlot(producer, "x");
            if (perm < 0 || in < 0 || !isConstant[static_cast<std::size_t>(perm)]) continue;
            auto p = initial_[static_cast<std::size_t>(perm)].toInts();
            std::size_t r = p.size();
            bool swap = r >= 2;
            for (std::size_t d = 0; swap && d < r; ++d)
                swap = p[d] == static_cast<std::int64_t>(d == r - 2 ? r - 1 : d == r - 1 ? r - 2 : d);
            if (!swap) continue;
            const char* flagName = side[0] == 'x' ? "transpose_x" : "transpose_y";
            setParam(mm, side, in);
            setParam(mm, flagName, newConstant(Tensor::scalarInt(DType::Bool, flag(flagName) ? 0 : 1), isConstant));
        } else {
            int x = paramSlot(producer, "x"), y = paramSlot(producer, "y");
            if (x < 0 || y < 0) continue;
            auto scalar = [&](int s) {
                const Tensor& t = initial_[static_cast<std::size_t>(s)];
                return isConstant[static_cast<std::size_t>(s)] && plainFloat(t) && t.count() == 1;
            };
            int value = scalar(y) ? x : scalar(x) ? y : -1;
            if (value < 0) continue;
            // A rank-0 or one-element factor keeps the product's shape, unless it
            // would broadcast a lower-rank operand up.
            if (initial_[static_cast<std::size_t>(value == x ? y : x)].rank() >= producer.outputTypes[0].dims.size())
                continue;
            float factor = initial_[static_cast<std::size_t>(value == x ? y : x)].f()[0];
            int alphaSlot = paramSlot(mm, kMatmulScale);
            float alpha = alphaSlot >= 0 ? initial_[static_cast<std::size_t>(alphaSlot)].f()[0] : 1.0f;
            setParam(mm, side, value);
            setParam(mm, kMatmulScale, newConstant(Tensor::scalarFloat(DType::F32, alpha * factor), isConstant));
        }
        removed[i] = true;
    }
    eraseSteps(removed);
}

// add(a, b) read first by a layer_norm: the norm reads a and b, adds them
// row by row in its own pass and returns the sum as a second result for
// the add's other readers. The same float sums as the separate add.
void FunctionPlan::foldResidualIntoLayerNorm(const std::vector<bool>& isConstant) {
    auto readers = this->readers();
    std::vector<bool> removed(steps_.size(), false);
    constexpr std::size_t kReach = 8;  // how far ahead the norm may follow
    for (std::size_t i = 0; i < steps_.size(); ++i) {
        Step& add = steps_[i];
        if (removed[i] || add.type != "add" || add.outputs.size() != 1 || add.epilogue || add.params.size() != 2 ||
            add.outputTypes[0].dtype != DType::F32)
            continue;
        int a = paramSlot(add, "x"), b = paramSlot(add, "y"), sum = add.outputs[0];
        int j = readers.first[static_cast<std::size_t>(sum)];
        if (a < 0 || b < 0 || j < 0 || static_cast<std::size_t>(j) > i + kReach || removed[static_cast<std::size_t>(j)])
            continue;
        Step& ln = steps_[static_cast<std::size_t>(j)];
        if (ln.type != "layer_norm" || ln.outputs.size() != 1 || paramSlot(ln, "x") != sum ||
            ln.outputTypes[0].dtype != DType::F32 || paramSlot(ln, kResidual) >= 0 ||
            trailingAxes(ln, initial_, isConstant).empty())
            continue;
        // Nothing in between may read the sum (inside a block either).
        bool readEarlier = false;
        for (std::size_t k = i + 1; k < static_cast<std::size_t>(j); ++k)
            plan::forEachRead(steps_[k], [&](int s) { readEarlier = readEarlier || s == sum; });
        if (readEarlier) continue;
        setParam(ln, "x", a);
        setParam(ln, kResidual, b);
        ln.outputs.push_back(sum);
        ln.outputTypes.push_back(add.outputTypes[0]);
        removed[i] = true;
    }
    eraseSteps(removed);
}

}  // namespace mlrt

namespace mlrt {

bool FunctionPlan::markQuantisedInputs(std::vector<bool>& isConstant) {
    bool marked = false;
    auto scalarConstant = [&](int s) {
        return s >= 0 && isConstant[static_cast<std::size_t>(s)] && initial_[static_cast<std::size_t>(s)].storage &&
               !initial_[static_cast<std::size_t>(s)].packed && initial_[static_cast<std::size_t>(s)].count() == 1;
    };
    std::vector<int> producer(initial_.size(), -1);
    for (std::size_t i = 0; i < steps_.size(); ++i)
        for (int s : steps_[i].outputs) producer[static_cast<std::size_t>(s)] = static_cast<int>(i);
    for (auto& step : steps_) {
        if (step.type != "linear" || step.outputTypes[0].dtype != DType::F32 || paramSlot(step, kLinearCodes) >= 0)
            continue;
        int x = paramSlot(step, "x");
        if (x < 0 || producer[static_cast<std::size_t>(x)] < 0) continue;
        const Step& dq = steps_[static_cast<std::size_t>(producer[static_cast<std::size_t>(x)])];
        if (dq.type != "dequantize" || dq.outputTypes[0].dtype != DType::F32) continue;
        int codes = paramSlot(dq, "input"), scale = paramSlot(dq, "scale"), zero = paramSlot(dq, "zero_point");
        bool hasZero = std::any_of(dq.params.begin(), dq.params.end(), [](auto& p) { return p.name == "zero_point"; });
        if (codes < 0 || !scalarConstant(scale) || (hasZero && !scalarConstant(zero))) continue;
        const Tensor& s = initial_[static_cast<std::size_t>(scale)];
        if (!s.floatStorage() || (hasZero && initial_[static_cast<std::size_t>(zero)].floatStorage())) continue;
        step.params.push_back({kLinearCodes, {codes}, false});
        step.params.push_back({kLinearCodesScale, {scale}, false});
        if (hasZero) step.params.push_back({kLinearCodesZero, {zero}, false});
        marked = true;
    }
    return marked;
}

void FunctionPlan::mergeSiblingLinears() {
    // The panels a linear step's weight is held in, when the step is one
    // this merge takes: float results, no work moved into it, and only an
    // input, a constant weight in panels and a constant bias.
    const auto heldPanels = [&](const Step& step) -> const PackedMatrix* {
        if (step.type != "linear" || step.outputs.size() != 1 || step.epilogue || !step.blocks.empty() ||
            step.outputTypes[0].dtype != DType::F32)
            return nullptr;
        for (auto& p : step.params) {
            if (p.slots.size() != 1 || (p.name != "x" && p.name != "weight" && p.name != "bias")) return nullptr;
            if (p.name != "x" && !initial_[static_cast<std::size_t>(p.slots[0])].storage &&
                !initial_[static_cast<std::size_t>(p.slots[0])].packed)
                return nullptr;
        }
        const int w = paramSlot(step, "weight");
        if (w < 0 || paramSlot(step, "x") < 0) return nullptr;
        const Tensor& weight = initial_[static_cast<std::size_t>(w)];
        if (!weight.packed || weight.rank() != 2 || weight.packed->panelFamily() != matrixKernels_ ||
            weight.packed->hasIntegerPanels())
            return nullptr;
        return weight.packed.get();
    };
    std::vector<bool> removed(steps_.size(), false);
    for (std::size_t i = 0; i < steps_.size(); ++i) {
        const PackedMatrix* first = removed[i] ? nullptr : heldPanels(steps_[i]);
        if (!first) continue;
        Step& merged = steps_[i];
        const int x = paramSlot(merged, "x");
        const std::int64_t din = initial_[static_cast<std::size_t>(paramSlot(merged, "weight"))].shape[1];
        int members = 1;
        // Siblings are looked for up to the next op that is not a cheap
        // reshaping or element-wise one: a merged result exists from the
        // first layer on, so layers far apart (one per decoder block over
        // the encoder's output) would hold all their results at once.
        for (std::size_t j = i + 1; j < steps_.size(); ++j) {
            const PackedMatrix* other = removed[j] ? nullptr : heldPanels(steps_[j]);
            if (!other || paramSlot(steps_[j], "x") != x) {
                static const std::set<std::string, std::less<>> cheap = {
                    "reshape", "transpose", "expand_dims", "squeeze", "identity", "add", "sub", "mul"};
                if (!cheap.count(steps_[j].type)) break;
                continue;
            }
            const Step& sibling = steps_[j];
            const int w = paramSlot(sibling, "weight"), b = paramSlot(sibling, "bias");
            // The same form of panels, so one cost splits them all.
            if (initial_[static_cast<std::size_t>(w)].shape[1] != din ||
                (other->panelHalves() == nullptr) != (first->panelHalves() == nullptr))
                continue;
            setParam(merged, siblingWeight(members).c_str(), w);
            if (b >= 0) setParam(merged, siblingBias(members).c_str(), b);
            merged.outputs.push_back(sibling.outputs[0]);
            merged.outputTypes.push_back(sibling.outputTypes[0]);
            removed[j] = true;
            ++members;
        }
    }
    eraseSteps(removed);
}

}  // namespace mlrt
