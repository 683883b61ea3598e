#pragma once
// Where a history entry's kept recording may be read from: only a regular
// file directly reachable inside the recordings folder, never through a
// link, so a stored path that climbs out with ".." or names something
// else is refused.

#include <filesystem>
#include <optional>
#include <string>

#include "capture/recording/recording_file_store.h"

namespace vantoril::app {

// The standardised path of the recording, or absent when it lies outside
// the folder or no regular file is there.
std::optional<std::filesystem::path> retainedRecordingPath(const std::string& recordingPath,
                                                           const capture::RecordingFileStore& files);

}  // namespace vantoril::app
