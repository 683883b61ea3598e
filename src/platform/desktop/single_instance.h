#pragma once
// One running instance per user and session. The first start takes an
// exclusive flock on "<name>.lock" in the user's runtime folder and listens
// on "<name>.socket" beside it; a later start finds the lock taken, connects
// to the socket, hands over one short message ("activate": raise your
// window) and learns, once the first instance handled it, whether it took it
// or refused it and why, then exits. So two processes never write the same
// history, rules and vocabulary files.
//
// The runtime folder must be a real folder owned by the user that no one
// else may enter. Messages are one line of at most maximumMessageBytes; the
// first instance serves up to maximumConnections peers at once, only peers
// of the same user, and gives each connectionTimeout to send its line. A
// peer that arrives when all places are taken takes the place of the one
// waiting longest, so idle connections never keep a later message out.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/concurrency/executor.h"
#include "base/error/error.h"
#include "base/fs/environment.h"

namespace platform::desktop {

class SingleInstanceError : public base::Error {
public:
    enum class Kind { unsafeFolder, lockFailed, handOverFailed, invalidMessage, notRunning, refused };
    SingleInstanceError(Kind kind, const std::string& message);
    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

struct SingleInstanceLimits {
    std::size_t maximumMessageBytes = 4096;
    // How long a second start tries to reach the first one (which may still
    // be starting) and wait for its answer.
    std::chrono::milliseconds handOverTimeout{5000};
    // How long the first instance waits for one connection's line.
    std::chrono::milliseconds connectionTimeout{2000};
    // Connections the first instance reads at the same time.
    std::size_t maximumConnections = 16;
    // Messages handed to the handler and not answered yet; a connection
    // whose message comes beyond them is closed unheard.
    std::size_t maximumPendingAnswers = 64;
};

// The first instance: holds the lock until it is destroyed.
class PrimaryInstance {
public:
    ~PrimaryInstance();
    PrimaryInstance(const PrimaryInstance&) = delete;
    PrimaryInstance& operator=(const PrimaryInstance&) = delete;

    // Why a message was refused; nothing when it was taken.
    using Answer = std::optional<std::string>;

    // Starts serving hand-overs: each accepted message is posted to
    // `executor` as handler(message), and its sender hears the answer once
    // the handler returned (a refusal is cut to one line of the message
    // limit). Later starts wait in the queue until this is called. Call
    // once; the executor outlives this object.
    void listen(base::Executor& executor, std::function<Answer(std::string)> handler);

    const std::filesystem::path& socketPath() const noexcept { return socketPath_; }

private:
    friend class SingleInstance;
    PrimaryInstance(int lockFd, int listenFd, std::filesystem::path socketPath, SingleInstanceLimits limits);
    void serve(base::Executor& executor, const std::function<Answer(std::string)>& handler);

    int lockFd_;
    int listenFd_;
    int stopPipe_[2] = {-1, -1};
    std::filesystem::path socketPath_;
    SingleInstanceLimits limits_;
    // Shared with the jobs that answer, which may outlive this object.
    std::shared_ptr<std::atomic<std::size_t>> pendingAnswers_ = std::make_shared<std::atomic<std::size_t>>(0);
    std::thread server_;
};

class SingleInstance {
public:
    struct Claim {
        std::unique_ptr<PrimaryInstance> primary;  // set when this process is the first
        bool handedOver = false;                   // set when the first one took the message
    };

    // $XDG_RUNTIME_DIR when it is set and absolute; else a private folder
    // "/tmp/<name>-<uid>" made 0700 on the first call.
    static std::filesystem::path runtimeFolder(
        const std::string& name, const base::fs::Environment& environment = base::fs::Environment::process());

    // Becomes the first instance, or hands `message` to the one running.
    // Throws SingleInstanceError: an unsafe folder, a lock that cannot be
    // taken, a message with a line break or beyond the limit, a first
    // instance that did not answer in time, or one that refused the message
    // (refused, with its reason as the error's text).
    static Claim claim(const std::filesystem::path& folder, const std::string& name, const std::string& message,
                       SingleInstanceLimits limits = {});
    // Whether an instance holds the lock `name` in `folder`, asked without
    // ever taking it. Throws SingleInstanceError (unsafeFolder) as claim does.
    static bool isRunning(const std::filesystem::path& folder, const std::string& name);
    // Hands `message` to the running instance without ever becoming one:
    // throws SingleInstanceError (notRunning when no instance holds the
    // lock, or as claim does).
    static void sendToRunning(const std::filesystem::path& folder, const std::string& name, const std::string& message,
                              SingleInstanceLimits limits = {});
};

}  // namespace platform::desktop
