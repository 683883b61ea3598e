// The test daemon's microphone feeds: a pipe source reads its FIFO only while
// something records from it, so a feed into a microphone nobody records
// from must end with a message instead of waiting for ever, and the daemon
// going away must end it at once.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/pulse/pulse_connection.h"
#include "support/common/poll.h"
#include "support/pulse/pulse_daemon.h"

namespace {

using namespace std::chrono_literals;

// More than the FIFO holds (64 KiB), so a feed nobody reads cannot end by
// filling it.
const auto kSentence = test_support::sineS16(440, 1.5, 48000, 0.5);

// What waitForFeeds threw; nothing when it returned.
std::optional<std::string> feedFailure(test_support::PulseDaemon& daemon) {
    try {
        daemon.waitForFeeds();
        return std::nullopt;
    } catch (const std::runtime_error& error) {
        return error.what();
    }
}

TEST(PulseDaemonFeedTest, AFeedEndsWhetherOrNotSomethingRecordsAndSaysWhenNothingDoes) {
    struct Case {
        const char* name;
        bool recorded;
        bool looped;
    };
    for (const Case& c : {Case{"recorded", true, false}, Case{"not recorded", false, false},
                          Case{"looped, not recorded", false, true}}) {
        SCOPED_TRACE(c.name);
        test_support::PulseDaemon daemon(5s);
        daemon.loadPipeSource("mic", 48000, 1);
        std::unique_ptr<platform::PulseConnection> connection;
        std::unique_ptr<platform::PulseRecordStream> stream;
        std::atomic<std::size_t> received{0};
        if (c.recorded) {
            connection = platform::PulseConnection::connect("test");
            stream = connection->record({"mic", {48000, 1}, 512, "test"},
                                        {[&](const float*, std::size_t frames, double) { received += frames; }, {}});
        }
        if (c.looped) {
            daemon.loopInRealTime("mic", kSentence);
        } else {
            daemon.feedInRealTime("mic", kSentence);
        }
        const auto failure = feedFailure(daemon);
        if (c.recorded) {
            EXPECT_EQ(failure, std::nullopt);
            EXPECT_TRUE(test_support::pollUntil([&] { return received >= kSentence.size(); },
                                                test_support::kMachineBound, 10ms))
                << "the recording got " << received << " of " << kSentence.size() << " samples";
        } else {
            EXPECT_THAT(failure.value_or("a feed nobody read ended without a word"),
                        testing::AllOf(testing::HasSubstr("the source \"mic\" took"),
                                       testing::HasSubstr("then nothing for 5 s: nothing records from it")));
        }
        if (stream) stream->stop();
    }
}

TEST(PulseDaemonFeedTest, TheDaemonGoingAwayEndsAFeedThatWaitsForRoom) {
    auto daemon = std::make_unique<test_support::PulseDaemon>(test_support::kMachineBound);
    daemon->loadPipeSource("mic", 48000, 1);
    daemon->feed("mic", kSentence);
    // The feed has filled the FIFO and waits for room that never comes.
    std::this_thread::sleep_for(500ms);
    const auto before = std::chrono::steady_clock::now();
    daemon.reset();
    // Far less than the 30 s after which a daemon without clients leaves by
    // itself, which would end the feed too.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 20s) << "the daemon waited for a feed nobody read to end";
}

}  // namespace
