#pragma once
// What the history model needs of the recordings folder: deleting the
// recording of an entry that leaves the history, and finding recordings no
// entry refers to.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "capture/recording/recording_file_store.h"

namespace vantoril::app {

// A recording no entry refers to, with the length of audio it holds.
struct UnreferencedRecording {
    capture::ManagedRecordingFile file;
    double duration = 0;  // seconds; 0 when the file does not say
};

class HistoryRecordings {
public:
    virtual ~HistoryRecordings() = default;
    // Deletes the recording (and its lane archive) at `path`. Throws the
    // platform's error.
    virtual void removeRecording(const std::string& path) = 0;
    // Recordings no referenced path names, oldest first.
    virtual std::vector<UnreferencedRecording> unreferencedRecordings(const std::set<std::string>& referencedPaths) = 0;
};

// The recordings folder on disk. A path from the history file is only a
// claim: it is acted on only when, with every link resolved, it names a
// regular file directly inside the resolved recordings folder, so an edited
// history.json cannot make the application delete anything elsewhere.
class RecordingFolder : public HistoryRecordings {
public:
    explicit RecordingFolder(const capture::RecordingFileStore& store) : store_(store) {}

    void removeRecording(const std::string& path) override;
    // A recording that holds no audio at all (a capture that ended before
    // any sample was written, a file of no bytes) is deleted instead of listed: it is nothing
    // to recover. The duration is read from the file's header.
    std::vector<UnreferencedRecording> unreferencedRecordings(const std::set<std::string>& referencedPaths) override;

private:
    const capture::RecordingFileStore& store_;
};

}  // namespace vantoril::app
