#pragma once
// What a benchmark case run cost the tool's own process: snapshots of the
// process counters before and after the run, turned into the run's
// resource metrics with the thermal state before and after.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/benchmarking/benchmark_case_result.h"

namespace vantoril::cli {

struct ResourceSnapshot {
    std::uint64_t totalUserCPUNanoseconds = 0;
    std::uint64_t totalSystemCPUNanoseconds = 0;
    // Absent where the platform keeps no energy count for a process.
    std::optional<std::uint64_t> totalEnergyNanojoules;
    std::uint64_t physicalFootprintBytes = 0;
    std::uint64_t lifetimePeakPhysicalFootprintBytes = 0;
    std::uint64_t neuralFootprintBytes = 0;
    std::uint64_t lifetimePeakNeuralFootprintBytes = 0;

    // The process's counters now, or nothing when they cannot be read.
    // Never throws, prints nothing.
    static std::optional<ResourceSnapshot> capture();

    // Called on the snapshot taken when a run ended, with the one taken
    // when it began (`after` names the run's start). CPU seconds and energy
    // are differences modulo 2^64, absent without a start snapshot (energy
    // also when either snapshot lacks it); the peak memory is the larger of
    // this snapshot's two footprints. The after-run thermal word is read now.
    core::BenchmarkResourceMetrics metrics(const std::optional<ResourceSnapshot>& after,
                                           std::string_view thermalBefore) const;
    core::BenchmarkResourceMetrics metrics(const std::optional<ResourceSnapshot>& after, std::string_view thermalBefore,
                                           std::string_view thermalAfter) const;
};

// "nominal", "fair", "serious", "critical" for 0 to 3; "unknown" otherwise.
std::string_view thermalStateWord(int state) noexcept;
// The machine's thermal state now. Linux reports no such state for a
// process, so this is always "unknown" here.
std::string_view currentThermalStateWord() noexcept;

// Resources of a run whose end snapshot could not be taken: only the two
// thermal words.
core::BenchmarkResourceMetrics resourcesWithoutEndSnapshot(std::string_view thermalBefore);

}  // namespace vantoril::cli
