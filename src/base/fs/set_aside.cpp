#include "base/fs/set_aside.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "base/fs/file_error.h"

namespace base::fs {

namespace stdfs = std::filesystem;

std::optional<stdfs::path> setAside(const stdfs::path& file, std::string_view tag) {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    char stamp[32] = "00000000T000000Z";
    if (::gmtime_r(&now, &utc)) std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    const std::string stem = file.stem().string() + "." + std::string(tag) + "-" + stamp;
    const std::string extension = file.extension().string();
    for (int attempt = 0; attempt < 100; ++attempt) {
        stdfs::path aside =
            file.parent_path() / (attempt == 0 ? stem + extension : stem + "-" + std::to_string(attempt) + extension);
        // RENAME_NOREPLACE never replaces a file of the same name, so a second
        // bad file in one second gets its own name.
        if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
        if (errno == ENOENT) return std::nullopt;  // gone meanwhile: nothing to keep
        if (errno == EEXIST) continue;
        if (errno != EINVAL && errno != ENOSYS) throw FileError::writing(file, errno);
        // A file system without RENAME_NOREPLACE: link() never replaces a
        // name either; a plain rename to a free name is the last resort.
        if (::link(file.c_str(), aside.c_str()) == 0) {
            if (::unlink(file.c_str()) != 0) throw FileError::writing(file, errno);
            return aside;
        }
        if (errno == ENOENT) return std::nullopt;
        if (errno == EEXIST) continue;
        std::error_code error;
        if (stdfs::exists(stdfs::symlink_status(aside, error))) continue;
        if (::rename(file.c_str(), aside.c_str()) != 0) {
            if (errno == ENOENT) return std::nullopt;
            throw FileError::writing(file, errno);
        }
        return aside;
    }
    throw FileError::writing(file, EEXIST);
}

}  // namespace base::fs
