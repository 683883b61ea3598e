/*
 * Reads the process counters and turns two readings into the cost of a run. The caller captures a
 * snapshot at the start and another at the end, then calls metrics on the end one;
 * resourcesWithoutEndSnapshot serves when that second capture fails. Thermal words are copied into
 * the metrics, so the views passed in need not outlive the call.
 */
#include "cli/runners/resource_sampler.h"

#include <algorithm>

#include "platform/process/resource_snapshot.h"

namespace vantoril::cli {

std::optional<ResourceSnapshot> ResourceSnapshot::capture() {
    VantorilResourceRecord record{};
    if (vantoril_resource_snapshot(&record) != 0) return std::nullopt;
    ResourceSnapshot snapshot;
    snapshot.totalUserCPUNanoseconds = record.totalUserCPUNanoseconds;
    snapshot.totalSystemCPUNanoseconds = record.totalSystemCPUNanoseconds;
    // Left unset where energy is not measured, so a record's 0 is not mistaken for a reading.
    if (platform::kVantorilResourceEnergyMeasured) snapshot.totalEnergyNanojoules = record.totalEnergyNanojoules;
    snapshot.physicalFootprintBytes = record.physicalFootprintBytes;
    snapshot.lifetimePeakPhysicalFootprintBytes = record.lifetimePeakPhysicalFootprintBytes;
    snapshot.neuralFootprintBytes = record.neuralFootprintBytes;
    snapshot.lifetimePeakNeuralFootprintBytes = record.lifetimePeakNeuralFootprintBytes;
    return snapshot;
}

core::BenchmarkResourceMetrics ResourceSnapshot::metrics(const std::optional<ResourceSnapshot>& after,
                                                         std::string_view thermalBefore) const {
    return metrics(after, thermalBefore, currentThermalStateWord());
}

core::BenchmarkResourceMetrics ResourceSnapshot::metrics(const std::optional<ResourceSnapshot>& after,
                                                         std::string_view thermalBefore,
                                                         std::string_view thermalAfter) const {
    core::BenchmarkResourceMetrics metrics;
    // Subtracting as integers before converting keeps full nanosecond precision: 3,500,000,000 at
    // the end minus 1,000,000,000 at the start gives 2.5 seconds. With the operands swapped the
    // result would wrap to a huge positive number.
    if (after) {
        // Unsigned differences wrap rather than fail: the counters only grow
        // within one process.
        metrics.userCPUSeconds = static_cast<double>(totalUserCPUNanoseconds - after->totalUserCPUNanoseconds) / 1e9;
        metrics.systemCPUSeconds =
            static_cast<double>(totalSystemCPUNanoseconds - after->totalSystemCPUNanoseconds) / 1e9;
        if (totalEnergyNanojoules && after->totalEnergyNanojoules)
            metrics.energyNanojoules = *totalEnergyNanojoules - *after->totalEnergyNanojoules;
    }
    // The start snapshot is not subtracted, so this is a level and not the run's growth:
    // footprints of 300 and 500 bytes give 500.
    metrics.peakResidentMemoryBytes = std::max(physicalFootprintBytes, lifetimePeakPhysicalFootprintBytes);
    metrics.thermalStateBefore = std::string(thermalBefore);
    metrics.thermalStateAfter = std::string(thermalAfter);
    return metrics;
}

std::string_view thermalStateWord(int state) noexcept {
    switch (state) {
        case 0: return "nominal";
        case 1: return "fair";
        case 2: return "serious";
        case 3: return "critical";
        default: return "unknown";
    }
}

// -1 lies outside the four known states and so takes the default branch.
std::string_view currentThermalStateWord() noexcept { return thermalStateWord(-1); }

core::BenchmarkResourceMetrics resourcesWithoutEndSnapshot(std::string_view thermalBefore) {
    core::BenchmarkResourceMetrics metrics;
    metrics.thermalStateBefore = std::string(thermalBefore);
    metrics.thermalStateAfter = std::string(currentThermalStateWord());
    return metrics;
}

}  // namespace vantoril::cli
