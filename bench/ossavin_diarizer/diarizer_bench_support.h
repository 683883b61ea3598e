#pragma once
// What the diarizer benchmarks share: two voices taking turns, running on
// one core or on all of them, and the process's peak memory.
//
// Peak memory is getrusage's ru_maxrss, the largest resident set the process
// has had since it started: a figure includes whatever ran before in the same
// process, so run one benchmark per process (--benchmark_filter=<name>) to
// see its own.

#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/resource.h>

#include <cmath>
#include <cstddef>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "mlrt/model/model_configuration.h"

namespace vantoril_bench {

// Turns of 2 to 12 s of a low (400 Hz) and a high (5 kHz) voice at 16 kHz
// with pauses of 0.2 to 1 s; the scripted diarizer models tell them apart.
inline std::vector<float> turnsOfTwoVoices(double seconds) {
    std::mt19937 random(3);
    std::uniform_real_distribution<double> turn(2.0, 12.0), pause(0.2, 1.0);
    std::vector<float> out;
    const auto total = static_cast<std::size_t>(seconds * 16000);
    out.reserve(total);
    bool low = true;
    while (out.size() < total) {
        const double hertz = low ? 400 : 5000;
        const auto n = static_cast<std::size_t>(turn(random) * 16000);
        for (std::size_t i = 0; i < n && out.size() < total; ++i)
            out.push_back(0.3f * static_cast<float>(std::sin(2 * M_PI * hertz * static_cast<double>(i) / 16000)));
        const auto gap = static_cast<std::size_t>(pause(random) * 16000);
        for (std::size_t i = 0; i < gap && out.size() < total; ++i) out.push_back(0.0f);
        low = !low;
    }
    return out;
}

inline double peakResidentMebibytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kibibytes on Linux
}

// With `oneCore`, every thread of the process runs on the first CPU it may
// use while this lives, as under `taskset -c`, and threads started meanwhile
// inherit that; afterwards every thread gets the process's CPUs back.
// Without it nothing changes.
class CoreScope {
public:
    explicit CoreScope(bool oneCore) {
        sched_getaffinity(0, sizeof original_, &original_);
        if (!oneCore) return;
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &original_)) {
                CPU_SET(cpu, &one);
                break;
            }
        applyToEveryThread(one);
        pinned_ = true;
    }
    ~CoreScope() {
        if (pinned_) applyToEveryThread(original_);
    }
    CoreScope(const CoreScope&) = delete;
    CoreScope& operator=(const CoreScope&) = delete;

    int cores() const { return pinned_ ? 1 : CPU_COUNT(&original_); }
    // At most one thread per model prediction on one core, one per core otherwise.
    mlrt::ModelConfiguration modelConfiguration() const {
        mlrt::ModelConfiguration configuration;
        configuration.computeUnits = mlrt::ComputeUnits::cpuOnly;
        configuration.maximumThreads = pinned_ ? 1 : 0;
        return configuration;
    }

private:
    static void applyToEveryThread(const cpu_set_t& set) {
        std::error_code error;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error))
            sched_setaffinity(static_cast<pid_t>(std::stol(task.path().filename().string())), sizeof set, &set);
    }

    cpu_set_t original_{};
    bool pinned_ = false;
};

// The counters every diarizer benchmark reports: cores and peakRssMiB.
inline void reportResources(benchmark::State& state, const CoreScope& cores) {
    state.counters["cores"] = cores.cores();
    state.counters["peakRssMiB"] = peakResidentMebibytes();
}

// A whole-pipeline run: realTimeFactor (mean processing seconds per audio
// second), speakers and segments of the last run, and the resources.
inline void reportDiarization(benchmark::State& state, const CoreScope& cores, double processingSeconds,
                              double audioSeconds, std::size_t speakers, std::size_t segments) {
    state.counters["realTimeFactor"] = processingSeconds / static_cast<double>(state.iterations()) / audioSeconds;
    state.counters["speakers"] = static_cast<double>(speakers);
    state.counters["segments"] = static_cast<double>(segments);
    reportResources(state, cores);
}

}  // namespace vantoril_bench
