#pragma once
// The texts that tell the user about a file their data is kept in: one that
// was damaged and kept aside, one whose place something else took, one that
// could not be read, one that could not be saved. Each names the file, so the
// user knows where to look.
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include "capture/recording/recordings_folder_error.h"

namespace vantoril::app {

enum class DataFile { settings, history, vocabulary, rules, modes };

// The damaged file was moved to `aside`; the application goes on without it.
std::string keptAsideWarning(DataFile file, const std::filesystem::path& aside);
// Something that took the place of `path` while the application ran (a
// folder) was moved to `aside` by a save, which then wrote the file.
std::string keptAsideAtSaveWarning(const std::filesystem::path& path, const std::filesystem::path& aside);
// Something that stood in the place of the folder `folder` was moved to
// `aside`, so the folder can be made.
std::string keptAsideFolderWarning(const std::filesystem::path& folder, const std::filesystem::path& aside);
// What a capture that goes on without its recording file lost: the
// recording the user keeps, or, with recordings not kept, the file from
// which an interrupted dictation is recovered at the next start.
enum class LostRecording { dictationRecording, meetingRecording, recoveryFile };
// No recording file could be created in the recordings folder: the capture
// goes on from the audio held in memory. Says why (the error's problem and
// remedy) and what was lost.
std::string recordingNotKeptWarning(const capture::RecordingsFolderError& refused, LostRecording lost);
// `path` could not be read at the start and was left where it is;
// `brokenLinkAtStart` says why when a link at `path` led to no file then
// (base::fs::DataFileLinkError::pastReason), in the past tense, since the
// text stays after the user mends the link. Settings, history and
// vocabulary read their file once, at the start, so for them a link mended
// later counts only from the next start.
std::string notReadWarning(DataFile file, const std::filesystem::path& path,
                           const std::optional<std::string>& brokenLinkAtStart = std::nullopt);
// A save to `path` failed with `failure`; a link that is to blame
// (base::fs::DataFileLinkError, DataFileNotReadError) is named as the reason.
std::string notSavedWarning(DataFile file, const std::filesystem::path& path,
                            const std::exception_ptr& failure = nullptr);

}  // namespace vantoril::app
