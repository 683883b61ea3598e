#include "platform/desktop/single_instance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "base/concurrency/manual_executor.h"
#include "support/common/temp_dir.h"

namespace {

using namespace platform::desktop;
namespace fs = std::filesystem;

class SingleInstanceTest : public ::testing::Test {
protected:
    SingleInstanceTest() { fs::permissions(dir_.path(), fs::perms::owner_all); }
    test_support::TempDir dir_;
    base::ManualExecutor executor_;
};

TEST_F(SingleInstanceTest, ASecondStartHandsItsMessageToTheFirst) {
    SingleInstance::Claim first = SingleInstance::claim(dir_.path(), "vantoril", "activate");
    ASSERT_TRUE(first.primary);
    EXPECT_FALSE(first.handedOver);
    std::vector<std::string> received;
    first.primary->listen(executor_, [&](std::string message) { received.push_back(std::move(message)); });

    for (const char* message : {"activate", "activate again"}) {
        SingleInstance::Claim second = SingleInstance::claim(dir_.path(), "vantoril", message);
        EXPECT_FALSE(second.primary);
        EXPECT_TRUE(second.handedOver);
    }
    ASSERT_TRUE(executor_.runUntil([&] { return received.size() == 2; }));
    EXPECT_EQ(received, (std::vector<std::string>{"activate", "activate again"}));
}

TEST_F(SingleInstanceTest, AStartWaitsForAFirstInstanceThatIsStillStarting) {
    SingleInstance::Claim first = SingleInstance::claim(dir_.path(), "vantoril", "activate");
    ASSERT_TRUE(first.primary);
    bool handedOver = false;
    std::thread second([&] { handedOver = SingleInstance::claim(dir_.path(), "vantoril", "activate").handedOver; });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    first.primary->listen(executor_, [](std::string) {});
    second.join();
    EXPECT_TRUE(handedOver);
}

TEST_F(SingleInstanceTest, AFirstInstanceThatNeverAnswersFailsTheHandOver) {
    SingleInstance::Claim first = SingleInstance::claim(dir_.path(), "vantoril", "activate");
    ASSERT_TRUE(first.primary);  // never listens
    try {
        SingleInstance::claim(dir_.path(), "vantoril", "activate", {.handOverTimeout = std::chrono::milliseconds(300)});
        ADD_FAILURE() << "no error";
    } catch (const SingleInstanceError& error) {
        EXPECT_EQ(error.kind(), SingleInstanceError::Kind::handOverFailed);
    }
}

TEST_F(SingleInstanceTest, TheLockGoesWithTheFirstInstanceAndAStaleSocketIsReplaced) {
    {
        SingleInstance::Claim first = SingleInstance::claim(dir_.path(), "vantoril", "activate");
        ASSERT_TRUE(first.primary);
    }
    // A socket file left behind, as by a crash.
    SingleInstance::Claim crashed = SingleInstance::claim(dir_.path(), "vantoril", "activate");
    ASSERT_TRUE(crashed.primary);
    const fs::path socket = crashed.primary->socketPath();
    crashed.primary.reset();
    ASSERT_FALSE(fs::exists(socket));
    SingleInstance::Claim next = SingleInstance::claim(dir_.path(), "vantoril", "activate");
    EXPECT_TRUE(next.primary);
}

TEST_F(SingleInstanceTest, RefusesUnsafeFoldersAndMessages) {
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    EXPECT_THROW(SingleInstance::claim(dir_.path(), "vantoril", "activate"), SingleInstanceError);
    fs::permissions(dir_.path(), fs::perms::owner_all);
    fs::create_directory(dir_ / "real");
    fs::permissions(dir_ / "real", fs::perms::owner_all);
    fs::create_directory_symlink(dir_ / "real", dir_ / "link");
    EXPECT_THROW(SingleInstance::claim(dir_ / "link", "vantoril", "activate"), SingleInstanceError);
    EXPECT_THROW(SingleInstance::claim(dir_.path(), "vantoril", "two\nlines"), SingleInstanceError);
    EXPECT_THROW(SingleInstance::claim(dir_.path(), "vantoril", std::string(5000, 'x')), SingleInstanceError);
}

TEST_F(SingleInstanceTest, APeerThatSendsTooMuchIsDroppedAndTheNextIsServed) {
    SingleInstance::Claim first =
        SingleInstance::claim(dir_.path(), "vantoril", "activate", {.maximumMessageBytes = 16});
    ASSERT_TRUE(first.primary);
    std::vector<std::string> received;
    first.primary->listen(executor_, [&](std::string message) { received.push_back(std::move(message)); });
    SingleInstanceLimits quick{.maximumMessageBytes = 4096, .handOverTimeout = std::chrono::milliseconds(1000)};
    EXPECT_THROW(SingleInstance::claim(dir_.path(), "vantoril", std::string(100, 'x'), quick), SingleInstanceError);
    EXPECT_TRUE(SingleInstance::claim(dir_.path(), "vantoril", "activate").handedOver);
    ASSERT_TRUE(executor_.runUntil([&] { return !received.empty(); }));
    EXPECT_EQ(received, std::vector<std::string>{"activate"});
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
    expectNotRunning();
    // It took no lock: a start after it is still the first instance.
    {
        SingleInstance::Claim first = SingleInstance::claim(dir_.path(), "vantoril", "activate");
        ASSERT_TRUE(first.primary);
        std::vector<std::string> received;
        first.primary->listen(executor_, [&](std::string message) { received.push_back(std::move(message)); });
        SingleInstance::sendToRunning(dir_.path(), "vantoril", "dictation press");
        SingleInstance::sendToRunning(dir_.path(), "vantoril", "dictation release");
        ASSERT_TRUE(executor_.runUntil([&] { return received.size() == 2; }));
        EXPECT_EQ(received, (std::vector<std::string>{"dictation press", "dictation release"}));
    }
    // The lock file stays behind an instance that ended.
    expectNotRunning();
}

// What the command-line tool asks before it starts the application: only a
// held lock of that very name counts, and asking never takes it.
TEST_F(SingleInstanceTest, IsRunningAsksTheLockWithoutTakingIt) {
    EXPECT_FALSE(SingleInstance::isRunning(dir_.path(), "vantoril"));
    {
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
    EXPECT_TRUE(SingleInstance::claim(dir_.path(), "vantoril", "activate").primary);
}
