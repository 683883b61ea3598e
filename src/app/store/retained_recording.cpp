/*
 * Vets a stored recording path by text first and by file system second: it must start with the
 * recordings folder's path and name a regular file.
 */
#include "app/store/retained_recording.h"

#include <system_error>

namespace vantoril::app {

std::optional<std::filesystem::path> retainedRecordingPath(const std::string& recordingPath,
                                                           const capture::RecordingFileStore& files) {
    if (recordingPath.empty()) return std::nullopt;
    const std::filesystem::path path = capture::standardizedPath(recordingPath);
    // The closing slash keeps a sibling out: with folder "/a/rec", "/a/rec-old/x" does not match
    // "/a/rec/".
    const std::string folder = capture::standardizedPath(files.directory()).string() + "/";
    if (path.string().rfind(folder, 0) != 0) return std::nullopt;
    std::error_code error;
    const auto status = std::filesystem::symlink_status(path, error);
    if (error || !std::filesystem::is_regular_file(status)) return std::nullopt;
    return path;
}

}  // namespace vantoril::app
