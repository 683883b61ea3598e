/*
 * Turns a failure kind, a detail text and an errno into the label, numeric code, message and cause
 * that base::Error is constructed with.
 */
#include "platform/audio/audio_file_error.h"

#include <system_error>

namespace platform {
namespace {

std::string messageFor(AudioFileError::Kind kind, const std::string& detail) {
    switch (kind) {
        case AudioFileError::Kind::openFailed: return "The audio file could not be opened: " + detail;
        case AudioFileError::Kind::readFailed: return "The audio file could not be read: " + detail;
        case AudioFileError::Kind::writeFailed: return "The audio file could not be written: " + detail;
    }
    return detail;
}

}  // namespace

// The base is initialised before the members, so messageFor still sees the full detail that
// detail_ then takes by move. The code follows the enumerators' order: writeFailed gives 2, and
// reordering them changes it.
AudioFileError::AudioFileError(Kind kind, std::string detail, int posixError)
    : base::Error(
          "Platform.AudioFileError", caseLabel(kind), static_cast<int>(kind), messageFor(kind, detail),
          posixError == 0 ? nullptr : std::make_exception_ptr(std::system_error(posixError, std::generic_category()))),
      kind_(kind),
      detail_(std::move(detail)) {}

std::string AudioFileError::caseLabel(Kind kind) {
    switch (kind) {
        case Kind::openFailed: return "openFailed";
        case Kind::readFailed: return "readFailed";
        case Kind::writeFailed: return "writeFailed";
    }
    return "unknown";
}

}  // namespace platform
