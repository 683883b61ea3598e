#pragma once
// What the decode benchmarks share: the time of reading a step's bytes once
// (the floor a step bound by memory cannot beat) and the process's peak
// resident memory over one synthesis.
//
// A decode step reads every weight of the step's products and the whole
// key/value state once. `memoryCopySeconds` measures, in the same run as the
// step, how long a memcpy of that many bytes takes between two buffers much
// larger than any cache, on as many threads as the step used; the step time
// divided by it is the benchmark's `limit_ratio` (1 would be a step that
// does nothing but read its bytes once).

#include <benchmark/benchmark.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vantoril_bench {

// Threads a model configuration's `maximumThreads` stands for (0: every
// processor this process may use).
inline int effectiveThreads(int maximumThreads) {
    if (maximumThreads > 0) return maximumThreads;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

// The fastest of `passes` copies of `bytes` from one buffer to another, each
// buffer split into `threads` equal ranges copied side by side. The buffers
// are written before the first pass so every page is backed.
inline double memoryCopySeconds(std::size_t bytes, int threads, int passes = 3) {
    const std::unique_ptr<char[]> from(new char[bytes]), to(new char[bytes]);
    std::memset(from.get(), 1, bytes);
    std::memset(to.get(), 0, bytes);
    double best = 1e30;
    for (int pass = 0; pass < passes; ++pass) {
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> helpers;
        const auto copyPart = [&](int part) {
            const std::size_t begin = bytes * std::size_t(part) / std::size_t(threads);
            const std::size_t end = bytes * std::size_t(part + 1) / std::size_t(threads);
            std::memcpy(to.get() + begin, from.get() + begin, end - begin);
        };
        for (int part = 1; part < threads; ++part) helpers.emplace_back(copyPart, part);
        copyPart(0);
        for (auto& helper : helpers) helper.join();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        benchmark::DoNotOptimize(to.get());
    }
    return best;
}

// The size of a compiled model folder's weight file (0 when it has none).
inline std::size_t weightFileBytes(const std::filesystem::path& modelFolder) {
    std::error_code error;
    const auto size = std::filesystem::file_size(modelFolder / "weights" / "weight.bin", error);
    return error ? 0 : static_cast<std::size_t>(size);
}

// The peak resident memory of the process from construction on (Linux:
// clear_refs 5 resets VmHWM to the current resident size).
class PeakResidentScope {
public:
    PeakResidentScope() {
        std::ofstream("/proc/self/clear_refs") << "5";
        startKiB_ = statusKiB("VmRSS:");
    }
    // The peak since construction, whole and above the resident size then.
    double peakMiB() const { return double(statusKiB("VmHWM:")) / 1024.0; }
    double growthMiB() const { return double(statusKiB("VmHWM:") - startKiB_) / 1024.0; }

private:
    static long statusKiB(const std::string& field) {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
        return 0;
    }
    long startKiB_ = 0;
};

// The counters of a decode step: `limit_ratio` (the step's time over the
// time of copying its bytes once, measured now on as many threads), both
// times in milliseconds and the step's bytes in MiB.
inline void reportDecodeLimits(benchmark::State& state, double secondsPerStep, std::size_t stepBytes,
                               int maximumThreads) {
    const double copySeconds = memoryCopySeconds(stepBytes, effectiveThreads(maximumThreads));
    state.counters["limit_ratio"] = secondsPerStep / copySeconds;
    state.counters["step_ms"] = secondsPerStep * 1000;
    state.counters["copy_ms"] = copySeconds * 1000;
    state.counters["step_MiB"] = double(stepBytes) / (1024.0 * 1024.0);
}

}  // namespace vantoril_bench
