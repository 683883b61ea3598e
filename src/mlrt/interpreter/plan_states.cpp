// What the planner does with a function's states, so a decode step costs
// what it changes and reads, not copies of its caches:
//
// - coreml_update_state with a result becomes write_state followed by
//   read_state, so the patterns below see one form;
// - read_state → slice_update → write_state of the same state becomes one
//   step where the write_state was, which converts the update into the
//   state's slice in place (kWriteStateSlice). It applies when the read
//   value has no other reader, nothing writes the state between the read
//   and the write, and the updated value is not read before the write. The
//   updated value, when something else reads it, is read back from the
//   state right after (the same values: only for fp16 values, which the
//   state holds exactly);
// - a product whose right-hand side (a matmul's y, an attention's keys or
//   values) or a slice whose source is a read of a state, or a cast of one
//   to fp32 or fp16 (which keeps its values), reads the state itself when
//   nothing writes the state between the read and the op: a product's
//   binary16 values go straight into the kernels' panels and a slice takes
//   only its own elements, never through a float copy of the whole state.
//   Reads and casts left without readers are dropped.
//
// Only steps of the function's own list take part (not those inside
// control-flow blocks); a write inside a block between two steps counts.

#include <algorithm>

#include "mlrt/interpreter/function_plan.h"
#include "mlrt/interpreter/plan_walk.h"

