/*
 * Runs the link helper with administrator rights through a launcher program and turns its exit
 * status into an installation error. Both public operations pass through run, which compares the
 * caller's paths with the configured ones, hands runHelper to a task and awaits the status.
 * runHelper spawns the child and polls it until it ends; a non-zero status goes to failureOf,
 * which picks the error kind. The caller's paths are only compared: the child gets the configured
 * helper path and the verb.
 */
#include "app/system/pkexec_cli_command_administrator_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "app/system/install_layout.h"
#include "base/concurrency/cancellation.h"
#include "base/concurrency/task.h"

extern char** environ;

namespace vantoril::app {

PkexecCLICommandAdministratorRunner::Configuration PkexecCLICommandAdministratorRunner::standardConfiguration() {
    return {{"/usr/bin/pkexec"},
            InstallLayout::linkHelperPath(),
            CLICommandInstallationService::defaultCommandPath,
            InstallLayout::toolPath()};
}

int PkexecCLICommandAdministratorRunner::runHelper(const Configuration& configuration, const std::string& verb) {
    // The launcher words come first, then the helper, then the verb, for example /usr/bin/pkexec,
    // the helper path, install. With an empty launcher the helper itself becomes argv[0].
    std::vector<std::string> arguments = configuration.launcher;
    arguments.push_back(configuration.helper.string());
    arguments.push_back(verb);
    std::vector<char*> argv;
    // argv points into the strings of arguments, so that vector must not change or go away before
    // the spawn.
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child gets /dev/null for its three standard streams, so it neither reads the
    // application's input nor writes to its output.
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
    pid_t child = 0;
    // No search path and no shell: the first argument is an absolute path.
    int started = ::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number directly. -1 cannot be mistaken for an exit status,
    // which lies between 0 and 255.
    if (started != 0) return -1;

    const auto deadline = std::chrono::steady_clock::now() + configuration.timeout;
    int status = 0;
    // Polling instead of one blocking waitpid lets the loop look at the deadline and at
    // cancellation about every 20 ms.
    while (true) {
        pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child) break;
        if (done < 0 && errno != EINTR) return -1;
        if (std::chrono::steady_clock::now() >= deadline || base::isCancelled()) {
            ::kill(child, SIGTERM);
            ::waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A child ended by a signal has no exit status and is reported as -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

base::Async<void> PkexecCLICommandAdministratorRunner::install(std::filesystem::path commandPath,
                                                               std::filesystem::path bundledCLIPath) {
    return run(std::move(commandPath), std::move(bundledCLIPath), "install");
}

base::Async<void> PkexecCLICommandAdministratorRunner::remove(std::filesystem::path commandPath,
                                                              std::filesystem::path bundledCLIPath) {
    return run(std::move(commandPath), std::move(bundledCLIPath), "remove");
}

base::Async<void> PkexecCLICommandAdministratorRunner::run(std::filesystem::path commandPath,
                                                           std::filesystem::path bundledCLIPath, std::string verb) {
    // Out of scope before any prompt: the helper acts only on its own paths.
    if (commandPath.lexically_normal() != configuration_.commandPath.lexically_normal() ||
        bundledCLIPath.lexically_normal() != configuration_.toolPath.lexically_normal())
        throw CLICommandInstallationError(CLICommandInstallationError::Kind::operationFailed);
    // The lambda holds its own copies of the configuration and the verb, so the task's thread does
    // not touch this object.
    Configuration configuration = configuration_;
    base::Task<int> helper([configuration, verb] { return runHelper(configuration, verb); });
    int status = co_await std::move(helper);
    if (status != 0) throw CLICommandInstallationError(failureOf(status, configuration_.helper));
}

CLICommandInstallationError::Kind PkexecCLICommandAdministratorRunner::failureOf(int status,
                                                                                 const std::filesystem::path& helper) {
    using Kind = CLICommandInstallationError::Kind;
    constexpr int kDismissed = 126, kNotAuthorized = 127;
    std::error_code error;
    // The error_code overload does not throw; a check that fails counts as a missing helper. It
    // comes before the status: 127 gives administratorNotAuthorized only while the helper file
    // exists.
    const bool helperThere = std::filesystem::is_regular_file(helper, error);
    if (!helperThere) return Kind::administratorHelperMissing;
    if (status == kDismissed) return Kind::administratorPromptDismissed;
    if (status == kNotAuthorized) return Kind::administratorNotAuthorized;
    // Reached by -1 and by the helper's own statuses, such as 73.
    return Kind::administratorAuthorizationFailed;
}

}  // namespace vantoril::app
