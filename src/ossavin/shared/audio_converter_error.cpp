/*
 * Builds each AudioConverterError through a named factory that pairs a kind with its label and
 * message, then passes them to one private constructor. That constructor fills base::Error and
 * keeps the kind and status for callers to query.
 */
#include "ossavin/shared/audio_converter_error.h"

namespace ossavin {

// The kind also goes to the base class as a number, so that number follows the enumerator's
// position.
AudioConverterError::AudioConverterError(Kind kind, const std::string& label, const std::string& message,
                                         std::exception_ptr cause, std::int32_t status)
    : base::Error("Ossavin.AudioConverterError", label, static_cast<int>(kind), message, std::move(cause)),
      kind_(kind),
      status_(status) {}

AudioConverterError AudioConverterError::conversionFailed(std::exception_ptr underlying) {
    // The underlying error is used twice: its description is put into the message here, and the
    // pointer itself is passed on as the cause.
    const std::string detail = underlying ? base::describe(underlying) : "Unknown error";
    return {Kind::conversionFailed, "conversionFailed", "Audio conversion failed: " + detail, underlying};
}

AudioConverterError AudioConverterError::sampleBufferCopyFailed(std::int32_t status) {
    // A status of -50 ends the message with "(status: -50)", and the same number stays readable
    // through status().
    return {Kind::sampleBufferCopyFailed, "sampleBufferCopyFailed",
            "Failed to copy samples from CMSampleBuffer (status: " + std::to_string(status) + ")", nullptr, status};
}

AudioConverterError AudioConverterError::failedToCreateConverter() {
    return {Kind::failedToCreateConverter, "failedToCreateConverter", "Failed to create audio converter"};
}

AudioConverterError AudioConverterError::failedToCreateBuffer() {
    return {Kind::failedToCreateBuffer, "failedToCreateBuffer", "Failed to create conversion buffer"};
}

AudioConverterError AudioConverterError::sampleBufferFormatMissing() {
    return {Kind::sampleBufferFormatMissing, "sampleBufferFormatMissing",
            "Sample buffer is missing a valid audio format description."};
}

AudioConverterError AudioConverterError::failedToCreateSourceFormat() {
    return {Kind::failedToCreateSourceFormat, "failedToCreateSourceFormat",
            "Failed to create a source audio format description for CMSampleBuffer."};
}

}  // namespace ossavin
