#pragma once
// A small file system of its own (tmpfs) mounted over a folder, so a test
// can fill its disk or make it read-only for real: a write then fails with
// ENOSPC or EROFS from the kernel, as on a user's full or read-only disk.
//
// The mount lives in a private mount namespace of the calling thread (and
// of the threads it starts afterwards), so nothing outside the test sees it
// and nothing is left mounted when the test process ends. It needs the
// right to mount (root, or a user namespace); a test skips without it:
//
//   test_support::SmallFileSystem disk(folder);
//   if (!disk.mounted()) GTEST_SKIP() << disk.whyNot();
//   disk.fill();

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace test_support {

class SmallFileSystem {
public:
    // Mounts an empty tmpfs of `bytes` over `folder`, which must exist.
    explicit SmallFileSystem(std::filesystem::path folder, std::size_t bytes = 256 * 1024)
        : folder_(std::move(folder)) {
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
        if (::unshare(CLONE_NEWNS) != 0)
            fail("no private mount namespace");
        else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            fail("mounts not private");
        else if (::mount("tmpfs", folder_.c_str(), "tmpfs", 0, options.c_str()) != 0)
            fail("no tmpfs");
        else
            mounted_ = true;
    }
    ~SmallFileSystem() {
        if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    bool mounted() const noexcept { return mounted_; }
    const std::string& whyNot() const noexcept { return whyNot_; }

    // Writes a file until the disk is full; true when a write ended with
    // ENOSPC.
    bool fill() {
        const auto path = folder_ / ".filler";
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return false;
        const std::vector<char> block(4096, 'x');
        int error = 0;
        while (true) {
            if (::write(fd, block.data(), block.size()) < 0) {
                error = errno;
                break;
            }
        }
        ::close(fd);
        return error == ENOSPC;
    }
    // Frees what fill() took: the disk has room again.
    void empty() { ::unlink((folder_ / ".filler").c_str()); }

    // Remounts the file system read-only, or writable again.
    bool setReadOnly(bool readOnly) {
        const unsigned long flags = MS_REMOUNT | (readOnly ? MS_RDONLY : 0);
        return ::mount(nullptr, folder_.c_str(), nullptr, flags, nullptr) == 0;
    }

private:
    void fail(const char* what) { whyNot_ = std::string(what) + ": " + std::strerror(errno); }

    std::filesystem::path folder_;
    bool mounted_ = false;
    std::string whyNot_;
};

}  // namespace test_support
