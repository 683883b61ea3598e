/*
 * Reads a file into memory up to a given size and builds the errors for inputs over a limit. The
 * size is judged by the bytes actually read, not by what the file system reports, so it also holds
 * for pipes and devices.
 */
#include "ossavin/custom_vocabulary/input_limits.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "base/fs/file_error.h"

namespace ossavin {

// The numeric error code is the Kind's position in the enum, so reordering the enum changes the
// codes.
BoostingInputError::BoostingInputError(Kind kind, const char* label, const std::string& message)
    : base::Error("Ossavin.BoostingInputError", label, static_cast<int>(kind), message), kind_(kind) {}

BoostingInputError BoostingInputError::fileTooLarge(const std::string& what, const std::filesystem::path& path,
                                                    std::uintmax_t limit) {
    return BoostingInputError(
        Kind::fileTooLarge, "fileTooLarge",
        what + " at " + path.string() + " is larger than the limit of " + std::to_string(limit) + " bytes");
}

BoostingInputError BoostingInputError::tooManyEntries(const std::string& what, std::size_t limit) {
    return BoostingInputError(Kind::tooManyEntries, "tooManyEntries",
                              what + " holds more than the limit of " + std::to_string(limit) + " entries");
}

std::vector<std::uint8_t> readBoundedFile(const std::filesystem::path& path, std::uintmax_t maxBytes,
                                          const std::string& what) {
    // Reads at most maxBytes + 1 bytes, so a device or a pipe that never
    // ends cannot hold the reader.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw base::fs::FileError::reading(path, errno);
    std::vector<std::uint8_t> bytes;
    std::uint8_t buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            // A signal interrupted the read before any data arrived; nothing is lost by trying
            // again.
            if (errno == EINTR) continue;
            // Saved first because close may overwrite errno.
            const int error = errno;
            ::close(fd);
            throw base::fs::FileError::reading(path, error);
        }
        // Zero means end of file, so an empty file returns an empty vector.
        if (n == 0) break;
        bytes.insert(bytes.end(), buffer, buffer + n);
        // Checked after each chunk, so at most one 64 KiB buffer beyond the limit is held. A file
        // of exactly maxBytes is accepted.
        if (bytes.size() > maxBytes) {
            ::close(fd);
            throw BoostingInputError::fileTooLarge(what, path, maxBytes);
        }
    }
    ::close(fd);
    return bytes;
}

}  // namespace ossavin
