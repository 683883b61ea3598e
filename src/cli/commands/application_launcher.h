#pragma once
// Finds the running application for the record command and starts it in the
// background when none serves this user's session.
//
// An instance runs when the application's one-instance lock in the session's
// runtime folder is held: the lock of the instance outside QA isolation, the
// one that serves the bridge folder. Other processes of the same name (a
// QA-isolated instance, another session's) do not count. The application to
// start is the executable VANTORIL_APP names, else "vantoril" beside the
// tool's own executable, else the one a build tree puts in src/main beside
// the tool's src/cli, else "vantoril" on PATH.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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

    // Where the application was looked for, in order, and what was found.
    struct Search {
        std::optional<std::filesystem::path> found;
        std::vector<std::string> looked;
    };
    Search search() const;
    // Throws platform::desktop::SingleInstanceError when the runtime folder
    // is not a private folder of this user.
    bool isRunning() const;

private:
    void launch(const std::filesystem::path& executable);

    base::fs::Environment environment_;
    std::optional<pid_t> started_;
};

}  // namespace vantoril::cli
