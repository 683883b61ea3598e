/*
 * Starts a child with fork and execve and moves its standard streams through pipes, or a
 * pseudo-terminal for standard error, on background threads. The constructor does all the setup;
 * each reader thread appends to a collector it shares with the object, and wait() reaps the child,
 * joins the threads and copies the collected text into the result. Because output is drained while
 * the child runs, a child that writes more than a pipe holds does not stall.
 */
#include "cli/cli_process.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <stdexcept>

namespace vantoril::cli::testing {

// The mutex guards text because errorSoFar() may read it while a reader thread is still appending.
struct CliProcess::Collector {
    mutable std::mutex mutex;
    std::string text;
};

namespace {

std::thread readInto(int fd, std::shared_ptr<CliProcess::Collector> collector);

}  // namespace

CliProcess::CliProcess(const std::vector<std::string>& arguments, const CliOptions& options)
    : out_(std::make_shared<Collector>()), err_(std::make_shared<Collector>()) {
    int outPipe[2];
    int errFds[2];  // [read side, write side]
    if (::pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (options.stderrIsTerminal) {
        int master = -1;
        int slave = -1;
        if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
        ::fcntl(master, F_SETFD, FD_CLOEXEC);
        ::fcntl(slave, F_SETFD, FD_CLOEXEC);
        errFds[0] = master;
        errFds[1] = slave;
    } else if (::pipe2(errFds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }

    int inPipe[2] = {-1, -1};
    if (options.standardInput && ::pipe2(inPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");

    // Built before fork(), so the child has nothing to allocate before execve(). argv and envp
    // point into args and env, which must stay unchanged from here on.
    std::vector<std::string> args = {options.executable.empty() ? std::string(VANTORIL_CLI_PATH)
                                                                : options.executable.string()};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (const auto& [name, value] : options.environment) env.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    // dup2 clears close-on-exec on descriptors 0, 1 and 2, so they survive execve() while the pipe
    // ends they came from are closed. _exit skips the exit handlers and stdio buffers inherited
    // from the parent.
    if (pid_ == 0) {
        ::dup2(outPipe[1], 1);
        ::dup2(errFds[1], 2);
        if (inPipe[0] >= 0) {
            ::dup2(inPipe[0], 0);
        } else {
            const int devNull = ::open("/dev/null", O_RDONLY);
            ::dup2(devNull, 0);
        }
        if (!options.workingDirectory.empty() && ::chdir(options.workingDirectory.c_str()) != 0) ::_exit(127);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(errFds[1]);
    if (inPipe[0] >= 0) {
        ::close(inPipe[0]);
        // Writing on a thread keeps the constructor from blocking when the input is larger than
        // the pipe holds; the lambda has its own copy of the text.
        inWriter_ = std::thread([fd = inPipe[1], text = *options.standardInput] {
            // A child that exits before reading it all ends the write: with
            // SIGPIPE blocked on this thread the write fails with EPIPE, and
            // the signal it left pending is taken before the thread ends.
            sigset_t pipeSignal;
            sigemptyset(&pipeSignal);
            sigaddset(&pipeSignal, SIGPIPE);
            ::pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
            std::size_t done = 0;
            while (done < text.size()) {
                const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            ::close(fd);
            // The zero timeout makes this a poll: it takes a pending SIGPIPE and ends at once when
            // there is none.
            const timespec none{0, 0};
            while (::sigtimedwait(&pipeSignal, nullptr, &none) == SIGPIPE) {}
        });
    }
    // A reader sees the end of a pipe only when no write end is open, hence the parent closed its
    // own copies first.
    outReader_ = readInto(outPipe[0], out_);
    errReader_ = readInto(errFds[0], err_);
}

namespace {

std::thread readInto(int fd, std::shared_ptr<CliProcess::Collector> collector) {
    return std::thread([fd, collector] {
        char buffer[4096];
        while (true) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // a pseudo-terminal reports EIO once the child is gone
            // Locked after the blocking read, so errorSoFar() does not have to wait for the child
            // to write.
            std::lock_guard lock(collector->mutex);
            collector->text.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
    });
}

}  // namespace

CliProcess::~CliProcess() {
    // Goes through wait() even after the kill, because destroying a std::thread that is still
    // joinable calls std::terminate.
    if (!waited_) {
        ::kill(pid_, SIGKILL);
        wait();
    }
}

std::string CliProcess::errorSoFar() const {
    std::lock_guard lock(err_->mutex);
    return err_->text;
}

// Call it only before wait() has reaped the child; after that the number may belong to another
// process.
void CliProcess::signal(int number) const { ::kill(pid_, number); }

CliResult CliProcess::wait() {
    if (waited_) return result_;
    waited_ = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    int status = 0;
    while (true) {
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) break;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Joining after the exit lets the readers take what is still buffered, and makes the unlocked
    // reads of text below sound.
    outReader_.join();
    errReader_.join();
    if (inWriter_.joinable()) inWriter_.join();
    // A child that exits with 2 gives 2; one killed at the deadline gives -1.
    result_.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result_.out = out_->text;
    result_.err = err_->text;
    return result_;
}

CliResult runCli(const std::vector<std::string>& arguments, const CliOptions& options) {
    CliProcess process(arguments, options);
    return process.wait();
}

}  // namespace vantoril::cli::testing
