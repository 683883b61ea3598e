// Mixing one hour of a meeting: two 16 kHz lanes in buffers of their own
// sizes, interleaved as they arrive, with planted gaps (pauses of one lane,
// holes in the other, and one jump long enough to move the timeline's
// origin), through the mixer with the lane-archive hand-off on. Reports the
// time per hour and the most memory the mixer held.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "capture/mixer/timestamped_audio_mixer.h"

namespace {

using namespace vantoril::capture;

long peakResidentKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void BM_MixOneHourOfTwoLanesWithGaps(benchmark::State& state) {
    constexpr double rate = 16000;
    constexpr double hour = 3600;
    std::vector<float> micBuffer(320), systemBuffer(480);  // 20 ms and 30 ms
    for (std::size_t i = 0; i < micBuffer.size(); ++i) micBuffer[i] = float(0.2 * std::sin(0.05 * double(i)));
    for (std::size_t i = 0; i < systemBuffer.size(); ++i) systemBuffer[i] = float(0.1 * std::sin(0.11 * double(i)));

    std::size_t peakStorage = 0;
    std::int64_t released = 0;
    std::int64_t archivedPairs = 0;
    const long residentBefore = peakResidentKiB();
    for (auto _ : state) {
        TimestampedAudioMixer mixer(
            {AudioCaptureLane::microphone, AudioCaptureLane::system}, rate, 1024,
            [&](const std::vector<float>& m, const std::vector<float>& s) { archivedPairs += m.size() == s.size(); });
        double micTime = 100.0, systemTime = 100.0;
        // The machine sleeps for 45 s at half time: both lanes jump ahead.
        bool slept = false;
        while (micTime < 100.0 + hour || systemTime < 100.0 + hour) {
            if (!slept && micTime > 100.0 + hour / 2 && systemTime > 100.0 + hour / 2) {
                micTime += 45.0;
                systemTime += 45.0;
                slept = true;
            }
            // Deliver whichever lane is behind, as two threads would.
            if (micTime <= systemTime) {
                const double inMinute = std::fmod(micTime - 100.0, 300.0);
                if (inMinute < 2.0) {
                    micTime += 0.02;  // the microphone pauses 2 s every 5 minutes
                    continue;
                }
                for (const auto& chunk : mixer.append(micBuffer, AudioCaptureLane::microphone, micTime))
                    released += std::int64_t(chunk.size());
                micTime += 0.02;
            } else {
                const double inTen = std::fmod(systemTime - 100.0, 600.0);
                if (inTen < 10.0) {
                    systemTime += 0.03;  // nothing plays for 10 s every 10 minutes
                    continue;
                }
                for (const auto& chunk : mixer.append(systemBuffer, AudioCaptureLane::system, systemTime))
                    released += std::int64_t(chunk.size());
                systemTime += 0.03;
            }
            peakStorage = std::max(peakStorage, mixer.storageCapacity());
        }
        for (const auto& chunk : mixer.drainRemaining()) released += std::int64_t(chunk.size());
    }
    benchmark::DoNotOptimize(released);
    benchmark::DoNotOptimize(archivedPairs);
    state.counters["audio_hours"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["released_samples"] = double(released) / double(state.iterations());
    state.counters["peak_mixer_MiB"] = double(peakStorage) * sizeof(float) / (1024.0 * 1024.0);
    state.counters["peak_rss_growth_MiB"] = double(peakResidentKiB() - residentBefore) / 1024.0;
}
BENCHMARK(BM_MixOneHourOfTwoLanesWithGaps)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
BENCHMARK_MAIN();
