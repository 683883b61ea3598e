#pragma once
// The error of the whole capture module. Each case has a fixed user-facing
// text, which what() returns and the app shows unchanged. When a lower error
// (the sound server's, the platform's) led to it, that error is kept as the
// cause, for logs; it never changes the text or equality.

#include <exception>
#include <string>

#include "base/error/error.h"

namespace vantoril::capture {

class CaptureError : public base::Error {
public:
    // Declaration order is the numeric order (code()).
    enum class Kind {
        alreadyCapturing,
        noInputDevice,
        inputDeviceUnavailable,
        couldNotSelectInputDevice,
        couldNotEnumerateInputDevices,
        couldNotCreateStream,
        couldNotCreateConverter,
        conversionFailed,
        bufferOverflow,
        retainedAudioLimit,
        microphoneRecoveryFailed,
        soundServerUnreachable,
        // A capture's input went away during it: what came before is whole.
        soundServerLost,
        inputDeviceLost,
    };

    explicit CaptureError(Kind kind, std::exception_ptr cause = nullptr);

    Kind kind() const noexcept { return kind_; }

    bool operator==(const CaptureError& other) const noexcept { return kind_ == other.kind_; }

    static std::string toString(Kind kind);
    static std::string description(Kind kind);

private:
    Kind kind_;
};

// True when error is a CaptureError of that kind.
bool isCaptureError(const std::exception_ptr& error, CaptureError::Kind kind) noexcept;

// True when error ended a capture because its input went away during it
// (soundServerLost, inputDeviceLost): the audio before it is whole, so the
// capture ends as one stopped at that moment, not as a failed one.
bool isLostInput(const std::exception_ptr& error) noexcept;

}  // namespace vantoril::capture

template <>
struct std::hash<vantoril::capture::CaptureError> {
    std::size_t operator()(const vantoril::capture::CaptureError& e) const noexcept {
        return std::hash<int>()(static_cast<int>(e.kind()));
    }
};
