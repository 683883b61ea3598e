/*
 * Gathers facts from /proc, /sys, sysconf and uname, asks git for a commit, and hashes a source
 * tree or a single file. No function keeps state between calls; hardware() reads the parts and
 * leaves the wording to hardwareLine(). The product, processor and distribution names pass through
 * trimmedLine(), so a blank value counts as absent. gitRevision() reads a child process through a
 * pipe under a deadline, while sourceFingerprint() first collects and sorts the paths and only
 * then reads the files.
 */
#include "cli/support/system_facts.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <vector>

#include "base/fs/files.h"
#include "base/text/character_set.h"
#include "base/text/utf8.h"
#include "platform/crypto/sha256.h"

extern char** environ;

namespace fs = std::filesystem;

namespace vantoril::cli::SystemFacts {

namespace {

// Absent input and input that is blank after trimming both give nullopt, so a caller needs just
// one fallback.
std::optional<std::string> trimmedLine(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string value = base::text::trimmed(base::text::repairUtf8(*text));
    if (value.empty()) return std::nullopt;
    return value;
}

// The value of "key: value" in /proc/cpuinfo's first block.
std::optional<std::string> cpuBrand() {
    const auto info = base::fs::readFilePrefix("/proc/cpuinfo", 1 << 20);
    if (!info) return std::nullopt;
    std::size_t start = 0;
    while (start < info->size()) {
        std::size_t end = info->find('\n', start);
        if (end == std::string::npos) end = info->size();
        const std::string line = info->substr(start, end - start);
        // Step past the line feed before the checks, so that continue moves on to the next line.
        // After a last line without one, start is size() + 1 and the loop ends.
        start = end + 1;
        if (!line.starts_with("model name")) continue;
        const auto colon = line.find(':');
        // "model name : Foo 9" gives "Foo 9". The first such line with a colon decides, even when
        // its value is blank.
        if (colon != std::string::npos) return trimmedLine(line.substr(colon + 1));
    }
    return std::nullopt;
}

}  // namespace

std::string hardwareLine(const std::optional<std::string>& model, const std::optional<std::string>& chip,
                         double memoryBytes) {
    char memory[64];
    // The divisor is 2^30: 17179869184 bytes print as "16", and 16500000000 bytes (15.37) as "15".
    std::snprintf(memory, sizeof memory, "%.0f", memoryBytes / 1073741824.0);
    return model.value_or("unknown-model") + "; " + chip.value_or("unknown-chip") + "; " + memory + " GB";
}

std::string hardware() {
    const auto model = trimmedLine(base::fs::readFilePrefix("/sys/devices/virtual/dmi/id/product_name", 4096));
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    // sysconf returns -1 for a value it cannot tell; memory is then 0 and the line ends in "0 GB".
    const double memory = pages > 0 && pageSize > 0 ? static_cast<double>(pages) * static_cast<double>(pageSize) : 0;
    return hardwareLine(model, cpuBrand(), memory);
}

std::string operatingSystem() {
    // Stays in place when the release file is missing, has no PRETTY_NAME line or gives a blank
    // one.
    std::string name = "Linux";
    if (const auto release = base::fs::readFilePrefix("/etc/os-release", 64 * 1024)) {
        std::size_t start = 0;
        while (start < release->size()) {
            std::size_t end = release->find('\n', start);
            if (end == std::string::npos) end = release->size();
            std::string line = release->substr(start, end - start);
            start = end + 1;
            if (!line.starts_with("PRETTY_NAME=")) continue;
            line = line.substr(12);
            // Only a matching pair of quotes is removed. The size check keeps a lone quote from
            // being taken as both ends.
            if (line.size() >= 2 && (line.front() == '"' || line.front() == '\'') && line.back() == line.front())
                line = line.substr(1, line.size() - 2);
            if (auto value = trimmedLine(line)) name = *value;
            break;
        }
    }
    struct utsname uts {};
    if (::uname(&uts) == 0) name += std::string(" (kernel ") + uts.release + ")";
    return name;
}

std::string gitRevision(const fs::path& directory) {
    constexpr std::size_t kMaximumOutput = 64 * 1024;
    constexpr auto kTimeLimit = std::chrono::seconds(30);
    int pipeFds[2];
    // Close-on-exec keeps both pipe descriptors out of git; the dup2 action below gives it a copy
    // of the write end as standard output, and that copy survives the exec.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return "uncommitted";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const std::string path = directory.string();
    // The folder is one argument of its own, so spaces or quotes in it need no escaping. The
    // vector points into path, which must live until the spawn call returns.
    std::vector<char*> argv = {const_cast<char*>("git"),        const_cast<char*>("-C"),
                               const_cast<char*>(path.c_str()), const_cast<char*>("rev-parse"),
                               const_cast<char*>("HEAD"),       nullptr};
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, "/usr/bin/git", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    // Our write end is closed by now. If it stayed open, read() would never report the end of the
    // output.
    if (spawned != 0) {
        ::close(pipeFds[0]);
        return "uncommitted";
    }
    // Read while git runs, so a large output never blocks it; stop at the limits.
    std::string output;
    // One deadline covers the whole reading, not each poll, so output that trickles in cannot
    // extend it. The steady clock ignores changes of the system time.
    const auto deadline = std::chrono::steady_clock::now() + kTimeLimit;
    bool gaveUp = false;
    while (true) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            gaveUp = true;
            break;
        }
        struct pollfd p {
            pipeFds[0], POLLIN, 0
        };
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        // After a timeout the head of the loop finds no time left and gives up.
        if (ready <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        output.append(buffer, static_cast<std::size_t>(n));
        if (output.size() > kMaximumOutput) {
            gaveUp = true;
            break;
        }
    }
    ::close(pipeFds[0]);
    // Kill before waiting, or waitpid would last as long as git keeps running. The wait is needed
    // in either case to reap the child.
    if (gaveUp) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (gaveUp || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return "uncommitted";
    return base::text::trimmed(base::text::repairUtf8(output));
}

std::string sourceFingerprint(const fs::path& directory) {
    // What the built tool is made of (the build rules and every source
    // folder) and what the benchmark reads beside it.
    static const char* const kEntries[] = {"CMakeLists.txt",          "cmake",
                                           "scripts/install-deps.sh", "src",
                                           "Benchmarks/Manifests",    "Benchmarks/fixtures.sha256"};
    std::vector<fs::path> files;
    std::uintmax_t bytes = 0;
    // Adds a regular file within the limits; false once they are passed.
    const auto add = [&](const fs::path& file, const fs::file_status& status) {
        if (!fs::is_regular_file(status)) return true;
        std::error_code ec;
        const auto size = fs::file_size(file, ec);
        // A file whose size cannot be read counts as 0 bytes but still takes up one place of the
        // file limit.
        bytes += ec ? 0 : size;
        files.push_back(file);
        return files.size() <= kMaximumFingerprintFiles && bytes <= kMaximumFingerprintBytes;
    };
    for (const char* entry : kEntries) {
        const fs::path item = directory / entry;
        std::error_code ec;
        // Links are never followed: a link inside the tree could name any
        // folder of the machine.
        const auto status = fs::symlink_status(item, ec);
        // A missing entry is skipped, so a tree without the benchmark folder still gets a
        // fingerprint.
        if (ec || !fs::exists(status)) continue;
        if (!fs::is_directory(status)) {
            if (!add(item, status)) return "unavailable";
            continue;
        }
        fs::recursive_directory_iterator it(item, fs::directory_options::skip_permission_denied, ec);
        if (ec) continue;
        for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (ec) break;
            if (it->path().filename().string().starts_with(".")) {
                // Skipping a hidden folder's own entry is not enough: without this call the walk
                // would still enter it and add the files inside that have ordinary names.
                if (it->is_directory(ec)) it.disable_recursion_pending();
                continue;
            }
            // Direct children have depth 0, so depths 0 to 31 are accepted and the first visible
            // item at depth 32 ends the attempt.
            if (it.depth() >= kMaximumFingerprintDepth) return "unavailable";
            if (!add(it->path(), it->symlink_status(ec))) return "unavailable";
        }
    }
    if (files.empty()) return "unavailable";
    // Directory iteration has no fixed order, so the digest would vary between machines without
    // the sort.
    std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) { return a.string() < b.string(); });

    // Below "/work/tool" the file "/work/tool/src/a.cpp" is hashed as "src/a.cpp", which keeps the
    // place of the checkout out of the digest.
    const std::string prefix = directory.string() + "/";
    platform::Sha256 digest;
    const std::uint8_t zero = 0;
    for (const auto& file : files) {
        std::string relative = file.string();
        for (std::size_t at = relative.find(prefix); at != std::string::npos; at = relative.find(prefix, at))
            relative.erase(at, prefix.size());
        digest.update({reinterpret_cast<const std::uint8_t*>(relative.data()), relative.size()});
        // The NUL keeps name and contents apart: name "ab" with contents "c" must not hash like
        // name "a" with contents "bc".
        digest.update({&zero, 1});
        // An unreadable file adds no contents; its name still counts.
        std::ifstream in(file, std::ios::binary);
        char buffer[65536];
        while (in) {
            in.read(buffer, sizeof buffer);
            // The last read usually comes up short and sets the fail state, yet its bytes count:
            // 70000 bytes arrive as 65536 and then 4464.
            const auto got = in.gcount();
            if (got <= 0) break;
            digest.update({reinterpret_cast<const std::uint8_t*>(buffer), static_cast<std::size_t>(got)});
        }
        digest.update({&zero, 1});
    }
    return digest.finishHex();
}

std::optional<std::string> fileSHA256(const fs::path& file) {
    try {
        return platform::fileSha256Hex(file);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace vantoril::cli::SystemFacts
