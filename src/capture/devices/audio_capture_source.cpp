/*
 * Maps each capture source to its raw string and back, to the texts shown for it and to the inputs
 * it uses. Parsing compares against toString, so the two directions cannot drift apart.
 */
#include "capture/devices/audio_capture_source.h"

namespace vantoril::capture {

std::string toString(AudioCaptureSource source) {
    switch (source) {
        case AudioCaptureSource::microphone: return "microphone";
        case AudioCaptureSource::systemAudio: return "systemAudio";
        case AudioCaptureSource::microphoneAndSystem: return "microphoneAndSystem";
    }
    // Reached only by a value cast from outside the enumerators. The empty text does not parse
    // back into a source.
    return "";
}

std::optional<AudioCaptureSource> audioCaptureSourceFromString(std::string_view raw) {
    // A new enumerator must also join this array, or its raw value could be written but not read.
    for (auto source : kAllAudioCaptureSources)
        if (toString(source) == raw) return source;
    return std::nullopt;
}

std::string title(AudioCaptureSource source) {
    switch (source) {
        case AudioCaptureSource::microphone: return "Microphone";
        case AudioCaptureSource::systemAudio: return "System audio";
        case AudioCaptureSource::microphoneAndSystem: return "Mic + system audio";
    }
    return "";
}

std::string detail(AudioCaptureSource source) {
    switch (source) {
        case AudioCaptureSource::microphone: return "Capture only the selected microphone.";
        case AudioCaptureSource::systemAudio: return "Capture app and call playback without the microphone.";
        case AudioCaptureSource::microphoneAndSystem:
            return "Mix timestamp-aligned microphone and system playback for meetings.";
    }
    return "";
}

// Both tests work by exclusion, so microphoneAndSystem passes each, as would a newly added
// enumerator.
bool includesMicrophone(AudioCaptureSource source) noexcept { return source != AudioCaptureSource::systemAudio; }

bool includesSystemAudio(AudioCaptureSource source) noexcept { return source != AudioCaptureSource::microphone; }

}  // namespace vantoril::capture
