#pragma once
// Runs the vantoril-cli executable as a child process with an environment of
// the test's choosing, collecting its standard output, standard error and
// exit status. Standard error can be a pseudo-terminal, and the process can
// be sent a signal while it runs.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vantoril::cli::testing {

struct CliOptions {
    std::map<std::string, std::string> environment;  // the whole environment of the child
    std::filesystem::path workingDirectory{};        // empty: the test's own
    bool stderrIsTerminal = false;
    // Written to the child's standard input through a pipe, which is then
    // closed; without it standard input is /dev/null.
    std::optional<std::string> standardInput{};
    // The tool's executable; empty: the one the build made. A copy elsewhere
    // finds what lies beside it there.
    std::filesystem::path executable{};
};

struct CliResult {
    int status = -1;  // exit status; -1 when the process did not exit normally
    std::string out;
    std::string err;
};

class CliProcess {
public:
    CliProcess(const std::vector<std::string>& arguments, const CliOptions& options);
    ~CliProcess();
    CliProcess(const CliProcess&) = delete;
    CliProcess& operator=(const CliProcess&) = delete;

    // Standard error so far.
    std::string errorSoFar() const;
    void signal(int number) const;
    pid_t pid() const { return pid_; }
    // Waits for the exit (at most two minutes; then the process is killed).
    CliResult wait();

    struct Collector;

private:
    pid_t pid_ = -1;
    std::shared_ptr<Collector> out_;
    std::shared_ptr<Collector> err_;
    std::thread outReader_;
    std::thread errReader_;
    std::thread inWriter_;
    bool waited_ = false;
    CliResult result_;
};

CliResult runCli(const std::vector<std::string>& arguments, const CliOptions& options);

}  // namespace vantoril::cli::testing
