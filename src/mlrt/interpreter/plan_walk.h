#pragma once
// Walking a plan's steps: the slots a step reads, its blocks' reads included.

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

}  // namespace mlrt::plan
