#include "app/history/history_recordings.h"

#include <system_error>

#include "platform/audio/audio_file_reader.h"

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

std::vector<capture::ManagedRecordingFile> RecordingFolder::unreferencedRecordings(
    const std::set<std::string>& referencedPaths) {
    std::vector<capture::ManagedRecordingFile> found = store_.unreferencedRecordings(referencedPaths);
    std::erase_if(found, [&](const capture::ManagedRecordingFile& file) {
        std::int64_t frames = -1;
        try {
            platform::AudioFileReader reader(file.url);
            if (reader.lengthKnown()) frames = reader.length();
        } catch (...) {
            return false;  // unreadable is not known to be empty: it stays listed
        }
        if (frames != 0) return false;
        try {
            removeRecording(file.url.string());
        } catch (...) {
            // An empty file that cannot be deleted is still not adopted.
        }
        return true;
    });
    return found;
}

}  // namespace vantoril::app
