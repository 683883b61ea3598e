#pragma once
// A private D-Bus session bus for tests (its own dbus-daemon, never the
// user's), and a fake media player on it that speaks MPRIS. Both stop when
// the object goes away.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "support/common/child_stop.h"

namespace test_support {

// Runs a program with the arguments; returns its pid. stdoutFd, when not -1,
// becomes the child's standard output.
inline pid_t spawn(const std::vector<std::string>& argv, int stdoutFd = -1, const std::vector<std::string>& env = {}) {
    pid_t pid = ::fork();
    if (pid == 0) {
        if (stdoutFd >= 0) ::dup2(stdoutFd, 1);
        for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

inline void stopChild(pid_t& pid) {
    stopChildProcess(pid);
    pid = -1;
}

class SessionBus {
public:
    SessionBus() {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        pid_ = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"}, fds[1]);
        ::close(fds[1]);
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') address_ += c;
        ::close(fds[0]);
        if (address_.empty()) {
            stopChild(pid_);
            throw std::runtime_error("dbus-daemon did not start");
        }
    }
    ~SessionBus() { stopChild(pid_); }
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    const std::string& address() const { return address_; }

private:
    pid_t pid_ = -1;
    std::string address_;
};

// The fake player "org.mpris.MediaPlayer2.<name>" (fake_mpris_player.py).
// Its state is set through the test interface "org.example.FakePlayer":
// Set(status, trackid, title), and PlayCount() tells how often Play came.
class FakeMediaPlayer {
public:
    FakeMediaPlayer(const SessionBus& bus, const std::string& name, const std::string& status,
                    const std::string& trackID, const std::string& title)
        : pid_(spawn({"/usr/bin/python3", VANTORIL_FAKE_MPRIS_PLAYER, name, status, trackID, title}, -1,
                     {"DBUS_SESSION_BUS_ADDRESS=" + bus.address()})) {}
    ~FakeMediaPlayer() { stopChild(pid_); }
    FakeMediaPlayer(const FakeMediaPlayer&) = delete;
    FakeMediaPlayer& operator=(const FakeMediaPlayer&) = delete;
    void stop() { stopChild(pid_); }

private:
    pid_t pid_;
};

}  // namespace test_support
