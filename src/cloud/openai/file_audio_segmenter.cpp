#include "cloud/openai/file_audio_segmenter.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "base/value/uuid.h"
#include "cloud/openai/service_client.h"
#include "platform/audio/audio_file_reader.h"
#include "platform/audio/audio_file_writer.h"
#include "platform/audio/resampler.h"

namespace vantoril::cloud {

namespace {

constexpr std::size_t kReadBlockFrames = 32768;
constexpr double kOutputRate = 16000;
constexpr double kWindowSeconds = 0.02;

using Kind = OpenAIFileAudioSegmentationError::Kind;

const char* describe(Kind kind) {
    switch (kind) {
        case Kind::unsupportedAudio: return "OpenAI cloud chunking could not decode this audio format";
        case Kind::conversionFailed: return "OpenAI cloud chunking could not convert this audio";
        case Kind::segmentTooLarge: return "OpenAI cloud chunking produced a segment larger than 25 MB";
    }
    return "";
}

// A fresh folder only we can enter; mkdir fails rather than reuse anything already there.
std::filesystem::path makePrivateFolder() {
    const auto folder =
        std::filesystem::temp_directory_path() / ("Vantoril-OpenAI-" + base::UUID::random().uuidString());
    if (::mkdir(folder.c_str(), 0700) != 0) {
        throw std::filesystem::filesystem_error("Could not create the temporary upload folder", folder,
                                                std::error_code(errno, std::generic_category()));
    }
    return folder;
}

// Reads [start, end) seconds of the source, mixes to mono, resamples to 16 kHz and writes 16-bit WAV.
void writeCanonicalSegment(const std::filesystem::path& source, double start, double end,
                           const std::filesystem::path& destination) {
    platform::AudioFileReader reader(source);
    const double rate = reader.sampleRate();
    const std::uint32_t channels = reader.channelCount();
    if (!(rate > 0) || channels == 0) throw OpenAIFileAudioSegmentationError(Kind::unsupportedAudio);
    const std::int64_t length = reader.length();
    const std::int64_t first = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(start * rate)), 0, length);
    const std::int64_t last = std::min<std::int64_t>(length, static_cast<std::int64_t>(std::ceil(end * rate)));

    const int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw std::filesystem::filesystem_error("Could not create an upload piece", destination,
                                                std::error_code(errno, std::generic_category()));
    }
    platform::AudioFileWriter writer(fd, platform::AudioContainer::wav, platform::AudioEncoding::pcm16, kOutputRate, 1);
    platform::Resampler resampler(rate, kOutputRate);
    std::vector<float> block(kReadBlockFrames * channels);
    std::vector<float> mono;
    std::vector<float> out;

    // The reader cannot seek: decode and drop the frames before the piece.
    std::int64_t position = 0;
    while (position < first) {
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(first - position, kReadBlockFrames));
        const std::size_t got = reader.readInterleaved(block.data(), want);
        if (got == 0) break;
        position += static_cast<std::int64_t>(got);
    }
    while (position < last) {
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(last - position, kReadBlockFrames));
        const std::size_t got = reader.readInterleaved(block.data(), want);
        if (got == 0) break;
        mono.assign(got, 0.0f);
        for (std::size_t i = 0; i < got; ++i) {
            float sum = 0;
            for (std::uint32_t c = 0; c < channels; ++c) sum += block[i * channels + c];
            mono[i] = sum / static_cast<float>(channels);
        }
        out.clear();
        resampler.process(mono, out);
        if (!out.empty()) writer.writeInterleaved(out.data(), out.size());
        position += static_cast<std::int64_t>(got);
    }
    out.clear();
    resampler.finish(out);
    if (!out.empty()) writer.writeInterleaved(out.data(), out.size());
    writer.close();
}

