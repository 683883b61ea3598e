/*
 * Declares one exception type for the converter's failures, told apart by kind() instead of by
 * subclass, so a single catch clause covers them. Instances start in the static factories, which
 * keep kind, label and message consistent.
 */
#pragma once
// Errors of AudioConverter; what() is the user-facing description.

#include <cstdint>
#include <exception>
#include <string>

#include "base/error/error.h"

namespace ossavin {

class AudioConverterError : public base::Error {
public:
    // Numeric values follow this order and are handed to base::Error; inserting or moving an entry
    // changes the numbers of those after it.
    enum class Kind {
        conversionFailed,
        sampleBufferCopyFailed,
        failedToCreateConverter,
        failedToCreateBuffer,
        sampleBufferFormatMissing,
        failedToCreateSourceFormat,
    };

    // "Audio conversion failed: " + the underlying error's text, or "Unknown error".
    static AudioConverterError conversionFailed(std::exception_ptr underlying = nullptr);
    // The only factory that sets a status; for the other kinds status() is 0.
    static AudioConverterError sampleBufferCopyFailed(std::int32_t status);
    static AudioConverterError failedToCreateConverter();
    static AudioConverterError failedToCreateBuffer();
    static AudioConverterError sampleBufferFormatMissing();
    static AudioConverterError failedToCreateSourceFormat();

    Kind kind() const noexcept { return kind_; }
    std::int32_t status() const noexcept { return status_; }

private:
    // Private, so outside code cannot pair a kind with a foreign message.
    AudioConverterError(Kind kind, const std::string& label, const std::string& message,
                        std::exception_ptr cause = nullptr, std::int32_t status = 0);

    Kind kind_;
    std::int32_t status_;
};

}  // namespace ossavin
