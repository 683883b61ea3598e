#pragma once
// A real Secret Service for tests: a private D-Bus session bus of our own with
// gnome-keyring on it, unlocked with a login password, so tests never touch
// the user's keyring. SecretServiceEnvironment installs one for a whole test
// binary (libsecret keeps its bus connection for the life of the process).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace test_support {

// A private D-Bus session with a real Secret Service (gnome-keyring, unlocked
// with a login password), so tests never touch the user's keyring. The
// daemons are ours: started here, stopped by pid in the destructor. The
// library reaches the session bus through DBUS_SESSION_BUS_ADDRESS and keeps
// that connection for the life of the process, so this binary sets it once,
// for all its tests, before any of them runs.
class PrivateSecretService {
public:
    PrivateSecretService() {
        char pattern[] = "/tmp/secret-service-XXXXXX";
        folder_ = ::mkdtemp(pattern);
        std::filesystem::create_directory(folder_ / "home");
        std::filesystem::create_directory(folder_ / "run");
        std::filesystem::permissions(folder_ / "run", std::filesystem::perms::owner_all);

        // A session bus without service folders: nothing is started on
        // demand, so the only Secret Service on it is the unlocked one below.
        const auto config = folder_ / "bus.conf";
        std::ofstream(config) << "<busconfig><type>session</type><listen>unix:tmpdir=" << folder_.string()
                              << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                 "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                 "<allow own=\"*\"/></policy></busconfig>\n";
        int addressPipe[2];
        if (::pipe(addressPipe) != 0) throw std::runtime_error("pipe failed");
        bus_ = ::fork();
        if (bus_ == 0) {
            ::close(addressPipe[0]);
            quiet();
            const std::string printAddress = "--print-address=" + std::to_string(addressPipe[1]);
            const std::string configFile = "--config-file=" + config.string();
            ::execlp("dbus-daemon", "dbus-daemon", configFile.c_str(), "--nofork", printAddress.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(addressPipe[1]);
        address_ = readLine(addressPipe[0]);
        ::close(addressPipe[0]);
        if (address_.empty()) throw std::runtime_error("dbus-daemon gave no address");

        int passwordPipe[2];
        if (::pipe(passwordPipe) != 0) throw std::runtime_error("pipe failed");
        keyring_ = ::fork();
        if (keyring_ == 0) {
            ::dup2(passwordPipe[0], 0);
            ::close(passwordPipe[0]);
            ::close(passwordPipe[1]);
            quiet();
            ::clearenv();
            ::setenv("HOME", (folder_ / "home").c_str(), 1);
            ::setenv("XDG_RUNTIME_DIR", (folder_ / "run").c_str(), 1);
            ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
            ::setenv("PATH", "/usr/bin:/bin", 1);
            ::execlp("gnome-keyring-daemon", "gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets",
                     nullptr);
            ::_exit(127);
        }
        ::close(passwordPipe[0]);
        [[maybe_unused]] const auto written = ::write(passwordPipe[1], "pw", 2);
        ::close(passwordPipe[1]);
    }

    ~PrivateSecretService() {
        for (const pid_t pid : {keyring_, bus_}) {
            if (pid <= 0) continue;
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        std::filesystem::remove_all(folder_);
    }

    const std::string& address() const { return address_; }

private:
    // The daemons' own output must not hold the test's output open.
    static void quiet() {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 1);
        ::dup2(null, 2);
    }

    static std::string readLine(int fd) {
        std::string line;
        pollfd waiting{fd, POLLIN, 0};
        char c = 0;
        while (::poll(&waiting, 1, 10'000) > 0 && ::read(fd, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }

    std::filesystem::path folder_;
    std::string address_;
    pid_t bus_ = -1;
    pid_t keyring_ = -1;
};

class SecretServiceEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        service_ = std::make_unique<PrivateSecretService>();
        ::setenv("DBUS_SESSION_BUS_ADDRESS", service_->address().c_str(), 1);
    }
    void TearDown() override { service_.reset(); }

private:
    std::unique_ptr<PrivateSecretService> service_;
};

}  // namespace test_support
