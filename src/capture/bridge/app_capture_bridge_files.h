#pragma once
// The folder of small JSON files through which the command-line tool asks
// the running application to record, and the records that travel in it.
// Both executables use these names and operations on the same folder; they
// coordinate through the file system alone (atomic writes, claiming by
// rename).
//
//   <UUID>.request.json    written by the tool
//   <UUID>.request.claimed a request the application has taken
//   <UUID>.response.json   the application's answer
//   <UUID>.cancel          the tool gave up on a claimed request: stop it
//   <UUID>.started         the request's recording has its first audio

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/value/uuid.h"
#include "capture/devices/audio_capture_source.h"

namespace vantoril::capture {

// A capture request as the tool writes it.
struct AppCaptureRequest {
    base::UUID id;
    std::string outputPath;  // the tool makes it absolute
    AudioCaptureSource source = AudioCaptureSource::microphone;
    double duration = 0;                        // seconds
    std::optional<std::string> inputDeviceUID;  // absent: the default input

    bool operator==(const AppCaptureRequest&) const = default;
    static AppCaptureRequest decode(const base::json::ObjectReader& r);
    void encode(base::json::ObjectWriter& w) const;
};

// The application's answer to one request.
struct AppCaptureResponse {
    base::UUID requestID;
    bool succeeded = false;
    std::optional<std::string> errorMessage;  // absent on success; the key is left out

    bool operator==(const AppCaptureResponse&) const = default;
    static AppCaptureResponse decode(const base::json::ObjectReader& r);
    void encode(base::json::ObjectWriter& w) const;
};

namespace AppCaptureBridgeFiles {

// The application's identifier, with which the tool finds and launches it.
inline constexpr const char* applicationBundleIdentifier = "app.vantoril.Vantoril";
// The one-instance lock (platform::desktop::SingleInstance) that the
// application holds outside QA isolation, where alone it serves this folder,
// and the name of the lock's runtime folder: the tool asks it whether the
// application runs.
inline constexpr const char* kApplicationInstanceName = "vantoril";

inline constexpr const char* kStartedSuffix = ".started";

inline constexpr const char* kRequestSuffix = ".request.json";
inline constexpr const char* kResponseSuffix = ".response.json";
inline constexpr const char* kCancelSuffix = ".cancel";

// $XDG_DATA_HOME/Vantoril/CLIRequests, computed on each use.
std::filesystem::path directory();

// Creates the folder (and missing parents) and sets its mode to 0700, also
// when it existed with another mode. A link in the folder's place is
// refused, not followed. Throws the platform's error.
void prepareDirectory(const std::filesystem::path& folder);

std::filesystem::path requestURL(const base::UUID& id, const std::filesystem::path& folder);
std::filesystem::path responseURL(const base::UUID& id, const std::filesystem::path& folder);
// Present while the tool wants the recording of a claimed request stopped.
std::filesystem::path cancelURL(const base::UUID& id, const std::filesystem::path& folder);
// Written by the application once the request's first audio has arrived;
// removed by it when the request is done.
std::filesystem::path startedURL(const base::UUID& id, const std::filesystem::path& folder);
// The claimed name of a request: its last extension ".json" becomes ".claimed".
std::filesystem::path claimedURL(const std::filesystem::path& requestURL);

// The waiting requests (names ending in ".request.json", hidden files
// skipped), oldest modification first; the sort is stable and an entry
// whose date cannot be read counts as the oldest. Prepares the folder
// first. Throws the platform's error.
std::vector<std::filesystem::path> pendingRequestURLs(const std::filesystem::path& folder);

}  // namespace AppCaptureBridgeFiles

}  // namespace vantoril::capture
