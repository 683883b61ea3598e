#pragma once
// A headless sway (no screen, pixman rendering) for tests, with clients of
// the test started on it. sway refuses to run as root, so a root test runs
// it as the unprivileged user "vantoril-sway", made on first use; the
// clients (the test itself, its windows) stay the test's user, whom the
// socket admits. `unavailableReason()` says why no compositor came up
// (sway missing, no user could be made): tests skip with it.
//
// Its clients, sway's own `exec` commands included, get the run's sanitizer
// options with a log_path in a folder of the compositor: their reports are
// copied to the test's standard error when the compositor goes.
//
// Headless sway has no keyboard on its seat, and windows only listen to a
// keyboard the seat has when they map: a test that types keeps a virtual
// keyboard alive from before its windows open.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/sway/sway_ipc.h"
#include "support/common/poll.h"
#include "support/common/sanitizer_options.h"

namespace vantoril::testing {

// The whole text a paste target wrote to its file; empty while it has none.
inline std::string fileText(const std::filesystem::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The target's text once it has some and nothing more came for `quiet`:
// what a paste left, copies that came after the first included. Empty when
// nothing came within the machine bound.
inline std::string settledFileText(const std::filesystem::path& file,
                                   std::chrono::milliseconds quiet = std::chrono::seconds(1)) {
    std::string last;
    test_support::pollUntil(
        [&] {
            std::string now = fileText(file);
            const bool settled = !now.empty() && now == last;
            last = std::move(now);
            return settled;
        },
        test_support::kMachineBound, quiet);
    return last;
}

class HeadlessSway {
public:
    static constexpr const char* kUser = "vantoril-sway";
    // The size of its one output, the whole layout.
    static constexpr unsigned kWidth = 1280, kHeight = 800;

    // `configuration` is appended to sway's configuration file; `environment`
    // (NAME=value) is added to sway's own, which its `exec` commands inherit
    // as they would a login session's.
    explicit HeadlessSway(const std::string& configuration = {}, const std::vector<std::string>& environment = {}) {
        start(configuration, environment);
    }
    ~HeadlessSway() {
        for (pid_t& client : clients_) stop(client);
        stop(pid_);
        keepReports();
        std::error_code ignored;
        if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
        if (!clientFolder_.empty()) std::filesystem::remove_all(clientFolder_, ignored);
    }
    HeadlessSway(const HeadlessSway&) = delete;
    HeadlessSway& operator=(const HeadlessSway&) = delete;

    const std::optional<std::string>& unavailableReason() const { return unavailable_; }
    // The compositor's socket, an absolute path (WAYLAND_DISPLAY takes it).
    const std::string& socket() const { return socket_; }
    const std::string& ipcSocket() const { return ipc_; }
    // WAYLAND_DISPLAY, SWAYSOCK and a runtime folder of the test's user.
    // And the run's sanitizer options.
    std::vector<std::string> clientEnvironment() const {
        std::vector<std::string> environment = {"WAYLAND_DISPLAY=" + socket_,
                                                "SWAYSOCK=" + ipc_,
                                                "XDG_RUNTIME_DIR=" + clientFolder_.string(),
                                                "XDG_SESSION_TYPE=wayland",
                                                "PATH=/usr/local/bin:/usr/bin:/bin",
                                                "HOME=" + clientFolder_.string()};
        withSanitizerOptions(environment);
        return environment;
    }

    // Starts a client with the client environment and `extra`; it ends with
    // the compositor. Returns its pid.
    pid_t launch(const std::vector<std::string>& argv, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> environment = clientEnvironment();
        environment.insert(environment.end(), extra.begin(), extra.end());
        pid_t pid = spawn(argv, environment, std::nullopt, (clientFolder_ / "clients.log").string());
        clients_.push_back(pid);
        return pid;
    }
    // Starts a program as sway's own user with sway's environment, as a key
    // binding's `exec` would; it ends with the compositor.
    pid_t launchAsCompositorUser(const std::vector<std::string>& argv) {
        std::vector<std::string> environment = {"XDG_RUNTIME_DIR=" + folder_.string(), "HOME=" + folder_.string(),
                                                "PATH=/usr/local/bin:/usr/bin:/bin"};
        withSanitizerOptions(environment);
        pid_t pid = spawn(argv, environment, user_, (folder_ / "clients.log").string());
        clients_.push_back(pid);
        return pid;
    }
    // sway's runtime folder, which only sway's user may enter.
    const std::filesystem::path& folder() const { return folder_; }
    // Hands a file or folder of the test to sway's user.
    bool giveToCompositorUser(const std::filesystem::path& path) const {
        return user_ && ::chown(path.c_str(), user_->uid, user_->gid) == 0;
    }
    // The user and group sway runs as.
    std::optional<std::pair<uid_t, gid_t>> compositorUser() const {
        if (!user_) return std::nullopt;
        return std::pair{user_->uid, user_->gid};
    }

    // What a client of ours pastes (wl-paste), of the given type or the
    // clipboard's text.
    std::string clipboard(const std::string& type = {}) const {
        return output("wl-paste --no-newline" + (type.empty() ? std::string() : " --type '" + type + "'"));
    }
    // Runs sway commands ("reload", "exec ...") as swaymsg does, but waits
    // for sway's answer as long as a loaded machine needs: swaymsg gives up
    // after 3 s. Throws platform::sway::SwayIpcError when sway refused or
    // did not answer.
    void run(const std::string& commands) const {
        platform::sway::SwayIpc(ipc_, {.timeout = test_support::kMachineBound}).run(commands);
    }
    // What a query of sway prints (such as "swaymsg -r -t get_tree"), asked
    // again while a busy sway lets swaymsg give up; "" when sway never
    // answers. Only for queries: a command would run again.
    std::string answer(const std::string& swaymsgCommand) const {
        std::string out;
        test_support::pollUntil([&] { return !(out = output(swaymsgCommand)).empty(); }, test_support::kMachineBound,
                                std::chrono::milliseconds(100));
        return out;
    }
    // What a shell command prints when run as a client of ours.
    std::string output(const std::string& shellCommand) const {
        std::string command = "env -i";
        for (const std::string& variable : clientEnvironment()) command += " '" + variable + "'";
        command += " " + shellCommand + " 2>/dev/null";
        std::string out;
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            char buffer[4096];
            while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
            ::pclose(pipe);
        }
        return out;
    }

    // sway's own log, for a failure's message.
    std::string log() const {
        std::ifstream in(folder_ / "sway.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    struct Account {
        uid_t uid;
        gid_t gid;
    };

    void withSanitizerOptions(std::vector<std::string>& environment) const {
        if (reports_.empty()) return;
        for (std::string& option : test_support::sanitizerOptions(reports_)) environment.push_back(std::move(option));
    }

    // The clients' sanitizer reports, which would go with the folder.
    void keepReports() const {
        std::error_code error;
        if (reports_.empty()) return;
        for (const auto& entry : std::filesystem::directory_iterator(reports_, error)) {
            std::ifstream in(entry.path());
            std::fprintf(stderr, "== sanitizer report of a client of headless sway (%s)\n%s\n",
                         entry.path().filename().c_str(), std::string(std::istreambuf_iterator<char>(in), {}).c_str());
        }
    }

    static std::optional<Account> account() {
        if (::geteuid() != 0) return Account{::geteuid(), ::getegid()};
        if (!::getpwnam(kUser)) {
            const std::string command = std::string("useradd --system --no-create-home --shell /usr/sbin/nologin ") +
                                        kUser + " >/dev/null 2>&1";
            if (std::system(command.c_str()) != 0 && !::getpwnam(kUser)) return std::nullopt;
        }
        const passwd* entry = ::getpwnam(kUser);
        if (!entry) return std::nullopt;
        return Account{entry->pw_uid, entry->pw_gid};
    }

    static pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                       std::optional<Account> as, const std::string& logFile) {
        std::vector<char*> args, env;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (const auto& e : environment) env.push_back(const_cast<char*>(e.c_str()));
        env.push_back(nullptr);
        pid_t pid = ::fork();
        if (pid == 0) {
            ::setpgid(0, 0);
            int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (log >= 0) {
                ::dup2(log, 1);
                ::dup2(log, 2);
            }
            if (as && ::geteuid() == 0) {
                if (::setgroups(0, nullptr) != 0 || ::setgid(as->gid) != 0 || ::setuid(as->uid) != 0) ::_exit(126);
            }
            // Ends with the test, even one that crashed (set after the change
            // of user, which clears it).
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::execvpe(args[0], args.data(), env.data());
            ::_exit(127);
        }
        return pid;
    }

    // SIGTERM, then SIGKILL for a process that does not end in time.
    static void stop(pid_t& pid) {
        if (pid <= 0) return;
        ::kill(-pid, SIGTERM);
        ::kill(pid, SIGTERM);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (::waitpid(pid, nullptr, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > until) {
                ::kill(-pid, SIGKILL);
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid = -1;
    }

    static bool onPath(const char* program) {
        for (const char* folder : {"/usr/local/bin/", "/usr/bin/", "/bin/"})
            if (::access((std::string(folder) + program).c_str(), X_OK) == 0) return true;
        return false;
    }

    void start(const std::string& configuration, const std::vector<std::string>& environment) {
        if (!onPath("sway")) {
            unavailable_ = "sway is not installed";
            return;
        }
        std::optional<Account> user = account();
        user_ = user;
        if (!user) {
            unavailable_ = std::string("the unprivileged user ") + kUser + " for sway cannot be made";
            return;
        }
        char pattern[] = "/tmp/vantoril-sway-XXXXXX";
        char clientPattern[] = "/tmp/vantoril-wayland-client-XXXXXX";
        if (!::mkdtemp(pattern) || !::mkdtemp(clientPattern)) {
            unavailable_ = "no temporary folder";
            return;
        }
        folder_ = pattern;
        clientFolder_ = clientPattern;
        ::chmod(clientPattern, 0700);
        {
            std::ofstream config(folder_ / "config");
            config << "output HEADLESS-1 resolution " << kWidth << "x" << kHeight << "\n" << configuration << "\n";
        }
        if (::chown(pattern, user->uid, user->gid) != 0 ||
            ::chown((folder_ / "config").c_str(), user->uid, user->gid) != 0) {
            unavailable_ = "the runtime folder cannot be given to sway's user";
            return;
        }
        ::chmod(pattern, 0700);
        // Sway's user and the test's both write their reports here.
        reports_ = folder_ / "sanitizer-reports";
        if (::mkdir(reports_.c_str(), 0700) != 0 || ::chown(reports_.c_str(), user->uid, user->gid) != 0) {
            unavailable_ = "the folder for sanitizer reports cannot be made";
            return;
        }
        std::vector<std::string> swayEnvironment = {"XDG_RUNTIME_DIR=" + folder_.string(),
                                                    "HOME=" + folder_.string(),
                                                    "WLR_BACKENDS=headless",
                                                    "WLR_RENDERER=pixman",
                                                    "WLR_LIBINPUT_NO_DEVICES=1",
                                                    "PATH=/usr/local/bin:/usr/bin:/bin"};
        swayEnvironment.insert(swayEnvironment.end(), environment.begin(), environment.end());
        // Which its `exec` commands inherit.
        withSanitizerOptions(swayEnvironment);
        pid_ = spawn({"sway", "-c", (folder_ / "config").string()}, swayEnvironment, user,
                     (folder_ / "sway.log").string());
        const auto until = std::chrono::steady_clock::now() + test_support::kMachineBound;
        while (std::chrono::steady_clock::now() < until) {
            for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
                const std::string name = entry.path().filename().string();
                if (name.starts_with("wayland-") && !name.ends_with(".lock")) socket_ = entry.path().string();
                if (name.starts_with("sway-ipc.")) ipc_ = entry.path().string();
            }
            if (!socket_.empty() && !ipc_.empty()) return;
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        unavailable_ = "headless sway did not start: " + log();
    }

    std::optional<std::string> unavailable_;
    std::optional<Account> user_;
    std::filesystem::path folder_, clientFolder_, reports_;
    std::string socket_, ipc_;
    pid_t pid_ = -1;
    std::vector<pid_t> clients_;
};

}  // namespace vantoril::testing
