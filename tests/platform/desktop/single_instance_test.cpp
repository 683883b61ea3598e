/*
 * Exercises the rule of one instance per name with real lock files, sockets and threads. A claim
 * either makes the caller the primary or hands its message to the instance that holds the lock;
 * sendToRunning only hands over, and isRunning only asks. Most tests claim first, attach a handler
 * with listen, and then hand over from the test thread while the fixture's pump thread runs the
 * executor that answers. A hand-over blocks until it is answered or fails, so that pump has to be
 * running, or the executor run by hand, for one to succeed.
 */
#include "platform/desktop/single_instance.h"

#include <gtest/gtest.h>
#include <linux/securebits.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/concurrency/manual_executor.h"
#include "support/common/poll.h"
#include "support/common/temp_dir.h"

namespace {

using namespace platform::desktop;
namespace fs = std::filesystem;

class SingleInstanceTest : public ::testing::Test {
protected:
    // claim refuses a folder that its group can read, so the folder is narrowed to its owner
    // before a test body runs.
    SingleInstanceTest() { fs::permissions(dir_.path(), fs::perms::owner_all); }
    // The pump uses the executor, the mutex and the message list, so it must be joined before
    // those members are destroyed. It notices done_ within about 50 ms, the longest one runUntil
    // call waits. A thread still joinable at its own destruction would end the process.
    ~SingleInstanceTest() override {
        done_ = true;
        if (pump_.joinable()) pump_.join();
    }

    // Serves the first instance's hand-overs on a thread of their own, as
    // the application's event loop does: each message is kept, and answered
    // with `answer` once kept.
    void listen(PrimaryInstance& primary, PrimaryInstance::Answer answer = std::nullopt) {
        // The handler runs on the pump thread, hence the lock. An empty answer accepts the message
        // and a text refuses it with that reason; the message is kept in both cases.
        primary.listen(executor_, [this, answer](std::string message) {
            std::lock_guard lock(mutex_);
            received_.push_back(std::move(message));
            return answer;
        });
        // One pump is enough for the fixture, and assigning a new thread over one that is still
        // joinable would end the process.
        if (!pump_.joinable())
            pump_ = std::thread([this] {
                while (!done_) executor_.runUntil([this] { return done_.load(); }, std::chrono::milliseconds(50));
            });
    }
    // Returns a copy made under the lock, so the caller can compare it while the pump goes on
    // adding.
    std::vector<std::string> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

