#include "app/history/history_recordings.h"

#include <system_error>

namespace vantoril::app {

namespace fs = std::filesystem;

void RecordingFolder::removeRecording(const std::string& path) {
    std::error_code error;
    fs::path folder = fs::canonical(store_.directory(), error);
    if (error) return;  // no folder: nothing of ours to delete
    fs::path file = capture::standardizedPath(path);
    // The named file itself must be a regular file, not a link to one.
    if (!fs::is_regular_file(fs::symlink_status(file, error))) return;
    fs::path parent = fs::canonical(file.parent_path(), error);
    if (error || parent != folder) return;
    store_.removeManagedRecording((folder / file.filename()).string());
}

}  // namespace vantoril::app
