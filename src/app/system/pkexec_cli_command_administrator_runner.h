#pragma once
// The administrator route of the command link: pkexec runs the fixed,
// root-owned helper with one word, "install" or "remove". The helper has the
// command path and the tool path built in and checks the tool itself; this
// side refuses any other command or tool path before a password is asked.
//
// The helper's exit statuses: 0 done, 64 wrong arguments, 73 something else
// at the command path, 74 the link could not be read, 75 the tool is not a
// regular executable file, 77 the installation is not one only the
// administrator can change. pkexec's own: 126 the user dismissed the
// password prompt, 127 not authorised (or pkexec could not run the helper:
// a missing helper is told apart by looking for it). The helper's failures
// and a helper that does not finish within the time limit are one failure
// here; the caller inspects the file system to tell the user what happened.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "app/system/cli_command_installation.h"

namespace vantoril::app {

class PkexecCLICommandAdministratorRunner : public CLICommandAdministratorRunning {
public:
    struct Configuration {
        // Run before the helper; empty runs the helper directly.
        std::vector<std::string> launcher;
        std::filesystem::path helper;
        std::filesystem::path commandPath;
        std::filesystem::path toolPath;
        // The password prompt may stay open this long.
        std::chrono::milliseconds timeout{std::chrono::minutes(5)};
    };

    // /usr/bin/pkexec, the installed helper, /usr/local/bin/vantoril and the
    // installed tool.
    static Configuration standardConfiguration();

    explicit PkexecCLICommandAdministratorRunner(Configuration configuration = standardConfiguration())
        : configuration_(std::move(configuration)) {}

    base::Async<void> install(std::filesystem::path commandPath, std::filesystem::path bundledCLIPath) override;
    base::Async<void> remove(std::filesystem::path commandPath, std::filesystem::path bundledCLIPath) override;

    // The helper's exit status (or -1 when it could not start or was stopped
    // at the time limit), on the calling thread.
    static int runHelper(const Configuration& configuration, const std::string& verb);
    // What a non-zero status of runHelper means to the user.
    static CLICommandInstallationError::Kind failureOf(int status, const std::filesystem::path& helper);

private:
    base::Async<void> run(std::filesystem::path commandPath, std::filesystem::path bundledCLIPath, std::string verb);

    Configuration configuration_;
};

}  // namespace vantoril::app