    test_support::TempDir dir_;
    base::ManualExecutor executor_;
    std::mutex mutex_;
    std::vector<std::string> received_;
    // Set by the destructor and read by the pump, both without mutex_, so it has to be atomic.
    std::atomic<bool> done_ = false;
    std::thread pump_;
};

TEST_F(SingleInstanceTest, ASecondStartHandsItsMessageToTheFirst) {
    SingleInstance::Claim first = SingleInstance::claim(dir_.path(), "vantoril", "activate");
    ASSERT_TRUE(first.primary);
    EXPECT_FALSE(first.handedOver);
    listen(*first.primary);

    for (const char* message : {"activate", "activate again"}) {
        // `first` is still in scope and holds the lock, so this claim can only hand over. It
        // returns no primary.
        SingleInstance::Claim second = SingleInstance::claim(dir_.path(), "vantoril", message);
        EXPECT_FALSE(second.primary);
        EXPECT_TRUE(second.handedOver);
    }
    // Each start learnt the answer once its message was handled.
    EXPECT_EQ(received(), (std::vector<std::string>{"activate", "activate again"}));
}

// The answer follows the handler: a message it refused fails its hand-over
// with the handler's reason, on one line.
TEST_F(SingleInstanceTest, ARefusedMessageFailsItsHandOverWithTheReason) {
    SingleInstance::Claim first = SingleInstance::claim(dir_.path(), "vantoril", "activate");
    ASSERT_TRUE(first.primary);
    listen(*first.primary, "The release ended nothing.\nIt came too early.");
    // Both ways of handing over must report a refusal alike, so the same message goes through each
    // in turn.
    for (bool toRunning : {true, false}) {
        SCOPED_TRACE(toRunning ? "sendToRunning" : "claim");
        try {
            if (toRunning)
                SingleInstance::sendToRunning(dir_.path(), "vantoril", "dictation release");
            else
                SingleInstance::claim(dir_.path(), "vantoril", "dictation release");
            ADD_FAILURE() << "no error";
        } catch (const SingleInstanceError& error) {
            EXPECT_EQ(error.kind(), SingleInstanceError::Kind::refused);
            // The line break in the handler's reason arrives as a space.
            EXPECT_STREQ(error.what(), "The release ended nothing. It came too early.");
        }
    }
    // Each refused message reached the handler exactly once: a refusal is final and does not lead
    // to another attempt.
    EXPECT_EQ(received().size(), 2u);
}

TEST_F(SingleInstanceTest, AStartWaitsForAFirstInstanceThatIsStillStarting) {
    SingleInstance::Claim first = SingleInstance::claim(dir_.path(), "vantoril", "activate");
    ASSERT_TRUE(first.primary);
    bool handedOver = false;
    std::thread second([&] { handedOver = SingleInstance::claim(dir_.path(), "vantoril", "activate").handedOver; });
    // Gives the second start time to find the lock held with nobody listening yet. It must keep
    // waiting through this gap instead of failing.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    listen(*first.primary);
    // The join also orders the thread's write to handedOver before the read below, so a plain bool
    // is enough.
    second.join();
    EXPECT_TRUE(handedOver);
}

TEST_F(SingleInstanceTest, AFirstInstanceThatNeverAnswersFailsTheHandOver) {
    SingleInstance::Claim first = SingleInstance::claim(dir_.path(), "vantoril", "activate");
    ASSERT_TRUE(first.primary);  // never listens
    try {
        // The short time-out keeps the test quick. The lock is held but no handler is attached, so
        // the error is handOverFailed and not notRunning.
        SingleInstance::claim(dir_.path(), "vantoril", "activate", {.handOverTimeout = std::chrono::milliseconds(300)});
        ADD_FAILURE() << "no error";
    } catch (const SingleInstanceError& error) {
        EXPECT_EQ(error.kind(), SingleInstanceError::Kind::handOverFailed);
    }
}

TEST_F(SingleInstanceTest, TheLockGoesWithTheFirstInstanceAndAStaleSocketIsReplaced) {
    {
        // This primary ends with the inner scope, and the claim after it must win the lock again.
        SingleInstance::Claim first = SingleInstance::claim(dir_.path(), "vantoril", "activate");
        ASSERT_TRUE(first.primary);
    }
    // A socket file left behind, as by a crash.
    SingleInstance::Claim crashed = SingleInstance::claim(dir_.path(), "vantoril", "activate");
    ASSERT_TRUE(crashed.primary);
    const fs::path socket = crashed.primary->socketPath();
    // Ending the primary also removes its socket file, which the next line checks before another
    // claim is made.
    crashed.primary.reset();
    ASSERT_FALSE(fs::exists(socket));
    SingleInstance::Claim next = SingleInstance::claim(dir_.path(), "vantoril", "activate");
    EXPECT_TRUE(next.primary);
}

TEST_F(SingleInstanceTest, RefusesUnsafeFoldersAndMessages) {
    // Read access for the group is enough for a refusal, even without write access.
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    EXPECT_THROW(SingleInstance::claim(dir_.path(), "vantoril", "activate"), SingleInstanceError);
    fs::permissions(dir_.path(), fs::perms::owner_all);
    fs::create_directory(dir_ / "real");
    fs::permissions(dir_ / "real", fs::perms::owner_all);
    // The link's target is itself an acceptable folder, so the refusal can only come from the
    // link.
    fs::create_directory_symlink(dir_ / "real", dir_ / "link");
    EXPECT_THROW(SingleInstance::claim(dir_ / "link", "vantoril", "activate"), SingleInstanceError);
    // A message travels as one line, so a line break inside it would split it in two. Nobody holds
    // the lock here, which shows that a message is checked even when the caller would become the
    // primary.
    EXPECT_THROW(SingleInstance::claim(dir_.path(), "vantoril", "two\nlines"), SingleInstanceError);
    EXPECT_THROW(SingleInstance::claim(dir_.path(), "vantoril", std::string(5000, 'x')), SingleInstanceError);
}

TEST_F(SingleInstanceTest, APeerThatSendsTooMuchIsDroppedAndTheNextIsServed) {
    SingleInstance::Claim first =
        SingleInstance::claim(dir_.path(), "vantoril", "activate", {.maximumMessageBytes = 16});
    ASSERT_TRUE(first.primary);
    listen(*first.primary);
    // The sender's own limit must exceed its 100 bytes, or it would refuse the message itself and
    // never test the primary's limit of 16. The 8 bytes of "activate" then fit, which shows that
    // the primary still serves after dropping a peer.
    SingleInstanceLimits quick{.maximumMessageBytes = 4096, .handOverTimeout = std::chrono::milliseconds(1000)};
    EXPECT_THROW(SingleInstance::claim(dir_.path(), "vantoril", std::string(100, 'x'), quick), SingleInstanceError);
    EXPECT_TRUE(SingleInstance::claim(dir_.path(), "vantoril", "activate").handedOver);
    EXPECT_EQ(received(), std::vector<std::string>{"activate"});
}

// Messages wait for the handler in a bounded number: a message beyond the
// limit is closed unheard, and one that waits is answered once handled.
TEST_F(SingleInstanceTest, MessagesWaitingForTheirAnswerAreBounded) {
    SingleInstance::Claim first =
        SingleInstance::claim(dir_.path(), "vantoril", "activate", {.maximumPendingAnswers = 1});
    ASSERT_TRUE(first.primary);
    // Nothing runs this executor until the test does, so the first message keeps the only pending
    // place occupied for as long as needed.
    base::ManualExecutor held;
    std::vector<std::string> handled;
    first.primary->listen(held, [&](std::string message) -> PrimaryInstance::Answer {
        handled.push_back(std::move(message));
        return std::nullopt;
    });
    std::atomic<bool> answered = false;
    // The error is caught inside the thread because one that left it would end the process. A
    // failed hand-over shows as `answered` staying false.
    std::thread waiting([&] {
        try {
            SingleInstance::sendToRunning(dir_.path(), "vantoril", "dictation press");
            answered = true;
        } catch (const SingleInstanceError&) {}
    });
    // The first message must be queued before the second is sent, or either of them could take the
    // single place.
    ASSERT_TRUE(test_support::pollUntil([&] { return held.pending() == 1; }));
    try {
        SingleInstance::sendToRunning(dir_.path(), "vantoril", "dictation release");
        ADD_FAILURE() << "a message beyond the limit was taken";
    } catch (const SingleInstanceError& error) {
        EXPECT_EQ(error.kind(), SingleInstanceError::Kind::handOverFailed);
    }
    // The message is queued but its handler has not run, so its sender must still be waiting.
    EXPECT_FALSE(answered);
    // The handler runs here on the test's own thread, so `handled` needs no lock.
    EXPECT_TRUE(held.runUntil([&] { return !handled.empty(); }));
    waiting.join();
    EXPECT_TRUE(answered);
    // Runs whatever is left, so that a second message queued by mistake would show up in
    // `handled`.
    held.runUntilIdle();
    EXPECT_EQ(handled, std::vector<std::string>{"dictation press"});
}

// A connection to the instance socket that sends nothing.
int idleConnection(const fs::path& socket) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address is zeroed and the copy stops one byte short of its size, so the path is always
    // terminated. A longer path would be cut.
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    // The caller owns the descriptor and must close it. A failed socket or connect call gives -1.
    return fd;
}

