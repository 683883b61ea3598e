// Conversion of 10 minutes of 44.1 kHz stereo to 16 kHz mono, whole-file
// (AudioConverter) and streamed to a mapped temporary file
// (AudioSourceFactory). "rtfx" is audio seconds converted per second.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <vector>

#include "ossavin/shared/audio_converter.h"
#include "ossavin/shared/audio_source_factory.h"
#include "platform/audio/audio_file_writer.h"

namespace {

constexpr double kSeconds = 600.0;

// Owns a temporary directory with the same ten minutes of sound in two containers. Both files are
// complete before the constructor returns, and the directory goes away with the object.
class Fixture {
public:
    Fixture() {
        // mkdtemp replaces the X characters in place, so it needs a writable string and not a
        // literal.
        std::string pattern = (std::filesystem::temp_directory_path() / "conversion-bench-XXXXXX").string();
        dir_ = ::mkdtemp(pattern.data());
        write(wav(), platform::AudioContainer::wav);
        write(flac(), platform::AudioContainer::flac);
    }
    ~Fixture() { std::filesystem::remove_all(dir_); }
    std::filesystem::path wav() const { return dir_ / "ten-minutes.wav"; }
    std::filesystem::path flac() const { return dir_ / "ten-minutes.flac"; }

private:
    static void write(const std::filesystem::path& file, platform::AudioContainer container) {
        platform::AudioFileWriter writer(file, container, platform::AudioEncoding::pcm16, 44100, 2);
        // One second of interleaved stereo, refilled for each of the 600 writes, so the whole
        // signal is never held in memory.
        std::vector<float> block(44100 * 2);
        for (int second = 0; second < static_cast<int>(kSeconds); ++second) {
            for (int i = 0; i < 44100; ++i) {
                // Time counts from the start of the file, so the tones run on without a jump
                // between blocks. The peak is at most 0.3 + 0.05 = 0.35, well inside the range of
                // 16-bit samples.
                const double t = second + i / 44100.0;
                block[2 * i] =
                    static_cast<float>(0.3 * std::sin(2 * M_PI * 220 * t) + 0.05 * std::sin(2 * M_PI * 3100 * t));
                block[2 * i + 1] = static_cast<float>(0.2 * std::sin(2 * M_PI * 440 * t));
            }
            writer.writeInterleaved(block.data(), 44100);
        }
        writer.close();
    }
    std::filesystem::path dir_;
};

// Created on first use and shared by all the benchmarks, which call it before their loops so that
// writing the files is not timed.
Fixture& fixture() {
    static Fixture instance;
    return instance;
}

void report(benchmark::State& state) {
    // kIsRate divides by the measured time: 3 iterations are 1800 s of audio, so 2 s of work would
    // show as 900.
    state.counters["rtfx"] =
        benchmark::Counter(kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_ConvertWholeFileWav(benchmark::State& state) {
    const ossavin::AudioConverter converter;
    const auto file = fixture().wav();
    for (auto _ : state) benchmark::DoNotOptimize(converter.resampleAudioFile(file).data());
    report(state);
}
BENCHMARK(BM_ConvertWholeFileWav)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ConvertWholeFileFlac(benchmark::State& state) {
    const ossavin::AudioConverter converter;
    const auto file = fixture().flac();
    for (auto _ : state) benchmark::DoNotOptimize(converter.resampleAudioFile(file).data());
    report(state);
}
BENCHMARK(BM_ConvertWholeFileFlac)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_DiskBackedSourceWav(benchmark::State& state) {
    const ossavin::AudioSourceFactory factory;
    const auto file = fixture().wav();
    for (auto _ : state) {
        auto result = factory.makeDiskBackedSource(file, 16000);
        // Releases each source before the next is made; this is inside the loop and so part of the
        // measured time.
        result.source.cleanup();
    }
    report(state);
}
BENCHMARK(BM_DiskBackedSourceWav)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
