#pragma once
// Ends a program the test started: SIGTERM, and SIGKILL once it has had a
// grace time to end, so no teardown waits for ever on one that hangs.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

namespace test_support {

inline constexpr std::chrono::seconds kChildStopGrace{10};

// Asks the child to end and reaps it; false when it was still there after
// `grace` and had to be killed, which standard error then tells.
inline bool stopChildProcess(pid_t pid, std::chrono::milliseconds grace = kChildStopGrace) {
    if (pid <= 0) return true;
    ::kill(pid, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + grace;
    while (std::chrono::steady_clock::now() < until) {
        const pid_t reaped = ::waitpid(pid, nullptr, WNOHANG);
        if (reaped == pid || reaped < 0) return true;  // ended, or not a child of ours to wait for
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::string name;
    std::ifstream("/proc/" + std::to_string(pid) + "/comm") >> name;
    std::fprintf(stderr, "%s (pid %d) did not end within %lld ms of SIGTERM; killed\n", name.c_str(), int(pid),
                 static_cast<long long>(grace.count()));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return false;
}

}  // namespace test_support
