// Process entry of vantoril-cli: builds the engines from the environment,
// runs one command on a task of its own and turns its outcome into the exit
// status: 0 on success, 2 with one "error: " line on standard error for
// every failure.
//
// SIGINT and SIGTERM go to a handler that only writes to a pipe (threads
// that libraries start before main would otherwise take them with the
// default action); a watcher thread reads it and cancels the command, which
// stops at its next cancellation point. A second signal ends the process at
// once. Signals the parent set to be ignored stay ignored.
//
// Everything a command prints on standard output and standard error, and the
// error line, passes through terminalText: transcripts and service messages
// are outside text, and their control characters never reach a terminal.
// "--json" output passes unchanged, since it escapes every control character.

#include <fcntl.h>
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
#include "cli/support/terminal_text.h"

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

int signalPipe[2] = {-1, -1};
volatile sig_atomic_t signalsReceived = 0;

void onSignal(int) {
    const sig_atomic_t before = signalsReceived;
    signalsReceived = before + 1;
    if (before > 0) {
        static const char message[] = "error: Interrupted\n";
        [[maybe_unused]] const auto written = ::write(STDERR_FILENO, message, sizeof message - 1);
        ::_exit(2);
    }
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
}

// Routes the signal to onSignal unless the parent asked for it to be ignored.
void catchSignal(int number) {
    struct sigaction current {};
    if (::sigaction(number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) return;
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(number, &action, nullptr);
}

// The filtered standard output and standard error; finish() closes them,
// since _exit runs no destructors.
vantoril::cli::TerminalTextBuffer* outBuffer = nullptr;
vantoril::cli::TerminalTextBuffer* errorBuffer = nullptr;

void closeOutput() {
    if (outBuffer) outBuffer->close();
    if (errorBuffer) errorBuffer->close();
}

[[noreturn]] void finish(int status) {
    closeOutput();
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    // The signal thread may still wait; nothing is left to clean up.
    ::_exit(status);
}

}  // namespace

int main(int argc, char** argv) {
    if (::pipe2(signalPipe, O_CLOEXEC) == 0) {
        catchSignal(SIGINT);
        catchSignal(SIGTERM);
    }

    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    vantoril::cli::TerminalTextBuffer filteredOut(std::cout.rdbuf());
    vantoril::cli::TerminalTextBuffer filteredError(std::cerr.rdbuf());
    outBuffer = &filteredOut;
    errorBuffer = &filteredError;
    std::ostream out(&filteredOut);
    std::ostream notices(&filteredError);
    try {
        const base::fs::Environment environment = base::fs::Environment::process();
        vantoril::cli::EngineFactory factory(std::nullopt, environment);
        vantoril::cli::ProgressLine progress(STDERR_FILENO, ::isatty(STDERR_FILENO) == 1);
        vantoril::cli::CLIApplication application(std::move(factory), environment, {out, progress, notices});

        base::Task<void> command([&] { application.run(arguments); });
        std::thread([&command] {
            char byte = 0;
            while (true) {
                const ssize_t n = ::read(signalPipe[0], &byte, 1);
                if (n < 0 && errno == EINTR) continue;
                if (n == 1) command.cancel();
                return;
            }
        }).detach();
        command.wait();
    } catch (const std::exception& error) {
        closeOutput();
        std::cout.flush();
        writeAll(STDERR_FILENO, "error: " + vantoril::cli::terminalText(error.what()) + "\n");
        finish(2);
    } catch (...) {
        closeOutput();
        std::cout.flush();
        writeAll(STDERR_FILENO, "error: An unknown error occurred.\n");
        finish(2);
    }
    finish(0);
}
