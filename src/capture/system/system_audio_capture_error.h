#pragma once
// Errors of system-audio capture (the audio other applications play). The
// texts are what the user sees, unchanged.

#include <cstdint>
#include <string>

#include "base/error/error.h"

namespace vantoril::capture {

class SystemAudioCaptureError : public base::Error {
public:
    enum class Kind {
        operationFailed,     // a step failed with a server status
        invalidTapFormat,    // the output's sample format is unusable
        invalidAudioBuffer,  // a delivered buffer is malformed
        noSystemOutputDevice,
        aggregateNotReady,  // the output's recording side was not there yet
        startupTimedOut,
        deviceRecoveryFailed,
    };

    // operation: what could not be done, e.g. "create the system-audio tap";
    // status: the server's error code.
    static SystemAudioCaptureError operationFailed(const std::string& operation, std::int32_t status);
    static SystemAudioCaptureError make(Kind kind);

    Kind kind() const noexcept { return kind_; }
    const std::string& operation() const noexcept { return operation_; }
    std::int32_t status() const noexcept { return status_; }

    static std::string toString(Kind kind);

private:
    SystemAudioCaptureError(Kind kind, std::string operation, std::int32_t status);
    Kind kind_;
    std::string operation_;
    std::int32_t status_;
};

// True when error is a SystemAudioCaptureError of that kind.
bool isSystemAudioCaptureError(const std::exception_ptr& error, SystemAudioCaptureError::Kind kind) noexcept;

}  // namespace vantoril::capture
