/*
 * Turns capture requests and responses into JSON and back, and derives from a request's UUID the
 * names of its files in one shared folder. The path functions only join text and touch no disk, so
 * a name can be asked for before its file exists. Listing prepares the folder, filters its entries
 * by name and sorts them by modification time; a path from that list is what claimedURL expects.
 * Nothing is kept between calls: the files themselves are the only state.
 */
#include "capture/bridge/app_capture_bridge_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <system_error>

#include "base/fs/files.h"
#include "base/fs/xdg.h"

namespace vantoril::capture {

namespace fs = std::filesystem;

// Only presence and type are settled here. A decoded request can still hold a relative path or a
// duration of -1, which AppCaptureRequestRules turns down.
AppCaptureRequest AppCaptureRequest::decode(const base::json::ObjectReader& r) {
    AppCaptureRequest request;
    request.id = r.required<base::UUID>("id");
    request.outputPath = r.required<std::string>("outputPath");
    request.source = r.required<AudioCaptureSource>("source");
    request.duration = r.required<double>("duration");
    request.inputDeviceUID = r.optional<std::string>("inputDeviceUID");
    return request;
}

void AppCaptureRequest::encode(base::json::ObjectWriter& w) const {
    w.encode("id", id);
    w.encode("outputPath", outputPath);
    w.encode("source", source);
    w.encode("duration", duration);
    w.encode("inputDeviceUID", inputDeviceUID);
}

// The values fill the struct by position, so their order must follow the order of its fields.
AppCaptureResponse AppCaptureResponse::decode(const base::json::ObjectReader& r) {
    return {r.required<base::UUID>("requestID"), r.required<bool>("succeeded"),
            r.optional<std::string>("errorMessage")};
}

void AppCaptureResponse::encode(base::json::ObjectWriter& w) const {
    w.encode("requestID", requestID);
    w.encode("succeeded", succeeded);
    w.encode("errorMessage", errorMessage);
}

namespace AppCaptureBridgeFiles {

fs::path directory() { return base::fs::dataHome() / "Vantoril" / "CLIRequests"; }

void prepareDirectory(const fs::path& folder) {
    base::fs::createDirectories(folder, fs::perms::owner_all);
    // The mode is set through a descriptor of the folder itself: a link in
    // its place is refused (ELOOP), never followed to change what it points
    // at.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw base::fs::FileError::writing(folder, errno);
    const int rc = ::fchmod(fd, 0700);
    // Saved at once, because close may overwrite errno before the error is thrown.
    const int error = errno;
    ::close(fd);
    if (rc != 0) throw base::fs::FileError::writing(folder, error);
}

fs::path requestURL(const base::UUID& id, const fs::path& folder) {
    return folder / (id.uuidString() + kRequestSuffix);
}

fs::path responseURL(const base::UUID& id, const fs::path& folder) {
    return folder / (id.uuidString() + kResponseSuffix);
}

fs::path cancelURL(const base::UUID& id, const fs::path& folder) { return folder / (id.uuidString() + kCancelSuffix); }

fs::path startedURL(const base::UUID& id, const fs::path& folder) {
    return folder / (id.uuidString() + kStartedSuffix);
}

fs::path claimedURL(const fs::path& requestURL) {
    fs::path claimed = requestURL;
    // "<UUID>.request.json" becomes "<UUID>.request.claimed". That name no longer ends in
    // kRequestSuffix, so a renamed request drops out of later listings.
    claimed.replace_extension("claimed");
    return claimed;
}

std::vector<fs::path> pendingRequestURLs(const fs::path& folder) {
    prepareDirectory(folder);
    // Each time is read once, before sorting, so a file written to meanwhile cannot make the
    // comparison inconsistent.
    struct Entry {
        fs::file_time_type modified;
        fs::path path;
    };
    std::vector<Entry> entries;
    const std::string suffix = kRequestSuffix;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.front() == '.') continue;
        // The length test must come first: the suffix has 13 characters, so for a shorter name the
        // subtraction would wrap around and compare would throw.
        if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        std::error_code ec;
        auto modified = fs::last_write_time(entry.path(), ec);
        // A file removed since the iterator saw it also ends here. It stays in the list, so a
        // returned path may no longer exist.
        if (ec) modified = fs::file_time_type::min();
        entries.push_back({modified, entry.path()});
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.modified < b.modified; });
    std::vector<fs::path> result;
    for (auto& e : entries) result.push_back(std::move(e.path));
    return result;
}

}  // namespace AppCaptureBridgeFiles

}  // namespace vantoril::capture
