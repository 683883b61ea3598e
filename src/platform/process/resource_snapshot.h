#pragma once
// The calling process's resource counters, read from the kernel in one plain
// function with a C interface so any module (or a benchmark child process)
// can call it without name decoration.
//
// On Linux: CPU times from getrusage(RUSAGE_SELF) in microseconds (reported
// in nanoseconds); current and peak resident memory from VmRSS and VmHWM of
// /proc/self/status, with getrusage's ru_maxrss as the peak when that file
// cannot be read. The kernel keeps no energy count per process and there is
// no neural-engine memory, so those fields are 0 and
// kVantorilResourceEnergyMeasured says energy is not measured.

#include <cstdint>

extern "C" {

struct VantorilResourceRecord {
    std::uint64_t totalUserCPUNanoseconds;
    std::uint64_t totalSystemCPUNanoseconds;
    std::uint64_t totalEnergyNanojoules;
    std::uint64_t physicalFootprintBytes;
    std::uint64_t lifetimePeakPhysicalFootprintBytes;
    std::uint64_t neuralFootprintBytes;
    std::uint64_t lifetimePeakNeuralFootprintBytes;
};

// 0: the record is filled. -1: `record` was null; nothing is written.
// Otherwise the errno of the failing getrusage call; the record is left as
// it was. Reads only the calling process; no heap allocation.
int vantoril_resource_snapshot(VantorilResourceRecord* record);
}

namespace platform {
inline constexpr bool kVantorilResourceEnergyMeasured = false;
}
