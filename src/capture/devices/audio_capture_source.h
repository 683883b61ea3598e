#pragma once
// What a capture records: the microphone, the audio other applications play,
// or both mixed.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.h"

namespace vantoril::capture {

enum class AudioCaptureSource { microphone, systemAudio, microphoneAndSystem };

inline constexpr std::array<AudioCaptureSource, 3> kAllAudioCaptureSources = {
    AudioCaptureSource::microphone, AudioCaptureSource::systemAudio, AudioCaptureSource::microphoneAndSystem};

// Raw value and identifier: "microphone", "systemAudio", "microphoneAndSystem".
std::string toString(AudioCaptureSource source);
// Exactly one of the raw values (case-sensitive), else nothing.
std::optional<AudioCaptureSource> audioCaptureSourceFromString(std::string_view raw);

std::string title(AudioCaptureSource source);
std::string detail(AudioCaptureSource source);
bool includesMicrophone(AudioCaptureSource source) noexcept;
bool includesSystemAudio(AudioCaptureSource source) noexcept;

}  // namespace vantoril::capture

// Stored as its raw value, a single JSON string.
template <>
struct base::json::Coding<vantoril::capture::AudioCaptureSource> {
    static constexpr std::string_view typeName = "AudioCaptureSource";
    static std::optional<vantoril::capture::AudioCaptureSource> fromString(std::string_view raw) {
        return vantoril::capture::audioCaptureSourceFromString(raw);
    }
    static std::string toString(vantoril::capture::AudioCaptureSource source) {
        return vantoril::capture::toString(source);
    }
};
