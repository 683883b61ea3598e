// Ten minutes of audio through the long-audio chunk path of the recogniser
// with the tiny scripted model set, on 1, 2 and 4 workers, from memory and
// from a disk-backed file.
//
// Reported per run: wall time (the benchmark's real time), the real-time
// factor (audio seconds per wall second) and the peak resident memory of the
// process during the run (VmHWM after resetting it just before the run),
// with the part of it above the resident size at the start of the run. The
// in-memory case holds its 38 MB of samples before the run starts; the
// disk-backed case reads the file into a memory-mapped temporary file and
// hands out one chunk at a time.

#include <benchmark/benchmark.h>

#include <cmath>
#include <fstream>
#include <string>

#include "ossavin/asr/parakeet/chunk_processor.h"
#include "ossavin/asr/tdt_fixture.h"
#include "platform/audio/audio_file_writer.h"
#include "support/mlrt/model_folder.h"

namespace {

using namespace ossavin;

constexpr std::size_t kSamples = 16000 * 600;
constexpr int kBlank = 8192, kFirstWord = 10, kWords = 10;

// Resident sizes in kB from /proc/self/status.
long statusKb(const std::string& field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
}

// Starts a new peak: the kernel sets VmHWM back to the current VmRSS.
void resetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Three seconds of tone, one of silence, repeated: speech-like on and off.
std::vector<float> audio() {
    std::vector<float> s(kSamples);
    for (std::size_t i = 0; i < kSamples; ++i) {
        const bool loud = (i / 16000) % 4 != 3;
        s[i] = loud ? 0.1f * static_cast<float>(std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 16000.0)) : 0.0f;
    }
    return s;
}

struct Fixture {
    Fixture() {
        testing::TdtFixtureOptions o;
        for (int w = 0; w < kWords; ++w) o.tokenIds.push_back(kFirstWord + w);
        o.tokenIds.push_back(kBlank);
        o.blankId = kBlank;
        o.encoderHidden = 1024;
        testing::ScriptedEncoder speech(o, 188);
        std::map<int, std::string> pieces;
        for (int w = 0; w < kWords; ++w) pieces[kFirstWord + w] = "\u2581w" + std::to_string(w);
        for (int t = 0; t < 188; ++t) speech.setAll(t, kFirstWord + t % kWords, 2);
        testing::writeModelSet(dir.path() / "v3", o, speech, pieces);
        models = AsrModels::loadLocal(dir.path() / "v3", AsrModelVersion::v3);
        file = dir.path() / "ten-minutes.wav";
        const std::vector<float> samples = audio();
        platform::AudioFileWriter writer(file, platform::AudioContainer::wav, platform::AudioEncoding::float32, 16000,
                                         1);
        writer.writeInterleaved(samples.data(), samples.size());
    }
    mlrt::testing::TempDir dir;
    std::optional<AsrModels> models;
    std::filesystem::path file;
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void run(benchmark::State& state, bool diskBacked) {
    const auto workers = state.range(0);
    ASRConfig config;
    config.parallelChunkConcurrency = workers;
    auto manager = AsrManager::create(config, *fixture().models);
    installChunkProcessor(*manager);
    std::vector<float> samples = diskBacked ? std::vector<float>{} : audio();
    long peak = 0, start = 0;
    std::size_t tokens = 0;
    for (auto _ : state) {
        auto decoderState = TdtDecoderState::make(2);
        resetPeakResident();
        start = statusKb("VmRSS");
        const ASRResult r = diskBacked ? manager->transcribeDiskBacked(fixture().file, decoderState)
                                       : manager->transcribe(samples, decoderState);
        peak = std::max(peak, statusKb("VmHWM"));
        tokens = r.tokenTimings ? r.tokenTimings->size() : 0;
        benchmark::DoNotOptimize(r);
    }
    state.counters["peak_rss_MB"] = static_cast<double>(peak) / 1024.0;
    state.counters["above_start_MB"] = static_cast<double>(peak - start) / 1024.0;
    state.counters["tokens"] = static_cast<double>(tokens);
    state.counters["x_realtime"] =
        benchmark::Counter(600.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_LongAudioInMemory(benchmark::State& state) { run(state, false); }
void BM_LongAudioDiskBacked(benchmark::State& state) { run(state, true); }

BENCHMARK(BM_LongAudioInMemory)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_LongAudioDiskBacked)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
