/*
 * Gathers name and function pairs from every op group into one list sorted by name, which serves
 * both the binary search for a single op and the listing of all names.
 */
#include "mlrt/ops/kernels.h"

#include <algorithm>

namespace mlrt {

namespace {
// Built on the first call, once even when threads race to it, and read-only afterwards, so lookups
// need no lock.
const std::vector<KernelEntry>& table() {
    static const std::vector<KernelEntry> entries = [] {
        std::vector<KernelEntry> t;
        addElementwiseKernels(t);
        addLinalgKernels(t);
        addConvKernels(t);
        addNormKernels(t);
        addReduceKernels(t);
        addShapeKernels(t);
        addIndexKernels(t);
        addRecurrentKernels(t);
        addConstexprKernels(t);
        addStateKernels(t);
        addPoolKernels(t);
        addScatterKernels(t);
        addMiscKernels(t);
        addResizeKernels(t);
        addGridSampleKernels(t);
        addClassifyKernels(t);
        addRandomKernels(t);
        addSpectralKernels(t);
        addRearrangeKernels(t);
        addDetectionKernels(t);
        addListKernels(t);
        // Compares characters, since a plain < on the names would order addresses. The search in
        // findKernel relies on this same order, and names must be unique across groups: the sort
        // leaves equal ones in unspecified order.
        std::sort(t.begin(), t.end(), [](const KernelEntry& a, const KernelEntry& b) {
            return std::string_view(a.name) < std::string_view(b.name);
        });
        return t;
    }();
    return entries;
}
}  // namespace

Kernel findKernel(std::string_view opType) {
    auto& t = table();
    auto it = std::lower_bound(t.begin(), t.end(), opType,
                               [](const KernelEntry& e, std::string_view n) { return std::string_view(e.name) < n; });
    // The search stops at the first name not less than opType, so "linea" can land on "linear";
    // only an exact match counts.
    if (it != t.end() && it->name == opType) return it->kernel;
    return nullptr;
}

std::vector<std::string_view> supportedOps() {
    std::vector<std::string_view> names;
    for (auto& e : table()) names.emplace_back(e.name);
    return names;
}

}  // namespace mlrt
