/*
 * Writes files by atomic replacement, reads them whole or in part, and creates folders, reporting
 * most failures as FileError. A write fills a temporary file in the target's own folder and then
 * renames it over the target, so a reader finds either the old content or the new. The readers
 * differ in strictness: readFile takes whatever opens except a folder, readRegularFile insists on
 * a regular file within a limit, and readFilePrefix returns what it can get without throwing a
 * FileError.
 */
#include "base/fs/files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>

namespace base::fs {

namespace {

// The perms values match the POSIX mode bits; the mask drops anything beyond the permission,
// set-id and sticky bits.
mode_t modeOf(std::filesystem::perms perms) { return static_cast<mode_t>(perms) & 07777; }

// Leaves errno as the last attempt set it, so callers can read it straight after a failure.
int retryOnInterrupt(const auto& call) {
    int result;
    do {
        result = call();
    } while (result < 0 && errno == EINTR);
    return result;
}

std::string randomSuffix() {
    unsigned char bytes[6];
    // GRND_NONBLOCK makes the call fail instead of waiting when the system has no random data
    // ready yet, and the fallback takes over.
    if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
        // Only uniqueness matters here; O_EXCL guards against collisions.
        auto seed = static_cast<unsigned long long>(::getpid()) ^ reinterpret_cast<std::uintptr_t>(bytes);
        for (auto& b : bytes) b = static_cast<unsigned char>(seed >>= 3);
    }
    // Six bytes at two hex digits each make 12 characters, plus the terminating null.
    char text[13];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x%02x%02x", bytes[0], bytes[1], bytes[2], bytes[3], bytes[4],
                  bytes[5]);
    return text;
}

// Owns the temporary file until it is renamed into place.
class TemporaryFile {
public:
    TemporaryFile(const std::filesystem::path& target, std::optional<std::filesystem::perms> permissions)
        : target_(target) {
        std::filesystem::path folder = target.parent_path();
        if (folder.empty()) folder = ".";
        // Keep the name well below NAME_MAX whatever the target's length.
        std::string stem = target.filename().string().substr(0, 200);
        for (int attempt = 0; attempt < 100; ++attempt) {
            path_ = folder / ("." + stem + ".tmp-" + randomSuffix());
            fd_ = retryOnInterrupt([&] {
                // When permissions are given, the file starts out open to its owner alone and gets
                // its real mode from fchmod, which the umask does not reduce. Otherwise the umask
                // trims 0666 as for any new file. O_EXCL makes open fail rather than reuse a file
                // already there.
                return ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, permissions ? 0600 : 0666);
            });
            if (fd_ >= 0) break;
            // Only a name collision is worth another try with a new suffix; any other error would
            // come back each time.
            if (errno != EEXIST) throw FileError::writing(target_, errno);
        }
        if (fd_ < 0) throw FileError::writing(target_, EEXIST);
        if (permissions && ::fchmod(fd_, modeOf(*permissions)) != 0) fail(errno);
    }

    ~TemporaryFile() {
        if (fd_ >= 0) ::close(fd_);
        // Unless commit got as far as the rename, the temporary file is removed here, so a failed
        // write leaves the target as it was.
        if (!committed_) ::unlink(path_.c_str());
    }

    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    void write(std::span<const std::uint8_t> data) {
        std::size_t written = 0;
        while (written < data.size()) {
            // write may take less than it was given: if 4096 of 10000 bytes go through, the next
            // round continues at offset 4096.
            ssize_t n = ::write(fd_, data.data() + written, data.size() - written);
            if (n < 0) {
                if (errno == EINTR) continue;
                fail(errno);
            }
            written += static_cast<std::size_t>(n);
        }
    }

    void commit(bool durable) {
        // The data must reach the disk before the rename; otherwise a crash could leave the
        // target's name on a file with missing content.
        if (durable && retryOnInterrupt([&] { return ::fsync(fd_); }) != 0) fail(errno);
        int fd = fd_;
        // Cleared before close so that the destructor cannot close the descriptor a second time if
        // fail throws; by then the number might belong to another file.
        fd_ = -1;
        if (::close(fd) != 0 && errno != EINTR) fail(errno);
        // Works as one step because both paths lie in the same folder and thus normally on the
        // same file system.
        if (::rename(path_.c_str(), target_.c_str()) != 0) fail(errno);
        committed_ = true;
        if (durable) syncFolder();
    }

private:
    [[noreturn]] void fail(int error) { throw FileError::writing(target_, error); }

    // Makes the rename itself durable; a failure here loses nothing that
    // the caller could act on, so it is ignored.
    void syncFolder() {
        std::filesystem::path folder = target_.parent_path();
        if (folder.empty()) folder = ".";
        int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            ::fsync(fd);
            ::close(fd);
        }
    }

    std::filesystem::path target_;
    std::filesystem::path path_;
    int fd_ = -1;
    bool committed_ = false;
};

}  // namespace

void writeAtomically(const std::filesystem::path& path, std::span<const std::uint8_t> data,
                     const AtomicWriteOptions& options) {
    TemporaryFile file(path, options.permissions);
    file.write(data);
    file.commit(options.durable);
}

void writeAtomically(const std::filesystem::path& path, std::string_view text, const AtomicWriteOptions& options) {
    writeAtomically(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), options);
}

