// vantoril-cli-link: makes or removes the terminal command link
// (VANTORIL_LINK_COMMAND -> VANTORIL_LINK_TOOL) with administrator rights.
// pkexec runs it as root after asking for a password; the only argument it
// accepts is "install" or "remove". Both paths are built in, nothing of the
// caller's environment is read, no shell runs, and every change goes through
// a descriptor of the command's folder opened without following links.
//
// Before linking it resolves the tool and requires it to lie inside the
// install prefix and, with every folder from the prefix down to it, to be
// owned by VANTORIL_LINK_OWNER (root in an installed build) and writable by
// no one else: a system folder never links to something a user can change.
//
// Exit statuses: 0 done (also when the link was already there, or nothing was
// there to remove), 64 wrong arguments, 73 something else at the command
// path, 74 the link could not be read, 75 the tool is not a regular
// executable file, 77 the installation or the command folder is not one only
// the administrator can change, 70 any other failure.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#if !defined(VANTORIL_LINK_COMMAND) || !defined(VANTORIL_LINK_TOOL) || !defined(VANTORIL_LINK_PREFIX) || \
    !defined(VANTORIL_LINK_OWNER)
#error "the command path, tool path, prefix and owner are built in"
#endif

namespace {

constexpr int kUsage = 64;
constexpr int kSoftware = 70;
constexpr int kConflict = 73;
constexpr int kUnreadableLink = 74;
constexpr int kToolUnusable = 75;
constexpr int kUntrusted = 77;

const std::string kCommand = VANTORIL_LINK_COMMAND;
const std::string kTool = VANTORIL_LINK_TOOL;
const std::string kPrefix = VANTORIL_LINK_PREFIX;
constexpr uid_t kOwner = VANTORIL_LINK_OWNER;

std::string parentOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}
std::string nameOf(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

bool ownedAndClosed(const struct stat& info) {
    return (info.st_uid == kOwner || info.st_uid == 0) && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string resolved(const std::string& path) {
    char buffer[PATH_MAX];
    return ::realpath(path.c_str(), buffer) ? std::string(buffer) : std::string();
}

// 0 when the tool may be linked, else the exit status.
int checkTool() {
    const std::string prefix = resolved(kPrefix);
    const std::string tool = resolved(kTool);
    if (tool.empty()) return kToolUnusable;
    if (prefix.empty() || tool.size() <= prefix.size() || tool.compare(0, prefix.size(), prefix) != 0 ||
        (prefix != "/" && tool[prefix.size()] != '/'))
        return kUntrusted;
    struct stat info {};
    if (::stat(tool.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & S_IXUSR) == 0)
        return kToolUnusable;
    for (std::string step = tool;; step = parentOf(step)) {
        if (::lstat(step.c_str(), &info) != 0 || !ownedAndClosed(info)) return kUntrusted;
        if (step == prefix || step == "/") break;
    }
    return 0;
}

// The command's folder, made when missing (0755), opened without following
// a link; -1 with `status` set when it cannot be used.
int openCommandFolder(int& status) {
    const std::string folder = parentOf(kCommand);
    std::string made;
    std::size_t from = 1;
    while (true) {
        std::size_t slash = folder.find('/', from);
        made = folder.substr(0, slash);
        if (::mkdir(made.c_str(), 0755) != 0 && errno != EEXIST) {
            status = kSoftware;
            return -1;
        }
        if (slash == std::string::npos) break;
        from = slash + 1;
    }
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0) {
        status = kSoftware;
        return -1;
    }
    if (!ownedAndClosed(info)) {
        ::close(fd);
        status = kUntrusted;
        return -1;
    }
    return fd;
}

// The link's text; false when it cannot be read.
bool readLink(int folder, const std::string& name, std::string& text) {
    char buffer[PATH_MAX + 1];
    ssize_t n = ::readlinkat(folder, name.c_str(), buffer, PATH_MAX);
    if (n < 0) return false;
    text.assign(buffer, static_cast<std::size_t>(n));
    return true;
}

int install() {
    if (int status = checkTool(); status != 0) return status;
    int status = 0;
    int folder = openCommandFolder(status);
    if (folder < 0) return status;
    const std::string name = nameOf(kCommand);
    struct stat info {};
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISLNK(info.st_mode)) return kConflict;
        std::string text;
        if (!readLink(folder, name, text)) return kUnreadableLink;
        return text == kTool ? 0 : kConflict;
    }
    if (errno != ENOENT) return kSoftware;
    // symlinkat never replaces a name that appeared meanwhile.
    if (::symlinkat(kTool.c_str(), folder, name.c_str()) != 0) return errno == EEXIST ? kConflict : kSoftware;
    return 0;
}

int remove() {
    int status = 0;
    int folder = openCommandFolder(status);
    if (folder < 0) return status;
    const std::string name = nameOf(kCommand);
    struct stat info {};
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : kSoftware;
    if (!S_ISLNK(info.st_mode)) return kConflict;
    std::string first, second;
    if (!readLink(folder, name, first)) return kUnreadableLink;
    if (first != kTool) return kConflict;
    if (!readLink(folder, name, second)) return kUnreadableLink;
    if (second != first) return kConflict;
    return ::unlinkat(folder, name.c_str(), 0) == 0 ? 0 : kSoftware;
}

}  // namespace

int main(int argc, char** argv) {
    ::umask(022);
    if (argc != 2) return kUsage;
    const std::string verb = argv[1];
    if (verb == "install") return install();
    if (verb == "remove") return remove();
    return kUsage;
}
