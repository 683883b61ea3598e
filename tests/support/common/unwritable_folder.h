#pragma once
// Makes a folder refuse new files while the object lives, also to a process
// running as root, which permission bits alone do not stop: the folder gets
// mode 0555 and, when a file can still be made in it, the file system's
// immutable flag. refuses() tells whether either holds; a test skips when
// neither does (a container without the right to set the flag, a file system
// without it). The folder is writable again when the object goes away.
//
//   test_support::UnwritableFolder locked(folder);
//   if (!locked.refuses()) GTEST_SKIP() << locked.whyNot();

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace test_support {

class UnwritableFolder {
public:
    explicit UnwritableFolder(std::filesystem::path folder) : folder_(std::move(folder)) { lock(); }
    ~UnwritableFolder() { unlock(); }
    UnwritableFolder(const UnwritableFolder&) = delete;
    UnwritableFolder& operator=(const UnwritableFolder&) = delete;

    bool refuses() const noexcept { return refuses_; }
    const std::string& whyNot() const noexcept { return whyNot_; }

    // Writable again before the object goes away (as a user who fixes it).
    void unlock() {
        if (immutable_) setImmutable(false);
        immutable_ = false;
        ::chmod(folder_.c_str(), 0755);
        refuses_ = false;
    }

private:
    void lock() {
        ::chmod(folder_.c_str(), 0555);
        if (refusesAFile()) return;
        const int flagError = setImmutable(true);
        immutable_ = flagError == 0;
        if (refusesAFile()) return;
        whyNot_ =
            "no way to make a folder refuse writing here: mode 0555 does not stop this user, and the "
            "immutable flag " +
            std::string(flagError == 0 ? "did not either" : "cannot be set: " + std::string(std::strerror(flagError)));
    }

    bool refusesAFile() {
        const auto probe = folder_ / ".write-probe";
        const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) return refuses_ = true;
        ::close(fd);
        ::unlink(probe.c_str());
        return refuses_ = false;
    }

    // 0 or the errno of the failure.
    int setImmutable(bool on) {
        const int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return errno;
        int flags = 0;
        int error = 0;
        if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
            error = errno;
        } else {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) error = errno;
        }
        ::close(fd);
        return error;
    }

    std::filesystem::path folder_;
    bool immutable_ = false;
    bool refuses_ = false;
    std::string whyNot_;
};

}  // namespace test_support