namespace {

// The size from fstat serves only to reserve memory; the loop reads until the end, so files that
// report size 0 or grow meanwhile are read too.
template <class Container>
Container readWhole(const std::filesystem::path& path) {
    int fd = retryOnInterrupt([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
    if (fd < 0) throw FileError::reading(path, errno);
    Container out;
    struct stat info {};
    // A folder can be opened for reading, so it has to be recognised here.
    if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        ::close(fd);
        throw FileError::reading(path, EISDIR);
    }
    if (info.st_size > 0) out.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, because close may overwrite errno.
            int error = errno;
            ::close(fd);
            throw FileError::reading(path, error);
        }
        if (n == 0) break;
        out.insert(out.end(), buffer, buffer + n);
    }
    ::close(fd);
    return out;
}

}  // namespace

std::vector<std::uint8_t> readFile(const std::filesystem::path& path) {
    return readWhole<std::vector<std::uint8_t>>(path);
}

std::string readTextFile(const std::filesystem::path& path) { return readWhole<std::string>(path); }

FileTooLargeError::FileTooLargeError(const std::filesystem::path& path, std::uintmax_t limit)
    : FileError(Kind::fileReadUnknown, path, EFBIG), limit_(limit) {}

std::optional<std::string> readRegularFile(const std::filesystem::path& path, std::uintmax_t limit) {
    // O_NONBLOCK keeps the open from waiting for a writer when a named pipe stands at the path;
    // the overload below then rejects it as no regular file. O_NOFOLLOW makes a link at the last
    // component an error.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        throw FileError::reading(path, errno);
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    return readRegularFile(fd, path, limit);
}

// Reads from the descriptor's current position and leaves closing it to the caller.
std::string readRegularFile(int fd, const std::filesystem::path& path, std::uintmax_t limit) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) throw FileError::reading(path, errno);
    if (!S_ISREG(info.st_mode)) throw FileError::reading(path, EINVAL);
    const auto size = static_cast<std::uintmax_t>(info.st_size);
    if (size > limit) throw FileTooLargeError(path, limit);
    // One byte past what fstat said tells a file that grew while being read.
    std::string text(static_cast<std::size_t>(size) + 1, '\0');
    std::size_t done = 0;
    while (true) {
        // With size 100 and limit 1000 the buffer starts at 101 bytes. If the file grew and fills
        // it, the new size is min(1001, 101 * 2 + 4096) = 1001. Filling that too proves the file
        // is over the limit, so memory use stops at one byte beyond it.
        if (done == text.size()) {
            if (done > limit) throw FileTooLargeError(path, limit);
            text.resize(std::min<std::uintmax_t>(limit + 1, text.size() * 2 + 4096));
        }
        const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw FileError::reading(path, errno);
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    if (done > limit) throw FileTooLargeError(path, limit);
    text.resize(done);
    return text;
}

std::optional<std::string> readFilePrefix(const std::filesystem::path& path, std::size_t limit) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives nullopt, while an empty one gives an empty string.
    if (!in) return std::nullopt;
    // /proc and /sys files report no size, and are mostly a few KiB: the
    // buffer grows with what arrives instead of taking the whole limit up
    // front (a megabyte of fresh pages, each a fault, for a 2 KiB file).
    std::string text;
    std::size_t chunk = 4096;
    while (text.size() < limit) {
        const std::size_t start = text.size();
        // Reads go 4096, 8192, 16384 and so on, the last one cut to what the limit leaves.
        const std::size_t wanted = std::min(chunk, limit - start);
        text.resize(start + wanted);
        in.read(text.data() + start, static_cast<std::streamsize>(wanted));
        const auto got = static_cast<std::size_t>(in.gcount());
        text.resize(start + got);
        // istream::read stops short only at the end of the file or on an error; either way the
        // text so far is the result.
        if (got < wanted) break;
        chunk *= 2;
    }
    return text;
}

// Creates missing parents first by calling itself: for "a/b/c" with only "a" present, it makes
// "a/b" and then "a/b/c". Folders that already exist keep their permissions, and since stat
// follows links, a link to a folder counts as one.
void createDirectories(const std::filesystem::path& path, std::optional<std::filesystem::perms> permissions) {
    if (path.empty()) return;
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) return;
        throw FileError::writing(path, EEXIST);
    }
    if (errno != ENOENT) throw FileError::writing(path, errno);

    std::filesystem::path parent = path.parent_path();
    // The root is its own parent, so the comparison stops the recursion there.
    if (!parent.empty() && parent != path) createDirectories(parent, permissions);

    if (::mkdir(path.c_str(), permissions ? 0700 : 0777) != 0) {
        // Kept because the stat below may change errno. The same check lets "a/b/" succeed: its
        // parent "a/b" has just been made, so mkdir reports EEXIST for a folder.
        int error = errno;
        // Someone else made it meanwhile: fine when it is a folder.
        if (error == EEXIST && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return;
        throw FileError::writing(path, error);
    }
    // mkdir's mode is cut by the umask, so the exact permissions are set afterwards; until then
    // the folder is open to its owner at most.
    if (permissions && ::chmod(path.c_str(), modeOf(*permissions)) != 0) throw FileError::writing(path, errno);
}

}  // namespace base::fs