TEST_F(SingleInstanceTest, IdleConnectionsNeverKeepAMessageOut) {
    SingleInstance::Claim first = SingleInstance::claim(dir_.path(), "vantoril", "activate");
    ASSERT_TRUE(first.primary);
    listen(*first.primary);
    // More idle peers than the instance reads at once, each allowed the
    // whole connection time.
    std::vector<int> idle;
    for (int i = 0; i < 24; ++i) idle.push_back(idleConnection(first.primary->socketPath()));
    for (int fd : idle) ASSERT_GE(fd, 0);

    const auto begun = std::chrono::steady_clock::now();
    // If the idle peers kept this message out, the time-out of 1.5 s would turn that into an
    // exception.
    EXPECT_NO_THROW(SingleInstance::sendToRunning(dir_.path(), "vantoril", "dictation release",
                                                  {.handOverTimeout = std::chrono::milliseconds(1500)}));
    // Well within one connection's time: it did not wait behind the idle ones.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, SingleInstanceLimits{}.connectionTimeout);
    EXPECT_EQ(received(), std::vector<std::string>{"dictation release"});
    // Closed only after the checks, so that the connections stay open and idle throughout the
    // hand-over.
    for (int fd : idle) ::close(fd);
}

// Sends `line` to the socket from a child process whose effective user is
// another one (it keeps root's right to reach the private folder); its exit
// status: 0 the instance accepted the line, 1 it did not, 2 the child could
// not act as another user.
int exitStatusOfOtherUsersHandOver(const fs::path& socket, const std::string& line) {
    pid_t child = ::fork();
    if (child == 0) {
        // Without this securebit, the kernel would drop the effective capabilities when the
        // effective user leaves root, and the child could not reach the socket in the private
        // folder. The -1 arguments leave the real and saved users unchanged.
        if (::prctl(PR_SET_SECUREBITS, SECBIT_NO_SETUID_FIXUP) != 0 || ::syscall(SYS_setresuid, -1, 65534, -1) != 0)
            ::_exit(2);
        int fd = idleConnection(socket);
        if (fd < 0) ::_exit(2);
        const std::string text = line + "\n";
        // MSG_NOSIGNAL turns a connection that the instance has already closed into an error,
        // where SIGPIPE would kill the child and hide the result.
        if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) ::_exit(1);
        pollfd p{fd, POLLIN, 0};
        char answer[8] = {};
        // Waits up to 3 s for an answer. A recv of 0 means that the instance closed the connection
        // without one, which counts as not accepted.
        if (::poll(&p, 1, 3000) <= 0 || ::recv(fd, answer, sizeof answer - 1, 0) <= 0) ::_exit(1);
        ::_exit(std::string(answer) == "ok\n" ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child killed by a signal has no exit status and is reported as 2, which the caller cannot
    // mistake for a refusal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}

TEST_F(SingleInstanceTest, AnotherUsersPeerIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
    SingleInstance::Claim first = SingleInstance::claim(dir_.path(), "vantoril", "activate");
    ASSERT_TRUE(first.primary);
    listen(*first.primary);

    // The status must be 1, since 2 would mean that the user was never changed. The message sent
    // next by the instance's own user must get through and be the only one kept.
    EXPECT_EQ(exitStatusOfOtherUsersHandOver(first.primary->socketPath(), "dictation press"), 1);
    SingleInstance::sendToRunning(dir_.path(), "vantoril", "dictation release");
    EXPECT_EQ(received(), std::vector<std::string>{"dictation release"});
}

}  // namespace

TEST_F(SingleInstanceTest, SendingToTheRunningInstanceNeverStartsOne) {
    auto expectNotRunning = [&] {
        try {
            SingleInstance::sendToRunning(dir_.path(), "vantoril", "dictation press");
            ADD_FAILURE() << "no error";
        } catch (const SingleInstanceError& error) {
            EXPECT_EQ(error.kind(), SingleInstanceError::Kind::notRunning);
        }
    };
    // Nobody has claimed the name yet, so the kind is notRunning; handOverFailed is for a lock
    // holder that does not answer.
    expectNotRunning();
    // It took no lock: a start after it is still the first instance.
    {
        SingleInstance::Claim first = SingleInstance::claim(dir_.path(), "vantoril", "activate");
        ASSERT_TRUE(first.primary);
        listen(*first.primary);
        SingleInstance::sendToRunning(dir_.path(), "vantoril", "dictation press");
        SingleInstance::sendToRunning(dir_.path(), "vantoril", "dictation release");
        EXPECT_EQ(received(), (std::vector<std::string>{"dictation press", "dictation release"}));
    }
    // The lock file stays behind an instance that ended.
    expectNotRunning();
}

// What the command-line tool asks before it starts the application: only a
// held lock of that very name counts, and asking never takes it.
TEST_F(SingleInstanceTest, IsRunningAsksTheLockWithoutTakingIt) {
    EXPECT_FALSE(SingleInstance::isRunning(dir_.path(), "vantoril"));
    {
        // This name begins with the one asked about, so matching by prefix would wrongly report
        // the shorter name as running.
        SingleInstance::Claim other = SingleInstance::claim(dir_.path(), "vantoril-app.vantoril.qa.other", "activate");
        ASSERT_TRUE(other.primary);
        EXPECT_FALSE(SingleInstance::isRunning(dir_.path(), "vantoril"));
        EXPECT_TRUE(SingleInstance::isRunning(dir_.path(), "vantoril-app.vantoril.qa.other"));
    }
    {
        SingleInstance::Claim first = SingleInstance::claim(dir_.path(), "vantoril", "activate");
        ASSERT_TRUE(first.primary);
        EXPECT_TRUE(SingleInstance::isRunning(dir_.path(), "vantoril"));
    }
    EXPECT_FALSE(SingleInstance::isRunning(dir_.path(), "vantoril"));
    // Winning this claim proves that the earlier questions left the lock free.
    EXPECT_TRUE(SingleInstance::claim(dir_.path(), "vantoril", "activate").primary);
}
