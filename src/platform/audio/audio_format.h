#pragma once
// Describes uncompressed PCM audio in memory: rate, channels, sample type and
// layout. Plays the role of a platform audio format in the audio layer.

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

enum class SampleFormat { float32, float64, int16, int32 };

// Bytes of one sample of the given type.
std::size_t bytesPerSample(SampleFormat format) noexcept;
std::string toString(SampleFormat format);

struct AudioFormat {
    double sampleRate = 16000.0;
    std::uint32_t channelCount = 1;
    SampleFormat commonFormat = SampleFormat::float32;
    bool interleaved = false;

    bool operator==(const AudioFormat&) const = default;

    // True when the format can describe real audio: a positive finite rate and
    // at least one channel.
    bool isValid() const noexcept;
    // Bytes of one frame (all channels) when interleaved, of one channel's
    // frame when not.
    std::size_t bytesPerFrame() const noexcept;
    // "<rate> Hz, <n> ch, float32, interleaved|deinterleaved"
    std::string description() const;

    static AudioFormat monoFloat(double sampleRate) { return AudioFormat{sampleRate, 1, SampleFormat::float32, false}; }
};

}  // namespace platform
