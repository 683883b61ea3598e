// A child process for the resource snapshot tests: takes a snapshot, holds
// and touches the given number of MiB, spins the CPU for the given number of
// milliseconds of its own thread time, takes a second snapshot and prints
// both records, one per line, as seven decimal numbers.

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/process/resource_snapshot.h"

namespace {

double threadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void print(const VantorilResourceRecord& r) {
    std::printf("%llu %llu %llu %llu %llu %llu %llu\n", static_cast<unsigned long long>(r.totalUserCPUNanoseconds),
                static_cast<unsigned long long>(r.totalSystemCPUNanoseconds),
                static_cast<unsigned long long>(r.totalEnergyNanojoules),
                static_cast<unsigned long long>(r.physicalFootprintBytes),
                static_cast<unsigned long long>(r.lifetimePeakPhysicalFootprintBytes),
                static_cast<unsigned long long>(r.neuralFootprintBytes),
                static_cast<unsigned long long>(r.lifetimePeakNeuralFootprintBytes));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const std::size_t bytes = std::strtoull(argv[1], nullptr, 10) << 20;
    const double spin = std::strtod(argv[2], nullptr) / 1000.0;

    VantorilResourceRecord before{};
    VantorilResourceRecord after{};
    if (vantoril_resource_snapshot(&before) != 0) return 3;
    auto* block = static_cast<unsigned char*>(std::malloc(bytes == 0 ? 1 : bytes));
    if (block == nullptr) return 4;
    std::memset(block, 0x5a, bytes);
    const double start = threadSeconds();
    volatile unsigned long sink = 0;
    while (threadSeconds() - start < spin)
        for (int i = 0; i < 10000; ++i) sink = sink + static_cast<unsigned long>(i) * block[i % (bytes + 1)];
    if (vantoril_resource_snapshot(&after) != 0) return 3;
    print(before);
    print(after);
    std::free(block);
    return 0;
}
