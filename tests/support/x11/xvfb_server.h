#pragma once
// A private Xvfb server for tests. Display numbers are tried from one derived
// from the process id upwards until a server starts and accepts a client, so
// suites running side by side each get their own server.
// Include after <gtest/gtest.h>: Xlib defines None.
#include <X11/Xlib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/common/child_stop.h"

namespace vantoril::testing {

class XvfbServer {
public:
    // extraArguments go to Xvfb after the defaults, for example
    // {"-extension", "XTEST"} for a server without XTEST.
    explicit XvfbServer(std::vector<std::string> extraArguments = {}) : extraArguments_(std::move(extraArguments)) {
        int first = 200 + static_cast<int>(::getpid() % 5000);
        for (int number = first; number < first + 40 && display_.empty(); ++number) tryStart(number);
    }
    ~XvfbServer() { stop(); }
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    // Empty when no server could be started.
    const std::string& display() const { return display_; }

    // Ends the server, as a crash or logout would; clients lose their connection.
    void kill() { stop(); }
    // Starts a new server on the same display number; false when it did not come up.
    bool restart() {
        if (display_.empty()) return false;
        stop();
        int number = std::stoi(display_.substr(1));
        display_.clear();
        tryStart(number);
        return !display_.empty();
    }

private:
    void tryStart(int number) {
        std::string name = ":" + std::to_string(number);
        if (::access(("/tmp/.X" + std::to_string(number) + "-lock").c_str(), F_OK) == 0) return;
        // Built before fork: the child only calls exec.
        std::vector<std::string> arguments{"Xvfb", name, "-noreset", "-nolisten", "tcp", "-screen", "0", "640x480x24"};
        arguments.insert(arguments.end(), extraArguments_.begin(), extraArguments_.end());
        std::vector<char*> argv;
        for (std::string& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execvp("Xvfb", argv.data());
            ::_exit(127);
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {  // lost the race for this number
                pid_ = -1;
                return;
            }
            // The lock file names the server that owns the number; only ours counts.
            if (lockOwner(number) != pid_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            if (Display* probe = XOpenDisplay(name.c_str())) {
                XCloseDisplay(probe);
                display_ = name;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        stop();
    }
    static pid_t lockOwner(int number) {
        std::ifstream lock("/tmp/.X" + std::to_string(number) + "-lock");
        long pid = -1;
        lock >> pid;
        return lock ? static_cast<pid_t>(pid) : -1;
    }
    void stop() {
        test_support::stopChildProcess(pid_);
        pid_ = -1;
    }

    std::vector<std::string> extraArguments_;
    pid_t pid_ = -1;
    std::string display_;
};

}  // namespace vantoril::testing
