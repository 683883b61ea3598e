#include "ossavin/tts/shared/model_folder_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include "base/fs/file_error.h"
#include "base/fs/files.h"

namespace ossavin {

namespace fs = std::filesystem;

namespace {

// An open descriptor, closed with its owner; -1 when opening failed.
class HeldDescriptor {
public:
    explicit HeldDescriptor(int fd) : fd_(fd), error_(fd < 0 ? errno : 0) {}
    ~HeldDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    HeldDescriptor(HeldDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)), error_(other.error_) {}
    HeldDescriptor(const HeldDescriptor&) = delete;
    HeldDescriptor& operator=(const HeldDescriptor&) = delete;
    HeldDescriptor& operator=(HeldDescriptor&&) = delete;

    bool isOpen() const noexcept { return fd_ >= 0; }
    int get() const noexcept { return fd_; }
    // The errno of the failed open.
    int error() const noexcept { return error_; }

    // The real path of what was opened: its link in /proc/self/fd names the
    // object the descriptor holds, wherever the path that opened it led.
    std::optional<fs::path> realPath() const {
        std::error_code ec;
        fs::path path = fs::read_symlink("/proc/self/fd/" + std::to_string(fd_), ec);
        if (ec || !path.is_absolute()) return std::nullopt;
        return path;
    }
    bool isDirectory() const {
        struct stat info {};
        return ::fstat(fd_, &info) == 0 && S_ISDIR(info.st_mode);
    }

private:
    int fd_;
    int error_;
};

// `relative` beneath the open folder; "" opens the folder itself again.
HeldDescriptor openBeneath(const HeldDescriptor& folder, const fs::path& relative, int flags) {
    return HeldDescriptor(::openat(folder.get(), relative.empty() ? "." : relative.c_str(), flags | O_CLOEXEC));
}

// The folder's real path; none when it cannot be opened.
struct OpenFolder {
    HeldDescriptor descriptor;
    fs::path realPath;
};
std::optional<OpenFolder> openFolder(const fs::path& folder) {
    OpenFolder open{HeldDescriptor(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)), {}};
    if (!open.descriptor.isOpen()) return std::nullopt;
    auto real = open.descriptor.realPath();
    if (!real) return std::nullopt;
    open.realPath = std::move(*real);
    return open;
}

// The real path of what `opened` holds, once it lies inside the folder
// (the folder itself included); FileError (ELOOP) naming `path` otherwise.
fs::path checkedInside(const OpenFolder& folder, const HeldDescriptor& opened, const fs::path& path) {
    const auto real = opened.realPath();
    // Inside means the folder's components start the opened path's.
    const bool inside =
        real &&
        std::distance(real->begin(), real->end()) >= std::distance(folder.realPath.begin(), folder.realPath.end()) &&
        std::equal(folder.realPath.begin(), folder.realPath.end(), real->begin());
    if (!inside) throw base::fs::FileError::reading(path, ELOOP);
    return *real;
}

// The real path of the folder `relative` lies in, checked, with its own
// name after it; the path as it is when that folder cannot be opened.
fs::path checkedParent(const OpenFolder& folder, const fs::path& relative, const fs::path& path) {
    const HeldDescriptor parent = openBeneath(folder.descriptor, relative.parent_path(), O_PATH | O_DIRECTORY);
    if (!parent.isOpen()) return path;
    return checkedInside(folder, parent, path) / relative.filename();
}

}  // namespace

fs::path insideModelFolder(const fs::path& folder, const fs::path& relative) {
    const fs::path path = folder / relative;
    const auto open = openFolder(folder);
    if (!open) return path;
    // Opened with its links followed: a link inside the folder is fine,
    // wherever it leads within it.
    const HeldDescriptor target = openBeneath(open->descriptor, relative, O_PATH);
    if (!target.isOpen()) return checkedParent(*open, relative, path);
    fs::path real = checkedInside(*open, target, path);
    return target.isDirectory() ? real : checkedParent(*open, relative, path);
}

std::optional<std::string> readModelFolderFile(const fs::path& folder, const fs::path& relative, std::uintmax_t limit) {
    const fs::path path = folder / relative;
    const auto open = openFolder(folder);
    if (!open) return base::fs::readRegularFile(path, limit);  // missing, or the error opening it gives
    const HeldDescriptor file = openBeneath(open->descriptor, relative, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!file.isOpen()) {
        if (file.error() != ENOENT) throw base::fs::FileError::reading(path, file.error());
        // Not there: absent, unless its folder lies outside.
        checkedParent(*open, relative, path);
        return std::nullopt;
    }
    checkedInside(*open, file, path);
    return base::fs::readRegularFile(file.get(), path, limit);
}

}  // namespace ossavin
