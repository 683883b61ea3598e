/*
 * Builds the errors of system-audio capture and recognises them again behind an exception_ptr.
 * Both factories go through one private constructor, which derives what the base error receives
 * from the kind, so a new enumerator needs a case in both switches here.
 */
#include "capture/system/system_audio_capture_error.h"

namespace vantoril::capture {

namespace {

std::string describe(SystemAudioCaptureError::Kind kind, const std::string& operation, std::int32_t status) {
    using Kind = SystemAudioCaptureError::Kind;
    switch (kind) {
        case Kind::operationFailed:
            // Only this text uses operation and status: "create the system-audio tap" with -3
            // gives "Could not create the system-audio tap (sound server status -3)".
            return "Could not " + operation + " (sound server status " + std::to_string(status) + ")";
        case Kind::invalidTapFormat: return "The sound server returned an unsupported system-audio format";
        case Kind::invalidAudioBuffer: return "The sound server returned an invalid system-audio buffer";
        case Kind::noSystemOutputDevice: return "The sound server could not find the default system-output device";
        case Kind::aggregateNotReady: return "The sound server did not finish configuring the system-audio tap";
        case Kind::startupTimedOut:
            return "The sound server did not respond after an automatic retry. Microphone-only capture is still "
                   "available; restart the sound server or log out and back in before trying system audio again.";
        case Kind::deviceRecoveryFailed: return "System audio capture could not reattach after an audio-device change";
    }
    // Reached only when kind holds a value outside the enumerators.
    return "";
}

}  // namespace

std::string SystemAudioCaptureError::toString(Kind kind) {
    switch (kind) {
        case Kind::operationFailed: return "operationFailed";
        case Kind::invalidTapFormat: return "invalidTapFormat";
        case Kind::invalidAudioBuffer: return "invalidAudioBuffer";
        case Kind::noSystemOutputDevice: return "noSystemOutputDevice";
        case Kind::aggregateNotReady: return "aggregateNotReady";
        case Kind::startupTimedOut: return "startupTimedOut";
        case Kind::deviceRecoveryFailed: return "deviceRecoveryFailed";
    }
    return "unknown";
}

// The base is constructed before the members, so describe() reads operation before it is moved
// into operation_. The int passed on is the enumerator's position, 5 for startupTimedOut, so
// reordering Kind changes it.
SystemAudioCaptureError::SystemAudioCaptureError(Kind kind, std::string operation, std::int32_t status)
    : base::Error("VantorilCapture.SystemAudioCaptureError", toString(kind), static_cast<int>(kind),
                  describe(kind, operation, status)),
      kind_(kind),
      operation_(std::move(operation)),
      status_(status) {}

SystemAudioCaptureError SystemAudioCaptureError::operationFailed(const std::string& operation, std::int32_t status) {
    return SystemAudioCaptureError(Kind::operationFailed, operation, status);
}

SystemAudioCaptureError SystemAudioCaptureError::make(Kind kind) { return SystemAudioCaptureError(kind, {}, 0); }

bool isSystemAudioCaptureError(const std::exception_ptr& error, SystemAudioCaptureError::Kind kind) noexcept {
    if (!error) return false;
    // The type behind an exception_ptr shows only by rethrowing it. The catch-all keeps other
    // exceptions from leaving this noexcept function, which would end the program.
    try {
        std::rethrow_exception(error);
    } catch (const SystemAudioCaptureError& e) {
        return e.kind() == kind;
    } catch (...) {
        return false;
    }
}

}  // namespace vantoril::capture