void checkPieceSize(const std::filesystem::path& piece) {
    std::error_code error;
    const auto size = std::filesystem::file_size(piece, error);
    if (!error && size > kMaximumUploadBytes) throw OpenAIFileAudioSegmentationError(Kind::segmentTooLarge);
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

OpenAIFileAudioSegmentationError::OpenAIFileAudioSegmentationError(Kind kind)
    : base::Error("VantorilOpenAI.OpenAIFileAudioSegmentationError", "", static_cast<int>(kind), describe(kind)),
      kind_(kind) {}

void OpenAIPreparedFileAudio::removeTemporaryFiles() const noexcept {
    if (!temporaryDirectory) return;
    std::error_code ignored;
    std::filesystem::remove_all(*temporaryDirectory, ignored);
}

namespace file_audio_segmenter {

std::vector<std::pair<double, double>> segmentRanges(double duration,
                                                     const std::vector<OpenAIAudioEnergyWindow>& windows, double target,
                                                     double maximum, double search, double overlap) {
    if (maximum >= duration) return {{0.0, duration}};
    const double minimumPiece = std::min(maximum / 3, 15.0);
    const double cutLimit = duration - minimumPiece;
    std::vector<double> cuts{0.0};
    double start = 0;
    while (true) {
        const double ideal = std::min(start + target, cutLimit);
        const double lo = std::max(start + minimumPiece, ideal - search);
        const double hi = std::min({ideal + search, start + maximum, cutLimit});
        const OpenAIAudioEnergyWindow* best = nullptr;
        for (const auto& window : windows) {
            if (window.centerTime < lo || window.centerTime > hi) continue;
            if (!best || window.rootMeanSquare < best->rootMeanSquare ||
                (window.rootMeanSquare == best->rootMeanSquare &&
                 std::abs(window.centerTime - ideal) < std::abs(best->centerTime - ideal))) {
                best = &window;
            }
        }
        const double cut = best ? best->centerTime : std::min(hi, ideal);
        if (cut <= start) break;
        cuts.push_back(cut);
        if (duration - cut > maximum) {
            start = cut;
        } else {
            break;
        }
    }
    cuts.push_back(duration);
    std::vector<std::pair<double, double>> ranges;
    for (std::size_t k = 0; k + 1 < cuts.size(); ++k) {
        const double pieceStart = k == 0 ? 0.0 : std::max(cuts[k] - overlap, 0.0);
        const double pieceEnd = k + 2 == cuts.size() ? duration : std::min(cuts[k + 1] + overlap, duration);
        ranges.emplace_back(pieceStart, pieceEnd);
    }
    return ranges;
}

std::vector<OpenAIAudioEnergyWindow> analyzeEnergy(const std::filesystem::path& audio) {
    platform::AudioFileReader reader(audio);
    const double rate = reader.sampleRate();
    const std::uint32_t channels = reader.channelCount();
    if (!(rate > 0) || channels == 0) throw OpenAIFileAudioSegmentationError(Kind::unsupportedAudio);
    const auto windowFrames = std::max<std::int64_t>(1, std::llround(rate * kWindowSeconds));
    std::vector<OpenAIAudioEnergyWindow> windows;
    std::vector<float> block(kReadBlockFrames * channels);
    std::int64_t windowStart = 0;
    std::int64_t inWindow = 0;
    double energy = 0;
    auto emit = [&] {
        windows.push_back({static_cast<double>(windowStart + inWindow / 2) / rate,
                           std::sqrt(energy / static_cast<double>(inWindow))});
        windowStart += inWindow;
        inWindow = 0;
        energy = 0;
    };
    while (true) {
        const std::size_t got = reader.readInterleaved(block.data(), kReadBlockFrames);
        if (got == 0) break;
        for (std::size_t i = 0; i < got; ++i) {
            double e = 0;
            for (std::uint32_t c = 0; c < channels; ++c) {
                const double sample = block[i * channels + c];
                e += sample * sample;
            }
            energy += e / channels;
            if (++inWindow == windowFrames) emit();
        }
    }
    if (inWindow > 0) emit();
    return windows;
}

OpenAIPreparedFileAudio prepare(const std::filesystem::path& audio, double duration,
                                const OpenAIConfiguration& configuration) {
    const auto size = std::filesystem::file_size(audio);
    if (!(configuration.fileSegmentMaximumDuration() < duration) && size <= kMaximumUploadBytes) {
        return {{{audio, 0.0, duration}}, std::nullopt, std::nullopt};
    }
    const auto started = std::chrono::steady_clock::now();
    const auto ranges =
        segmentRanges(duration, analyzeEnergy(audio), configuration.fileSegmentTargetDuration(),
                      configuration.fileSegmentMaximumDuration(), configuration.fileSegmentBoundarySearchDuration(),
                      configuration.fileSegmentOverlapDuration());
    OpenAIPreparedFileAudio prepared;
    prepared.temporaryDirectory = makePrivateFolder();
    try {
        for (std::size_t i = 0; i < ranges.size(); ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "segment-%03zu.wav", i);
            const auto piece = *prepared.temporaryDirectory / name;
            writeCanonicalSegment(audio, ranges[i].first, ranges[i].second, piece);
            checkPieceSize(piece);
            prepared.segments.push_back({piece, ranges[i].first, ranges[i].second});
        }
    } catch (...) {
        prepared.removeTemporaryFiles();
        throw;
    }
    prepared.preparationTime = secondsSince(started);
    return prepared;
}

OpenAIPreparedFileAudio prepareSingleUpload(const std::filesystem::path& audio, double duration) {
    const auto size = std::filesystem::file_size(audio);
    if (size <= kMaximumUploadBytes) return {{{audio, 0.0, duration}}, std::nullopt, std::nullopt};
    const auto started = std::chrono::steady_clock::now();
    OpenAIPreparedFileAudio prepared;
    prepared.temporaryDirectory = makePrivateFolder();
    try {
        const auto piece = *prepared.temporaryDirectory / "upload.wav";
        writeCanonicalSegment(audio, 0, duration, piece);
        checkPieceSize(piece);
        prepared.segments.push_back({piece, 0.0, duration});
    } catch (...) {
        prepared.removeTemporaryFiles();
        throw;
    }
    prepared.preparationTime = secondsSince(started);
    return prepared;
}

}  // namespace file_audio_segmenter
}  // namespace vantoril::cloud
