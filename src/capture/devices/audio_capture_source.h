#pragma once
// What a capture records: the microphone, the audio other applications play,
// or both mixed.

#include <array>
#include <optional>
#include <string>
#include <string_view>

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
