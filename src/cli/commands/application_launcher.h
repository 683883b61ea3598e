#pragma once
// Finds the running application for the record command and starts it in the
// background when no instance of this user runs.
//
// The application is the executable VANTORIL_APP names, else "vantoril"
// beside the tool's own executable, else "vantoril" on PATH. An instance
// runs when a process of this user (other than the tool itself) executes a
// file with that name.

#include <filesystem>
#include <optional>
#include <string>

#include <sys/types.h>

#include "base/fs/environment.h"

namespace vantoril::cli {

class ApplicationLauncher {
public:
    static constexpr const char* kExecutableName = "vantoril";
    static constexpr const char* kLocationVariable = "VANTORIL_APP";

    explicit ApplicationLauncher(base::fs::Environment environment);

    // Returns when an instance runs or has been started (without waiting for
    // it to be ready). Throws CLIError::usage when the application cannot be
    // found, and the system's error when it cannot be started.
    void ensureRunning();
    // Throws CLIError::usage when the instance this launcher started has
    // already ended in failure, so a caller waiting for its answer stops at
    // once. An instance that ended cleanly (it handed over to another one)
    // and an instance started by someone else are not checked.
    void checkStarted();

    // The executable's file name an instance is recognised by.
    std::string executableName() const;
    // The application's executable, or nothing when it is not installed.
    std::optional<std::filesystem::path> location() const;
    bool isRunning() const;

private:
    void launch(const std::filesystem::path& executable);

    base::fs::Environment environment_;
    std::optional<pid_t> started_;
};

}  // namespace vantoril::cli
