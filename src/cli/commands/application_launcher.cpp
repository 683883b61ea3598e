/*
 * Finds the application's executable, tests whether an instance already runs and, if none does,
 * spawns one detached from the tool. ensureRunning joins these steps, and the search also notes
 * where it looked, for the error message when nothing is found. launch keeps the child's process
 * ID, through which checkStarted can later tell, without blocking, whether that child has ended
 * badly.
 */
#include "cli/commands/application_launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include "capture/bridge/app_capture_bridge_files.h"
#include "cli/support/cli_error.h"
#include "platform/desktop/single_instance.h"

extern char** environ;

namespace vantoril::cli {

namespace fs = std::filesystem;

namespace {

bool isExecutableFile(const fs::path& file) {
    struct stat st {};
    // stat follows links, so a link to an executable qualifies. The regular-file test is needed
    // because folders usually pass the X_OK check too.
    return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(file.c_str(), X_OK) == 0;
}

}  // namespace

ApplicationLauncher::ApplicationLauncher(base::fs::Environment environment) : environment_(std::move(environment)) {}

ApplicationLauncher::Search ApplicationLauncher::search() const {
    Search search;
    // A non-empty variable settles the search: if it names no executable, nothing is found and the
    // other places are not tried. An empty value counts as unset.
    if (const auto named = environment_.value(kLocationVariable); named && !named->empty()) {
        const fs::path file = fs::absolute(*named);
        search.looked.push_back(file.string() + " (" + kLocationVariable + ")");
        if (isExecutableFile(file)) search.found = file;
        return search;
    }
    std::error_code ec;
    // The link names the running binary itself, however the tool was invoked. If it cannot be
    // read, the search goes straight on to PATH.
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        std::vector<fs::path> candidates{self.parent_path() / kExecutableName};
        // A build tree keeps the tool in src/cli and the application in
        // src/main.
        if (self.parent_path().filename() == "cli")
            candidates.push_back(self.parent_path().parent_path() / "main" / kExecutableName);
        for (const fs::path& candidate : candidates) {
            search.looked.push_back(candidate.string());
            if (isExecutableFile(candidate)) {
                search.found = candidate;
                return search;
            }
        }
    }
    search.looked.push_back(std::string(kExecutableName) + " on PATH");
    const auto path = environment_.value("PATH");
    if (!path) return search;
    std::size_t start = 0;
    while (start <= path->size()) {
        // For "/usr/bin:/bin" the first entry spans 0 to 8 and the second starts at 9. There find
        // returns npos, which min turns into the length 13; start then becomes 14 and the loop
        // ends.
        const std::size_t end = std::min(path->find(':', start), path->size());
        const std::string folder = path->substr(start, end - start);
        // Only absolute entries: an empty or relative one would search the
        // current folder.
        if (!folder.empty() && folder.front() == '/') {
            const fs::path candidate = fs::path(folder) / kExecutableName;
            if (isExecutableFile(candidate)) {
                search.found = candidate;
                return search;
            }
        }
        start = end + 1;
    }
    return search;
}

bool ApplicationLauncher::isRunning() const {
    using platform::desktop::SingleInstance;
    const std::string name = capture::AppCaptureBridgeFiles::kApplicationInstanceName;
    // The check finds the application only if both sides use the same instance name and runtime
    // folder, hence the shared constant.
    return SingleInstance::isRunning(SingleInstance::runtimeFolder(name, environment_), name);
}

void ApplicationLauncher::ensureRunning() {
    if (isRunning()) return;
    const Search found = search();
    if (!found.found) {
        std::string places;
        // Joins the places as a sentence would: two give "a and b", three give "a, b and c".
        for (std::size_t i = 0; i < found.looked.size(); ++i)
            places += (i == 0 ? "" : i + 1 == found.looked.size() ? " and " : ", ") + found.looked[i];
        throw CLIError::usage("Install and launch vantoril before using the record command. Looked for it at " +
                              places + "; " + kLocationVariable + " names the application's executable.");
    }
    launch(*found.found);
}

void ApplicationLauncher::launch(const fs::path& executable) {
    // A session of its own with standard streams on /dev/null: the
    // application stays in the background and outlives the tool.
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Blocked and ignored signals survive an exec. The empty mask and the default actions for
    // SIGINT and SIGTERM let the application receive them whatever the tool had set.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    const std::string file = executable.string();
    // The list must end with a null pointer. It points into file, which therefore has to live
    // until the spawn returns.
    std::vector<char*> arguments{const_cast<char*>(file.c_str()), nullptr};
    pid_t child = -1;
    // posix_spawn returns the error number instead of setting errno. It is kept while both objects
    // are destroyed, so the throw below leaks neither.
    const int error = ::posix_spawn(&child, file.c_str(), &actions, &attributes, arguments.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) throw std::system_error(error, std::generic_category(), "Could not launch " + file);
    started_ = child;
}

void ApplicationLauncher::checkStarted() {
    if (!started_) return;
    int status = 0;
    const pid_t ended = ::waitpid(*started_, &status, WNOHANG);
    // Zero means that the child is still running, so its ID is kept for the next poll.
    if (ended == 0) return;
    // The child has been reaped or cannot be waited for, and the system may give its ID to another
    // process, so it must not be asked about again.
    started_.reset();
    // An exit with status 0 is not reported as a failed start, nor is a failed waitpid, which says
    // nothing about how the child ended.
    if (ended < 0 || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) return;
    const std::string how = WIFEXITED(status) ? "it exited with status " + std::to_string(WEXITSTATUS(status))
                                              : "it ended on signal " + std::to_string(WTERMSIG(status));
    throw CLIError::usage("The Vantoril app could not be started (" + how + ").");
}

}  // namespace vantoril::cli
