#pragma once
// Brings audio into the package's one sample format: mono 32-bit float at
// the target rate (16 kHz unless chosen otherwise), from audio files, PCM
// buffers, captured sample buffers or float arrays at another rate.
//
// Channels are averaged into one (sum in channel order × 1/channels).
// Sample-rate conversion is band-limited (libsoxr's high-quality filter, the
// one sox uses by default: 125 dB rejection, linear phase) for
// files, arrays and one- or two-channel buffers; buffers of three or more
// channels use linear interpolation. Samples are never clamped or scaled,
// but samples that are not finite (NaN, ±infinity) become 0 before any
// filtering, so a damaged sample cannot spread or turn into a click.
//
// Instances are immutable and may be shared between threads.

#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "ossavin/shared/app_logger.h"
#include "platform/audio/audio_format.h"
#include "platform/audio/pcm_buffer.h"
#include "platform/audio/sample_buffer.h"

namespace ossavin {

class AudioConverter {
public:
    // Absent target: 32-bit float, 16000 Hz, one channel, deinterleaved.
    explicit AudioConverter(std::optional<platform::AudioFormat> targetFormat = std::nullopt, bool debug = false);
    // Target: 32-bit float mono deinterleaved at `sampleRate` Hz.
    AudioConverter(double sampleRate, bool debug);

    const platform::AudioFormat& targetFormat() const noexcept { return targetFormat_; }
    bool debug() const noexcept { return debug_; }

    // Reads and converts a whole file. File errors (platform::AudioFileError)
    // pass through unchanged when nothing could be read; a file that fails
    // part-way (damaged, cut short, shorter than its header announces) gives
    // the audio read before the failure, with a warning that names the frame
    // where reading stopped. Memory that cannot be had is failedToCreateBuffer.
    // With `maximumSeconds`, reading stops after that much of the file's
    // audio; the rest is never decoded.
    std::vector<float> resampleAudioFile(const std::filesystem::path& file,
                                         std::optional<double> maximumSeconds = std::nullopt) const;
    std::vector<float> resampleBuffer(const platform::PcmBuffer& buffer) const;
    std::vector<float> resampleSampleBuffer(const platform::SampleBuffer& sampleBuffer) const;
    // `samples` are mono at `sourceRate` Hz.
    std::vector<float> resample(std::span<const float> samples, double sourceRate) const;
    // A PCM buffer in the sample buffer's own format holding its frames.
    platform::PcmBuffer extractPcmBuffer(const platform::SampleBuffer& sampleBuffer) const;

private:
    bool isTargetFormat(const platform::AudioFormat& format) const noexcept;
    std::vector<float> convertBuffer(const platform::PcmBuffer& buffer, const platform::AudioFormat& format) const;
    std::vector<float> linearResample(const platform::PcmBuffer& buffer, const platform::AudioFormat& format) const;
    std::vector<float> resampleMono(std::vector<float> mono, double sourceRate, double targetRate) const;

    AppLogger logger_;
    platform::AudioFormat targetFormat_;
    bool debug_;
};

}  // namespace ossavin
