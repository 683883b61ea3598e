/*
 * Maps recording ids to paths in one folder and works on what the folder holds at the moment of
 * the call. Paths that come from outside are first brought into one standard spelling, because
 * both the check that a path lies in the folder and the check that a recording is still referenced
 * compare plain text. The object's one piece of state is the folder path, fixed at construction.
 */
#include "capture/recording/recording_file_store.h"

#include <algorithm>
#include <cctype>

#include "base/fs/files.h"
#include "base/fs/set_aside.h"
#include "base/fs/xdg.h"
#include "base/text/ascii.h"

namespace vantoril::capture {

namespace fs = std::filesystem;

// Works on the text of the path and follows no links: "/data/x/../Recordings/" becomes
// "/data/Recordings". The size check keeps the root "/" from being emptied.
fs::path standardizedPath(const fs::path& path) {
    fs::path result = fs::absolute(path).lexically_normal();
    std::string text = result.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return fs::path(text);
}

RecordingFileStore::RecordingFileStore(std::optional<fs::path> root) {
    const fs::path base = root ? *root : base::fs::dataHome() / "Vantoril";
    directory_ = base / "Recordings";
}

// Expects a path from standardizedPath, since a ".." left in it would pass the text comparison.
// The slash in the prefix keeps out a sibling such as "/data/Recordings-old/a.wav", and the size
// check keeps out the folder itself.
bool RecordingFileStore::isInside(const fs::path& standardized) const {
    const std::string prefix = standardizedPath(directory_).string() + "/";
    const std::string text = standardized.string();
    return text.size() > prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

fs::path RecordingFileStore::recordingURL(const base::UUID& id) const {
    return directory_ / (id.uuidString() + ".wav");
}

fs::path RecordingFileStore::makeRecordingURL(const base::UUID& id) const {
    base::fs::createDirectories(directory_);
    return recordingURL(id);
}

std::optional<fs::path> RecordingFileStore::keepAsideWhatBlocksTheFolder() const {
    std::error_code error;
    // The first check looks at the entry itself, so a dangling link counts as something in the
    // way; the second follows links, so a link to a folder is accepted.
    if (!fs::exists(fs::symlink_status(directory_, error)) || fs::is_directory(fs::status(directory_, error)))
        return std::nullopt;
    return base::fs::setAside(directory_, "not-a-folder");
}

void RecordingFileStore::removeManagedRecording(const std::string& path) const {
    const fs::path file = standardizedPath(path);
    if (!isInside(file)) return;
    if (fs::exists(fs::symlink_status(file))) fs::remove(file);
    fs::path archive = file;
    // The last extension is replaced and the dot added: "A.wav" gives "A.lanes.caf". The archive
    // is looked for even when the recording was already gone.
    archive.replace_extension("lanes.caf");
    if (fs::exists(fs::symlink_status(archive))) fs::remove(archive);
}

std::vector<ManagedRecordingFile> RecordingFileStore::unreferencedRecordings(
    const std::set<std::string>& referencedPaths) const {
    std::error_code error;
    if (!fs::is_directory(fs::status(directory_, error))) return {};
    std::set<std::string> referenced;
    for (const auto& path : referencedPaths) {
        const fs::path standardized = standardizedPath(path);
        if (isInside(standardized)) referenced.insert(standardized.string());
    }

    std::vector<ManagedRecordingFile> result;
    for (const auto& entry : fs::directory_iterator(directory_)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.front() == '.') continue;
        if (base::text::asciiLowercased(entry.path().extension().string()) != ".wav") continue;
        // The entry itself, not what a link points at: a link (dangling or
        // not) is no recording, and reading its target must not fail the list.
        const bool regular = fs::is_regular_file(entry.symlink_status());
        const fs::path url = standardizedPath(entry.path());
        if (!regular || referenced.count(url.string())) continue;
        const auto written = fs::last_write_time(entry.path());
        ManagedRecordingFile file;
        file.id = base::UUID::fromString(entry.path().stem().string());
        file.url = url;
        // The file clock can have another epoch and tick than the system clock, so the time is
        // converted first and then cast to the system clock's tick.
        file.modifiedAt =
            std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(written));
        result.push_back(std::move(file));
    }
    // The directory iterator promises no order; the path as second key makes the result repeatable
    // for files with equal dates.
    std::sort(result.begin(), result.end(), [](const ManagedRecordingFile& a, const ManagedRecordingFile& b) {
        if (a.modifiedAt != b.modifiedAt) return a.modifiedAt < b.modifiedAt;
        return a.url.string() < b.url.string();
    });
    return result;
}

}  // namespace vantoril::capture
