// Cutting a long recording into upload pieces against one plain decode of
// it: the segmenter reads the source once, so the two should stay close
// however many pieces the file makes.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cloud/openai/file_audio_segmenter.h"
#include "platform/audio/audio_file_reader.h"
#include "platform/audio/audio_file_writer.h"

namespace {

namespace fs = std::filesystem;

// A 16 kHz mono WAV of `minutes` of tone with a short pause every 7 s; the
// benchmark that asked for it removes it.
fs::path longRecording(int minutes) {
    const auto path = fs::temp_directory_path() / ("vantoril-segmenter-bench-" + std::to_string(::getpid()) + "-" +
                                                   std::to_string(minutes) + ".wav");
    platform::AudioFileWriter writer(path, platform::AudioContainer::wav, platform::AudioEncoding::pcm16, 16000, 1);
    std::vector<float> second(16000);
    for (long s = 0; s < minutes * 60L; ++s) {
        for (std::size_t i = 0; i < second.size(); ++i) {
            const bool pause = s % 7 == 6 && i < 4000;
            second[i] = pause ? 0.0f : static_cast<float>(0.3 * std::sin(0.17 * static_cast<double>(i)));
        }
        writer.writeInterleaved(second.data(), second.size());
    }
    writer.close();
    return path;
}

void BM_DecodeOnce(benchmark::State& state) {
    const auto source = longRecording(static_cast<int>(state.range(0)));
    std::vector<float> block(32768);
    for (auto _ : state) {
        platform::AudioFileReader reader(source);
        while (reader.readInterleaved(block.data(), block.size()) > 0) {}
    }
    state.SetLabel(std::to_string(state.range(0)) + " min");
    fs::remove(source);
}

void BM_CutIntoPieces(benchmark::State& state) {
    const auto source = longRecording(static_cast<int>(state.range(0)));
    const double duration = static_cast<double>(state.range(0)) * 60;
    vantoril::cloud::OpenAIConfiguration configuration{vantoril::cloud::OpenAIConfigurationInput{}};
    std::size_t pieces = 0;
    for (auto _ : state) {
        const auto prepared = vantoril::cloud::file_audio_segmenter::prepare(source, duration, configuration);
        pieces = prepared.segments.size();
        prepared.removeTemporaryFiles();
    }
    state.SetLabel(std::to_string(state.range(0)) + " min, " + std::to_string(pieces) + " pieces");
    fs::remove(source);
}

BENCHMARK(BM_DecodeOnce)->Arg(30)->Arg(120)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_CutIntoPieces)->Arg(30)->Arg(120)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
