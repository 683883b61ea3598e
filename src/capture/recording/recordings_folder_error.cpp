/*
 * Turns the error code behind a failed recording into a refusal, and the refusal into two pieces
 * of text: the problem and its remedy. The public constructor extracts the code from the cause and
 * hands it to the private one, which builds the what() text and the separate parts from the same
 * helpers, so they agree.
 */
#include "capture/recording/recordings_folder_error.h"

#include <cerrno>

namespace vantoril::capture {

namespace {

using Refusal = RecordingsFolderError::Refusal;

// What the system said, in the user's words; for an errno without a text of
// our own, the system's own text.
std::string whatTheSystemSaid(Refusal refusal, std::error_code systemError) {
    switch (refusal) {
        case Refusal::noSpace: return "no space is left on its disk";
        case Refusal::quotaUsedUp: return "your disk quota is used up";
        case Refusal::readOnly: return "its disk is mounted read-only";
        case Refusal::noPermission: return "permission denied";
        case Refusal::other: break;
    }
    // A code of zero means there is no system error to quote; the empty text makes problemOf end
    // after the folder, without a colon.
    return systemError ? systemError.message() : std::string();
}

std::string remedyFor(Refusal refusal) {
    switch (refusal) {
        case Refusal::noSpace: return "free some space on that disk";
        case Refusal::quotaUsedUp: return "free some space within your quota";
        case Refusal::readOnly: return "mount that disk read-write";
        case Refusal::noPermission: return "make the folder writable";
        case Refusal::other: break;
    }
    return "check the folder and its disk";
}

std::string problemOf(const std::filesystem::path& folder, Refusal refusal, std::error_code systemError) {
    std::string text = "Vantoril cannot write to the Recordings folder " + folder.string();
    const std::string said = whatTheSystemSaid(refusal, systemError);
    if (!said.empty()) text += ": " + said;
    return text;
}

}  // namespace

RecordingsFolderError::Refusal RecordingsFolderError::refusalOf(std::error_code systemError) noexcept {
    // The numbers below are errno values and mean something else in other categories, where an
    // equal number would give a wrong remedy. Both standard categories are accepted because errno
    // values are reported under either.
    if (systemError.category() != std::generic_category() && systemError.category() != std::system_category())
        return Refusal::other;
    switch (systemError.value()) {
        case ENOSPC: return Refusal::noSpace;
        case EDQUOT: return Refusal::quotaUsedUp;
        case EROFS: return Refusal::readOnly;
        case EACCES:
        case EPERM: return Refusal::noPermission;
        default: return Refusal::other;
    }
}

RecordingsFolderError::RecordingsFolderError(const std::filesystem::path& folder, std::exception_ptr cause)
    : RecordingsFolderError(folder, cause, base::systemErrorIn(cause)) {}

// The base class is built before the members, so its text is computed from the parameters;
// refusal_ is not yet set there. problem_ and remedy_ may use refusal_ because it is declared
// before them. A full disk reads "...: no space is left on its disk; free some space on that disk,
// then try again".
RecordingsFolderError::RecordingsFolderError(const std::filesystem::path& folder, std::exception_ptr cause,
                                             std::error_code systemError)
    : base::Error("VantorilCapture.RecordingsFolderError", "notWritable", systemError.value(),
                  problemOf(folder, refusalOf(systemError), systemError) + "; " + remedyFor(refusalOf(systemError)) +
                      ", then try again",
                  std::move(cause)),
      folder_(folder),
      refusal_(refusalOf(systemError)),
      problem_(problemOf(folder, refusal_, systemError)),
      remedy_(remedyFor(refusal_)) {}

}  // namespace vantoril::capture
