/*
 * Gives each kind of capture failure its fixed texts and lets code that holds only an
 * exception_ptr ask which kind it is. The constructor derives the name, the number and the
 * user-facing sentence from the kind alone and hands them to the base error, with the cause beside
 * them. The two query functions go the other way: isLostInput builds on isCaptureError, which
 * looks at the outermost exception and not at the causes it carries.
 */
#include "capture/errors/capture_error.h"

namespace vantoril::capture {

// The switch has no default label, so a compiler that warns about unhandled enumerators can point
// at a kind added without a name. A new kind needs a case here and one in description().
std::string CaptureError::toString(Kind kind) {
    switch (kind) {
        case Kind::alreadyCapturing: return "alreadyCapturing";
        case Kind::noInputDevice: return "noInputDevice";
        case Kind::inputDeviceUnavailable: return "inputDeviceUnavailable";
        case Kind::couldNotSelectInputDevice: return "couldNotSelectInputDevice";
        case Kind::couldNotEnumerateInputDevices: return "couldNotEnumerateInputDevices";
        case Kind::couldNotCreateStream: return "couldNotCreateStream";
        case Kind::couldNotCreateConverter: return "couldNotCreateConverter";
        case Kind::conversionFailed: return "conversionFailed";
        case Kind::bufferOverflow: return "bufferOverflow";
        case Kind::retainedAudioLimit: return "retainedAudioLimit";
        case Kind::microphoneRecoveryFailed: return "microphoneRecoveryFailed";
        case Kind::soundServerUnreachable: return "soundServerUnreachable";
        case Kind::soundServerLost: return "soundServerLost";
        case Kind::inputDeviceLost: return "inputDeviceLost";
    }
    // Reached when the value matches no enumerator, for example an integer cast to Kind.
    return "unknown";
}

std::string CaptureError::description(Kind kind) {
    switch (kind) {
        case Kind::alreadyCapturing: return "Audio capture is already active";
        case Kind::noInputDevice: return "No microphone input is available";
        case Kind::inputDeviceUnavailable: return "The selected microphone is no longer connected";
        case Kind::couldNotSelectInputDevice: return "The sound server could not select the requested microphone";
        case Kind::couldNotEnumerateInputDevices: return "The sound server could not list microphone input devices";
        case Kind::couldNotCreateStream: return "Could not create the audio stream";
        case Kind::couldNotCreateConverter: return "Could not create the 16 kHz audio converter";
        case Kind::conversionFailed: return "Audio conversion failed";
        case Kind::bufferOverflow: return "Audio processing could not keep up with capture";
        case Kind::retainedAudioLimit: return "Local dictation exceeded the in-memory audio safety limit";
        case Kind::microphoneRecoveryFailed: return "The microphone disconnected and no input device could take over";
        case Kind::soundServerUnreachable:
            return "The sound server (PulseAudio) cannot be reached, so no microphone can be recorded. Start the sound "
                   "server, or log out and back in, then try again.";
        case Kind::soundServerLost:
            return "The recording ended when the sound server (PulseAudio) went away; only what was said before that "
                   "was heard. Start the sound server, or log out and back in, then try again.";
        case Kind::inputDeviceLost:
            return "The recording ended when its microphone was disconnected; only what was said before that was "
                   "heard. Connect a microphone, or choose another Microphone input in Settings, then try again.";
    }
    return "";
}

// The code is the enumerator's position counted from 0: alreadyCapturing gives 0,
// inputDeviceUnavailable 2 and inputDeviceLost 13. A kind inserted in the middle therefore shifts
// the code of each one after it.
CaptureError::CaptureError(Kind kind, std::exception_ptr cause)
    : base::Error("VantorilCapture.CaptureError", toString(kind), static_cast<int>(kind), description(kind),
                  std::move(cause)),
      kind_(kind) {}

bool isCaptureError(const std::exception_ptr& error, CaptureError::Kind kind) noexcept {
    // Rethrowing a null exception_ptr is undefined behaviour, so "no error" is answered before the
    // try.
    if (!error) return false;
    try {
        // An exception_ptr cannot be inspected in place; throwing it again and catching by type is
        // the standard way to reach the object.
        std::rethrow_exception(error);
    } catch (const CaptureError& e) {
        return e.kind() == kind;
    } catch (...) {
        // Also the answer for another error type that merely has a CaptureError as its cause.
        return false;
    }
}

bool isLostInput(const std::exception_ptr& error) noexcept {
    return isCaptureError(error, CaptureError::Kind::soundServerLost) ||
           isCaptureError(error, CaptureError::Kind::inputDeviceLost);
}

}  // namespace vantoril::capture
