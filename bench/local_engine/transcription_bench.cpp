// A 10-minute 44.1 kHz file transcribed with the tiny Parakeet model set
// through the engine contract, two ways:
// - DiskBacked: transcribe(request), which converts the file into a private
//   mapped sample file and reads it window by window;
// - InMemory: the whole file decoded into one list of samples, then
//   transcribe(samples, configuration).
// Counters: "rtfx" is audio seconds per wall second; "peak_rss_mb" is the
// process's peak resident memory during the run (the peak is reset before
// each iteration through /proc/self/clear_refs) and "peak_rise_mb" its rise
// over the resident memory before the run.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/catalog/vantoril_models.h"
#include "local_engine/engine/ossavin_speech_engine.h"
#include "ossavin/asr/tdt_fixture.h"
#include "ossavin/shared/audio_converter.h"
#include "platform/audio/audio_file_writer.h"
#include "support/hub_server/hub_server.h"

namespace {

namespace fs = std::filesystem;
using vantoril::core::VantorilModels;

constexpr double kSeconds = 600.0;

// Finds the line that starts with the field name and a colon. The kernel gives these values in kB,
// so dividing by 1024 yields MiB: "VmRSS: 204800 kB" returns 200. A field that is not found
// returns 0.
double statusMegabytes(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
    return 0;
}

// Writing 5 sets the peak (VmHWM) back to the current resident size. The temporary stream is
// closed at the end of the statement, so the reset is done before the caller goes on.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Holds what both benchmarks share: a private folder with the audio, a small model set served by a
// loopback hub, and an engine prepared from it. The constructor's order matters: the model set is
// written before it is registered with the hub, and the hub's address is needed before the engine
// can prepare.
class Fixture {
public:
    Fixture() {
        std::string pattern = (fs::temp_directory_path() / "engine-bench-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs the writable buffer of a string
        // that lives on this far.
        dir_ = ::mkdtemp(pattern.data());
        writeAudio();
        const fs::path served = dir_ / "served";
        ossavin::testing::TdtFixtureOptions options;
        options.tokenIds = {10, 11, 8192};
        options.blankId = 8192;
        options.encoderHidden = 1024;
        ossavin::testing::ScriptedEncoder speech(options, 188);
        speech.set(2, 8192, 10, 2).set(5, 10, 11, 1);
        ossavin::testing::writeModelSet(served, options, speech, {{10, "\u2581hola"}, {11, "\u2581mundo"}});
        hub_.addLocalFolder(ossavin::remotePath(ossavin::Repo::parakeetV3), VantorilModels::parakeetV3CoreMLRevision,
                            "", served.string());
        ossavin::DownloadContext context;
        // Pointing the base address at the loopback hub keeps the model download local.
        context.baseURL = hub_.baseUrl();
        context.modelsRoot = dir_ / "Models";
        context.temporaryDirectory = dir_ / "downloads";
        vantoril::local::OssavinSpeechEngineOptions engineOptions;
        // The engine's temporary files go under the same folder, so the destructor removes them
        // along with the models and the audio.
        engineOptions.temporaryRoot = dir_;
        engine_ = std::make_unique<vantoril::local::OssavinSpeechEngine>(context, engineOptions);
        // Preparing here keeps the model download out of the measured runs.
        engine_->prepare(VantorilModels::parakeetTDTSpanishBatch, {});
    }
    ~Fixture() {
        // The engine goes first because its models and temporary files lie in the folder that the
        // next line deletes.
        engine_.reset();
        fs::remove_all(dir_);
    }
    fs::path audio() const { return dir_ / "ten-minutes.wav"; }
    vantoril::local::OssavinSpeechEngine& engine() { return *engine_; }

private:
    void writeAudio() const {
        platform::AudioFileWriter writer(audio(), platform::AudioContainer::wav, platform::AudioEncoding::pcm16, 44100,
                                         1);
        std::vector<float> block(44100);
        for (int second = 0; second < static_cast<int>(kSeconds); ++second) {
            // Two seconds of tone, then one of silence: seconds 0 and 1 sound, second 2 is quiet.
            // Over the ten minutes that is 200 seconds of silence.
            const bool speaking = second % 3 != 2;
            // A 440 Hz tone completes whole cycles in each second, so neighbouring blocks join
            // without a jump.
            for (int i = 0; i < 44100; ++i)
                block[i] = speaking ? static_cast<float>(0.3 * std::sin(2 * M_PI * 440 * (second + i / 44100.0))) : 0;
            writer.writeInterleaved(block.data(), block.size());
        }
        // Closing here completes the file before a benchmark opens it.
        writer.close();
    }

    fs::path dir_;
    // Declared before the engine, so the hub outlives it on destruction.
    test_support::HubServer hub_;
    std::unique_ptr<vantoril::local::OssavinSpeechEngine> engine_;
};

Fixture& fixture() {
    // Built on the first call and shared by both benchmarks. Both call it before their timed loop,
    // so the set-up is not part of the result.
    static Fixture instance;
    return instance;
}

template <class Run>
void measure(benchmark::State& state, Run run) {
    double peak = 0, rise = 0;
    for (auto _ : state) {
        // The order is fixed: take the resident size, reset the peak, run, then read the peak.
        // Both memory values are overwritten in each iteration, so the counters show the last one.
        const double before = statusMegabytes("VmRSS");
        resetPeak();
        auto result = run();
        benchmark::DoNotOptimize(result);
        peak = statusMegabytes("VmHWM");
        rise = peak - before;
    }
    // A rate counter is divided by the elapsed time. Three iterations that take 30 s together give
    // 1800 / 30 = 60 seconds of audio per second.
    state.counters["rtfx"] =
        benchmark::Counter(kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["peak_rss_mb"] = peak;
    state.counters["peak_rise_mb"] = rise;
}

void DiskBacked(benchmark::State& state) {
    auto& f = fixture();
    const vantoril::core::TranscriptionRequest request(f.audio(), VantorilModels::parakeetTDTSpanishBatch, {},
                                                       vantoril::core::TranscriptionMode::meeting);
    measure(state, [&] { return f.engine().transcribe(request); });
}

void InMemory(benchmark::State& state) {
    auto& f = fixture();
    const vantoril::core::StreamingSessionConfiguration configuration(VantorilModels::parakeetTDTSpanishBatch, {},
                                                                      vantoril::core::TranscriptionMode::meeting);
    measure(state, [&] {
        // Decoding the file happens inside the measured call, so its time and its sample list
        // count here just as the file conversion counts for DiskBacked.
        const std::vector<float> samples = ossavin::AudioConverter().resampleAudioFile(f.audio());
        return f.engine().transcribe(samples, configuration);
    });
}

// UseRealTime also makes the rtfx rate use wall seconds instead of CPU seconds.
BENCHMARK(DiskBacked)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(InMemory)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