namespace mlrt {

namespace {

using plan::paramSlot;

template <typename StepT>
bool writesState(const StepT& step, int state) {
    const bool write = step.type == "write_state" || step.type == "coreml_update_state";
    if (write && (paramSlot(step, "input") == state || paramSlot(step, "state") == state)) return true;
    for (auto& b : step.blocks)
        for (auto& inner : b.steps)
            if (writesState(inner, state)) return true;
    return false;
}

template <typename StepT>
bool reads(const StepT& step, int slot) {
    bool found = false;
    plan::forEachRead(step, [&](int s) { found = found || s == slot; });
    return found;
}

// A step of a state op over the state's slot.
template <typename StepT>
StepT stateStep(const std::string& type, int line, int state, std::vector<OpParam> params = {}) {
    StepT step;
    step.type = type;
    step.line = line;
    step.kernel = findKernel(type);
    step.params = std::move(params);
    step.params.push_back({"input", {state}, false});
    return step;
}

}  // namespace

void FunctionPlan::splitStateUpdates() {
    std::vector<Step> split;
    for (auto& step : steps_) {
        const int state = paramSlot(step, "state"), value = paramSlot(step, "value");
        if (step.type != "coreml_update_state" || step.outputs.size() != 1 || state < 0 || value < 0) {
            split.push_back(std::move(step));
            continue;
        }
        Step write = stateStep<Step>("write_state", step.line, state, {{"data", {value}, false}});
        Step read = stateStep<Step>("read_state", step.line, state);
        read.outputs = step.outputs;
        read.outputTypes = step.outputTypes;
        split.push_back(std::move(write));
        split.push_back(std::move(read));
    }
    steps_ = std::move(split);
}

void FunctionPlan::foldSliceUpdatesIntoStates() {
    std::vector<int> producer(initial_.size(), -1);
    for (std::size_t i = 0; i < steps_.size(); ++i)
        for (int s : steps_[i].outputs) producer[static_cast<std::size_t>(s)] = static_cast<int>(i);
    const Readers readers = this->readers();
    std::vector<bool> removed(steps_.size(), false);
    std::vector<std::optional<Step>> readBack(steps_.size());
    for (std::size_t k = 0; k < steps_.size(); ++k) {
        Step& write = steps_[k];
        const int state = paramSlot(write, "input"), data = paramSlot(write, "data");
        if (write.type != "write_state" || state < 0 || data < 0) continue;
        const int j = producer[static_cast<std::size_t>(data)];
        if (j < 0 || steps_[static_cast<std::size_t>(j)].type != "slice_update") continue;
        Step& update = steps_[static_cast<std::size_t>(j)];
        const int read = paramSlot(update, "x");
        const int i = read < 0 ? -1 : producer[static_cast<std::size_t>(read)];
        if (i < 0 || steps_[static_cast<std::size_t>(i)].type != "read_state" ||
            paramSlot(steps_[static_cast<std::size_t>(i)], "input") != state ||
            readers.count[static_cast<std::size_t>(read)] != 1)
            continue;
        bool safe = true;
        for (std::size_t m = static_cast<std::size_t>(i) + 1; safe && m < k; ++m)
            safe = !writesState(steps_[m], state) && (m <= static_cast<std::size_t>(j) || !reads(steps_[m], data));
        const bool readElsewhere = readers.count[static_cast<std::size_t>(data)] > 1;
        if (!safe || (readElsewhere && update.outputTypes[0].dtype != DType::F16)) continue;
        std::vector<OpParam> slice;
        for (auto& p : update.params)
            if (p.name != "x") slice.push_back(p);
        Step fused = stateStep<Step>("write_state", write.line, state, std::move(slice));
        fused.kernel = kWriteStateSlice;
        if (readElsewhere) {
            Step back = stateStep<Step>("read_state", write.line, state);
            back.outputs = update.outputs;
            back.outputTypes = update.outputTypes;
            readBack[k] = std::move(back);
        }
        write = std::move(fused);
        removed[static_cast<std::size_t>(i)] = removed[static_cast<std::size_t>(j)] = true;
    }
    std::vector<Step> kept;
    for (std::size_t s = 0; s < steps_.size(); ++s) {
        if (!removed[s]) kept.push_back(std::move(steps_[s]));
        if (readBack[s]) kept.push_back(std::move(*readBack[s]));
    }
    steps_ = std::move(kept);
}

void FunctionPlan::passStatesToProducts() {
    std::vector<int> passed;  // the values of reads and casts that products no longer read
    for (std::size_t i = 0; i < steps_.size(); ++i) {
        if (steps_[i].type != "read_state" || steps_[i].outputs.size() != 1) continue;
        const int state = paramSlot(steps_[i], "input");
        if (state < 0) continue;
        // The read's value and casts of it that keep its values.
        std::vector<int> aliases = {steps_[i].outputs[0]};
        auto isAlias = [&](int s) { return std::find(aliases.begin(), aliases.end(), s) != aliases.end(); };
        for (std::size_t m = i + 1; m < steps_.size() && !writesState(steps_[m], state); ++m) {
            Step& step = steps_[m];
            const int x = paramSlot(step, "x");
            if (step.type == "cast" && x >= 0 && isAlias(x) && step.outputs.size() == 1 &&
                (step.outputTypes[0].dtype == DType::F32 || step.outputTypes[0].dtype == DType::F16))
                aliases.push_back(step.outputs[0]);
            for (auto& p : step.params)
                for (const auto& o : kStateOperands)
                    if (o.op == step.type && o.argument == p.name && p.slots.size() == 1 && isAlias(p.slots[0])) {
                        p.name = o.name;
                        p.slots[0] = state;
                        passed.insert(passed.end(), aliases.begin(), aliases.end());
                    }
        }
    }
    if (passed.empty()) return;
    // Reads and casts whose values nothing reads any more, last first.
    for (bool dropped = true; dropped;) {
        dropped = false;
        const Readers readers = this->readers();
        std::vector<bool> removed(steps_.size(), false);
        for (std::size_t i = 0; i < steps_.size(); ++i) {
            const Step& step = steps_[i];
            if (step.outputs.size() == 1 && readers.count[static_cast<std::size_t>(step.outputs[0])] == 0 &&
                std::find(passed.begin(), passed.end(), step.outputs[0]) != passed.end())
                removed[i] = dropped = true;
        }
        eraseSteps(removed);
    }
}

}  // namespace mlrt
