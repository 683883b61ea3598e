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

std::vector<UnreferencedRecording> RecordingFolder::unreferencedRecordings(
    const std::set<std::string>& referencedPaths) {
    std::vector<UnreferencedRecording> found;
    for (capture::ManagedRecordingFile& file : store_.unreferencedRecordings(referencedPaths)) {
        std::int64_t frames = -1;
        double rate = 0;
        std::error_code error;
        // A file of no bytes (a recording refused for a full disk) holds no
        // audio either.
        if (fs::file_size(file.url, error) == 0 && !error) {
            frames = 0;
        } else {
            try {
                platform::AudioFileReader reader(file.url);
                if (reader.lengthKnown()) frames = reader.length();
                rate = reader.sampleRate();
            } catch (...) {
                // Unreadable is not known to be empty: it stays listed.
            }
        }
        if (frames != 0) {
            const double duration = frames > 0 && rate > 0 ? static_cast<double>(frames) / rate : 0;
            found.push_back({std::move(file), duration});
            continue;
        }
        try {
            removeRecording(file.url.string());
        } catch (...) {
            // An empty file that cannot be deleted is still not adopted.
        }
    }
    return found;
}

}  // namespace vantoril::app
