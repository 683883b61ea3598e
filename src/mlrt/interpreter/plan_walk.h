#pragma once
// Walking a plan's steps: the slots a step reads, its blocks' reads
// included, and the slot of a named parameter.

namespace mlrt::plan {

template <typename StepT, typename F>
void forEachRead(const StepT& step, F&& f) {
    for (auto& p : step.params)
        for (int s : p.slots) f(s);
    for (auto& b : step.blocks) {
        for (auto& inner : b.steps) forEachRead(inner, f);
        for (int s : b.outputs) f(s);
    }
}

// The single slot of a named parameter, or -1.
template <typename StepT>
int paramSlot(const StepT& step, const char* name) {
    for (auto& p : step.params)
        if (p.name == name) return p.slots.size() == 1 && !p.tuple ? p.slots[0] : -1;
    return -1;
}

}  // namespace mlrt::plan
