#pragma once
// The folder of kept recordings ("Recordings" under the app's data folder):
// hands out new recording addresses, deletes a recording with its meeting
// lane archive, and lists recordings nothing refers to. It keeps no index;
// the folder's contents are the truth.

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/value/uuid.h"

namespace vantoril::capture {

struct ManagedRecordingFile {
    std::optional<base::UUID> id;  // absent when the file name is not a UUID
    std::filesystem::path url;     // standardised
    std::chrono::system_clock::time_point modifiedAt;

    bool operator==(const ManagedRecordingFile&) const = default;
};

// The modification date of a file whose date the file system does not give.
inline constexpr std::chrono::system_clock::time_point kDistantPast = std::chrono::system_clock::time_point::min();

// An absolute path with "." and ".." resolved lexically and no trailing
// separator; relative paths are taken from the current folder.
std::filesystem::path standardizedPath(const std::filesystem::path& path);

class RecordingFileStore {
public:
    // root absent: $XDG_DATA_HOME/Vantoril. Touches nothing on disk.
    explicit RecordingFileStore(std::optional<std::filesystem::path> root);

    const std::filesystem::path& directory() const noexcept { return directory_; }

    // <folder>/<UUID>.wav (upper case). Touches nothing on disk.
    std::filesystem::path recordingURL(const base::UUID& id) const;
    // Creates the folder if needed and returns recordingURL(id); nothing is
    // created at that address. Throws the platform's error.
    std::filesystem::path makeRecordingURL(const base::UUID& id) const;

    // Something in the folder's place that does not lead to a folder (a
    // file, a link to nothing) would stop every recording: it is moved aside
    // whole as "Recordings.not-a-folder-<UTC time>" (base/fs/set_aside.h).
    // Where it went; nothing when the place is free or a folder. Throws the
    // platform's error when it cannot be moved.
    std::optional<std::filesystem::path> keepAsideWhatBlocksTheFolder() const;

    // Deletes the recording and its "<name>.lanes.caf" archive when the path
    // lies inside the folder; any other path is left alone. Throws the
    // platform's error; when the recording could not be removed its archive
    // is not tried.
    void removeManagedRecording(const std::string& path) const;

    // Regular ".wav" files (any letter case, not hidden) directly in the
    // folder that no referenced path names, oldest first, equal dates by
    // path. An absent folder, or something else in its place, gives an
    // empty list; a listing failure throws.
    std::vector<ManagedRecordingFile> unreferencedRecordings(const std::set<std::string>& referencedPaths) const;

private:
    bool isInside(const std::filesystem::path& standardized) const;
    std::filesystem::path directory_;
};

}  // namespace vantoril::capture
