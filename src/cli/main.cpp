// Process entry of vantoril-cli: builds the engines from the environment,
// runs one command on a task of its own and turns its outcome into the exit
// status: 0 on success, 2 with one "error: " line on standard error for
// every failure.
//
// SIGINT and SIGTERM are blocked in every thread and taken by one waiting
// thread: the first cancels the command (downloads and transcriptions stop
// at their next cancellation point and clean up after themselves); a second
// ends the process at once.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "base/concurrency/task.h"
#include "base/fs/environment.h"
#include "cli/commands/cli_application.h"

namespace {

void writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

[[noreturn]] void finish(int status) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    // The signal thread may still wait; nothing is left to clean up.
    ::_exit(status);
}

}  // namespace

int main(int argc, char** argv) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Before any thread starts, so every thread inherits the mask.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    try {
        const base::fs::Environment environment = base::fs::Environment::process();
        vantoril::cli::EngineFactory factory(std::nullopt, environment);
        vantoril::cli::ProgressLine progress(STDERR_FILENO, ::isatty(STDERR_FILENO) == 1);
        vantoril::cli::CLIApplication application(std::move(factory), environment, {std::cout, progress, std::cerr});

        base::Task<void> command([&] { application.run(arguments); });
        std::thread([&command, signals] {
            int received = 0;
            if (sigwait(&signals, &received) != 0) return;
            command.cancel();
            if (sigwait(&signals, &received) != 0) return;
            writeAll(STDERR_FILENO, "error: Interrupted\n");
            ::_exit(2);
        }).detach();
        command.wait();
    } catch (const std::exception& error) {
        std::cout.flush();
        writeAll(STDERR_FILENO, std::string("error: ") + error.what() + "\n");
        finish(2);
    } catch (...) {
        std::cout.flush();
        writeAll(STDERR_FILENO, "error: An unknown error occurred.\n");
        finish(2);
    }
    finish(0);
}
