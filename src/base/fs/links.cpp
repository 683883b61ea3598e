#include "base/fs/links.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "base/fs/file_error.h"
#include "base/fs/files.h"

namespace base::fs {

namespace stdfs = std::filesystem;

stdfs::path followLinks(const stdfs::path& path, int maximumHops) {
    stdfs::path target = path;
    for (int hop = 0;; ++hop) {
        std::error_code error;
        const stdfs::file_status status = stdfs::symlink_status(target, error);
        if (error || !stdfs::is_symlink(status)) return target;
        if (hop == maximumHops) throw FileError::reading(path, ELOOP);
        const stdfs::path link = stdfs::read_symlink(target, error);
        if (error) throw FileError::reading(path, error.value());
        target = link.is_absolute() ? link : target.parent_path() / link;
    }
}

namespace {

// The last `levels` folders of `folder`, innermost first.
std::vector<stdfs::path> ownChain(const stdfs::path& folder, int levels) {
    stdfs::path current = folder.lexically_normal();
    if (!current.has_filename()) current = current.parent_path();
    std::vector<stdfs::path> chain;
    for (int level = 0; level < levels && current.has_relative_path(); ++level) {
        chain.push_back(current);
        current = current.parent_path();
    }
    return chain;
}

bool isRealFolder(const stdfs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

bool isOwnFolder(const stdfs::path& folder, int levels) {
    for (const stdfs::path& part : ownChain(folder, levels))
        if (!isRealFolder(part)) return false;
    return true;
}

bool makeOwnFolder(const stdfs::path& folder, int levels, unsigned mode) {
    const std::vector<stdfs::path> chain = ownChain(folder, levels);
    if (chain.empty()) return false;
    try {
        const stdfs::path above = chain.back().parent_path();
        if (!above.empty()) createDirectories(above);
    } catch (const std::exception&) {
        return false;
    }
    for (auto part = chain.rbegin(); part != chain.rend(); ++part) {
        if (::mkdir(part->c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return false;
        if (!isRealFolder(*part)) return false;
    }
    return true;
}

}  // namespace base::fs
