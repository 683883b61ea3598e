/*
 * Runs the suppression service against a fake media player on a test session bus and an output
 * that only records its calls. A session begins by pausing the player or by lowering or muting the
 * output, and ending it undoes that unless the player was changed meanwhile. Helper processes make
 * such changes between begin and end, and the tests read the player's status back over the bus.
 * The last test checks separately when two media descriptions count as the same item.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/delivery/playback_suppression_service.h"
#include "base/concurrency/manual_executor.h"
#include "support/common/poll.h"
#include "support/dbus/session_bus.h"

namespace vantoril::app {
namespace {

const std::string kPlayer = "org.mpris.MediaPlayer2.fake";
using Kind = PlaybackSuppressionService::StateKind;

// Records what the service asks of the output; the PulseAudio controller
// has its own tests against a real server.
struct RecordingOutput : SystemOutputControlling {
    // Kept in call order for the whole test unless cleared, so a missing, extra or misplaced call
    // fails the comparison.
    std::vector<std::string> calls;
    std::optional<OutputSuppressionToken> suppress(OutputSuppressionMode mode) override {
        calls.push_back(mode == OutputSuppressionMode::mute ? "mute" : "lower");
        return OutputSuppressionToken{"spk", {}};
    }
    void restore(const OutputSuppressionToken&) override { calls.push_back("restore"); }
};

// Owns the flow and runs it to its end on a fresh executor; result() then throws if the flow ended
// with an error.
void run(base::Async<void> flow) {
    base::ManualExecutor executor;
    flow.start(executor);
    ASSERT_TRUE(executor.runUntil([&] { return flow.isDone(); }));
    flow.result();
}

// Sends the fake player's test-only Set call.
void setPlayer(const test_support::SessionBus& bus, const std::string& status, const std::string& track,
               const std::string& title) {
    pid_t pid = test_support::spawn({"/usr/bin/python3", "-c",
                                     "import dbus,sys; dbus.SessionBus().get_object('" + kPlayer +
                                         "','/org/mpris/MediaPlayer2').Set(sys.argv[1],sys.argv[2],sys.argv[3],"
                                         "dbus_interface='org.example.FakePlayer')",
                                     status, track, title},
                                    -1, {"DBUS_SESSION_BUS_ADDRESS=" + bus.address()});
    int status_ = 0;
    ::waitpid(pid, &status_, 0);
    // A D-Bus call that fails makes the script exit with a nonzero code, so it is reported here.
    // Having waited for the exit, the test can count on the new state.
    ASSERT_EQ(status_, 0);
}

// Makes the fake player's Pause fail: "refuse" (it keeps playing),
// "pauseAndFail" (it pauses but answers with an error) or "" (it works).
void failPause(const test_support::SessionBus& bus, const std::string& how) {
    pid_t pid = test_support::spawn({"/usr/bin/python3", "-c",
                                     "import dbus,sys; dbus.SessionBus().get_object('" + kPlayer +
                                         "','/org/mpris/MediaPlayer2').FailPause(sys.argv[1],"
                                         "dbus_interface='org.example.FakePlayer')",
                                     how},
                                    -1, {"DBUS_SESSION_BUS_ADDRESS=" + bus.address()});
    int status_ = 0;
    ::waitpid(pid, &status_, 0);
    ASSERT_EQ(status_, 0);
}

class PlaybackSuppressionTest : public ::testing::Test {
protected:
    void startPlayer(const std::string& status) {
        player_.emplace(bus_, "fake", status, "/track/1", "Song One");
        // The player may take a moment to appear on the bus. If a session began before that, the
        // service would find nothing to pause.
        ASSERT_TRUE(test_support::pollUntil([&] { return client_.player(kPlayer).has_value(); }));
    }
    std::string status() { return client_.player(kPlayer).value_or(platform::MprisPlayerState{}).playbackStatus; }

    // The order matters: the client needs the bus address, the controller the client, and the
    // service both controllers. Destruction runs the other way, so the service goes first and the
    // bus last.
    test_support::SessionBus bus_;
    platform::MprisClient client_{bus_.address(), std::chrono::seconds(2)};
    std::optional<test_support::FakeMediaPlayer> player_;
    MprisMediaRemoteController media_{client_};
    RecordingOutput output_;
    PlaybackSuppressionService service_{media_, output_};
};

TEST_F(PlaybackSuppressionTest, PausesThePlayingItemAndResumesIt) {
    startPlayer("Playing");
    run(service_.begin(PlaybackBehavior::pause, base::UUID::random()));
    EXPECT_EQ(service_.stateKind(), Kind::mediaPaused);
    EXPECT_EQ(status(), "Paused");
    run(service_.end());
    EXPECT_EQ(status(), "Playing");
    EXPECT_TRUE(output_.calls.empty());
}

TEST_F(PlaybackSuppressionTest, LeavesMediaTheUserChangedOrRestarted) {
    struct Case {
        const char* name;
        std::string status;
        std::string track;
        std::string title;
    };
    const Case cases[] = {
        {"another item, not playing", "Paused", "/track/2", "Song Two"},
        {"played again by the user", "Playing", "/track/1", "Song One"},
        {"stopped by the user", "Stopped", "/track/1", "Song One"},
    };
    startPlayer("Playing");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setPlayer(bus_, "Playing", "/track/1", "Song One");
        run(service_.begin(PlaybackBehavior::pause, base::UUID::random()));
        ASSERT_EQ(status(), "Paused");
        // The change comes while the service holds the player paused. Ending must then leave it
        // alone: a stopped player stays stopped, and Song Two is not started.
        setPlayer(bus_, c.status, c.track, c.title);
        run(service_.end());
        EXPECT_EQ(status(), c.status);
    }
}

// A Pause that fails: the player still reads paused (so it was paused and
// is resumed at the end), or it still plays (so the output is muted instead
// and the player is never sent Play).
TEST_F(PlaybackSuppressionTest, AFailedPauseIsCheckedAndFallsBackToMuting) {
    struct Case {
        const char* failure;
        Kind during;
        std::string statusDuring;
        std::vector<std::string> outputCalls;
    };
    const Case cases[] = {
        {"pauseAndFail", Kind::mediaPaused, "Paused", {}},
        {"refuse", Kind::outputSuppressed, "Playing", {"mute", "restore"}},
    };
    startPlayer("Playing");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failure);
        setPlayer(bus_, "Playing", "/track/1", "Song One");
        failPause(bus_, c.failure);
        output_.calls.clear();
        run(service_.begin(PlaybackBehavior::pause, base::UUID::random()));
        EXPECT_EQ(service_.stateKind(), c.during);
        EXPECT_EQ(status(), c.statusDuring);
        run(service_.end());
        // Both rows reach Playing, but by different ways: the first was paused and resumed, the
        // second never stopped. The output calls tell them apart.
        EXPECT_EQ(status(), "Playing");
        EXPECT_EQ(output_.calls, c.outputCalls);
    }
}

// With no player there is nothing to silence. When the bus cannot be read, something may still be
// playing, so the output is muted.
TEST_F(PlaybackSuppressionTest, WithoutMediaNothingOrMuteWhenTheBusCannotBeRead) {
    run(service_.begin(PlaybackBehavior::pause, base::UUID::random()));  // no player on the bus
    EXPECT_EQ(service_.stateKind(), Kind::unchanged);
    run(service_.end());
    EXPECT_TRUE(output_.calls.empty());

    platform::MprisClient nowhere("unix:path=/nonexistent/bus");
    MprisMediaRemoteController unreachable(nowhere);
    // Shares the recording output, still empty at this point, so the list below holds this
    // service's calls alone.
    PlaybackSuppressionService blind(unreachable, output_);
    run(blind.begin(PlaybackBehavior::pause, base::UUID::random()));
    EXPECT_EQ(blind.stateKind(), Kind::outputSuppressed);
    run(blind.end());
    EXPECT_EQ(output_.calls, (std::vector<std::string>{"mute", "restore"}));
}

TEST_F(PlaybackSuppressionTest, OutputBehavioursAndImmediateEnd) {
    startPlayer("Playing");
    run(service_.begin(PlaybackBehavior::keepPlaying, base::UUID::random()));
    EXPECT_EQ(service_.stateKind(), Kind::unchanged);
    run(service_.begin(PlaybackBehavior::lowerVolume, base::UUID::random()));
    EXPECT_EQ(service_.stateKind(), Kind::outputSuppressed);
    run(service_.begin(PlaybackBehavior::mute, base::UUID::random()));  // ends the previous session first
    service_.endImmediately();
    // keepPlaying adds nothing. The first restore comes from beginning the mute session while the
    // lowered one is open, the last from endImmediately.
    EXPECT_EQ(output_.calls, (std::vector<std::string>{"lower", "restore", "mute", "restore"}));
    EXPECT_EQ(status(), "Playing");

    run(service_.begin(PlaybackBehavior::pause, base::UUID::random()));
    EXPECT_EQ(status(), "Paused");
    // No executor runs this, so Play must have been sent by the time it returns.
    service_.endImmediately();
    EXPECT_EQ(service_.stateKind(), Kind::idle);
    EXPECT_EQ(status(), "Playing");
}

TEST(MediaIdentity, SameItemRule) {
    struct Case {
        MediaPlaybackIdentity a, b;
        bool same;
    };
    // A different first field rules out a match whatever else agrees. Equal ids are enough even
    // when the titles are A and B. With ids 1 and 2, a title on one side only gives no match; an
    // id missing on one side, with no titles at all, still counts as the same.
    const Case cases[] = {
        {{"p", "1", "A"}, {"q", "1", "A"}, false},
        {{"p", "1", "A"}, {"p", "1", "B"}, true},
        {{"p", "1", "A"}, {"p", "2", "A"}, true},  // titles decide when ids differ
        {{"p", "1", std::nullopt}, {"p", "2", "A"}, false},
        {{"p", std::nullopt, std::nullopt}, {"p", "2", std::nullopt}, true},
    };
    for (const Case& c : cases) EXPECT_EQ(isSameMediaItem(c.a, c.b), c.same);
}

}  // namespace
}  // namespace vantoril::app
