#include "support/vantoril_desktop/file_open_gate.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

namespace vantoril::e2e {

FileOpenGate::FileOpenGate(const std::vector<std::filesystem::path>& files) {
    for (const auto& file : files) {
        const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            const std::string reason = std::strerror(errno);
            letGo();
            throw std::runtime_error("cannot open " + file.string() + " to hold it: " + reason);
        }
        leases_.push_back(fd);
        if (::fcntl(fd, F_SETLEASE, F_WRLCK) != 0) {
            const std::string reason = std::strerror(errno);
            letGo();
            throw std::runtime_error("cannot lease " + file.string() + ": " + reason);
        }
        // Taking the lease made this process the one told of a break, by
        // SIGIO, whose default action ends it; with no owner no one is told,
        // and the opener still waits.
        ::fcntl(fd, F_SETOWN, 0);
    }
}

FileOpenGate::~FileOpenGate() { letGo(); }

bool FileOpenGate::reached() const {
    // A lease being broken, or broken, reads as none.
    for (const int fd : leases_)
        if (::fcntl(fd, F_GETLEASE) != F_WRLCK) return true;
    return false;
}

void FileOpenGate::letGo() {
    for (const int fd : leases_) {
        ::fcntl(fd, F_SETLEASE, F_UNLCK);
        ::close(fd);
    }
    leases_.clear();
}

std::chrono::seconds FileOpenGate::breakTime() {
    std::ifstream setting("/proc/sys/fs/lease-break-time");
    long seconds = 45;
    setting >> seconds;
    return std::chrono::seconds(seconds);
}

}  // namespace vantoril::e2e
