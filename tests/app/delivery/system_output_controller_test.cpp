/*
 * Drives a real controller against a private PulseAudio daemon and checks that suppressing the
 * output and undoing it leave each sink as the user wants it. A suppression lowers or mutes the
 * default sink, hands back a token of what it changed and leaves a record on disk; a restore works
 * from the token, and a later start works from the record alone. The daemon, the connection and
 * the record's path are shared by the controllers of one test, so a fresh controller can stand for
 * the next run of the program. In both ways back, a setting the user has changed since is left
 * alone and the record is gone afterwards.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/delivery/system_output_controller.h"
#include "platform/pulse/pulse_connection.h"
#include "support/common/temp_dir.h"
#include "support/pulse/pulse_daemon.h"

namespace vantoril::app {
namespace {

using Property = OutputPropertySnapshot::Property;

// A private PulseAudio with two outputs: "spk" (the default) and "hp".
class SystemOutputTest : public ::testing::Test {
protected:
    // The two sinks get different volumes, so a value written to the wrong one shows up in the
    // checks.
    void SetUp() override {
        daemon_.loadNullSink("hp");
        daemon_.setDefaultSink("spk");
        connection_ = platform::PulseConnection::connect("output-test");
        ASSERT_TRUE(connection_->setSinkVolume("spk", 0.60));
        ASSERT_TRUE(connection_->setSinkVolume("hp", 0.80));
    }
    // Asks the connection anew on each call, so a test sees the sink's present state; the sink
    // must exist, as the result is used unchecked.
    double volume(const std::string& sink) { return connection_->sinkNamed(sink)->volume; }
    bool muted(const std::string& sink) { return connection_->sinkNamed(sink)->muted; }
    // A new controller on each call, with nothing carried over from an earlier one except the
    // connection and the record's path.
    PulseSystemOutputController controller() { return PulseSystemOutputController(connection_, record()); }
    std::filesystem::path record() const { return folder_.path() / "state" / "output-restore.json"; }

    // Declared first, so destroyed last: the connection goes before the daemon it talks to.
    test_support::PulseDaemon daemon_;
    test_support::TempDir folder_;
    std::shared_ptr<platform::PulseConnection> connection_;
};

TEST_F(SystemOutputTest, LowersAndRestoresUnlessTheUserMovedTheVolume) {
    struct Case {
        const char* name;
        double start;
        std::optional<double> userMovesTo;
        std::optional<std::string> switchDefaultTo;
        double during;
        double after;
        std::size_t snapshots;
    };
    // The snapshot count tells whether anything was changed: 0.60 drops to 0.15 and gives one
    // snapshot, while 0.10 is already below that and gives none, though a token still comes back.
    const Case cases[] = {
        {"0.60 -> 0.15 -> 0.60", 0.60, std::nullopt, std::nullopt, 0.15, 0.60, 1},
        {"already low: nothing to change", 0.10, std::nullopt, std::nullopt, 0.10, 0.10, 0},
        {"the user's new volume stays", 0.60, 0.40, std::nullopt, 0.40, 0.40, 1},
        {"restored on the changed output after a switch", 0.60, std::nullopt, "hp", 0.15, 0.60, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The last case leaves "hp" as the default, so each case sets its own starting point.
        daemon_.setDefaultSink("spk");
        ASSERT_TRUE(connection_->setSinkVolume("spk", c.start));
        auto output = controller();
        std::optional<OutputSuppressionToken> token = output.suppress(OutputSuppressionMode::lowerVolume);
        ASSERT_TRUE(token);
        EXPECT_EQ(token->sinkName, "spk");
        EXPECT_EQ(token->snapshots.size(), c.snapshots);
        if (c.userMovesTo) ASSERT_TRUE(connection_->setSinkVolume("spk", *c.userMovesTo));
        if (c.switchDefaultTo) daemon_.setDefaultSink(*c.switchDefaultTo);
        EXPECT_NEAR(volume("spk"), c.during, 0.001);
        // The token names the sink, so the restore goes to "spk" even when "hp" has become the
        // default; "hp" has to stay at 0.80 throughout.
        output.restore(*token);
        EXPECT_NEAR(volume("spk"), c.after, 0.001);
        EXPECT_NEAR(volume("hp"), 0.80, 0.001);
        EXPECT_FALSE(std::filesystem::exists(record()));
    }
}

TEST_F(SystemOutputTest, MutesAndUnmutesOnlyWhatItMuted) {
    auto output = controller();
    // Muting must not touch the volume, which stays at 0.60.
    auto token = output.suppress(OutputSuppressionMode::mute);
    ASSERT_TRUE(token);
    EXPECT_TRUE(muted("spk"));
    EXPECT_NEAR(volume("spk"), 0.60, 0.001);
    output.restore(*token);
    EXPECT_FALSE(muted("spk"));

    // Muted by the user before the capture: left muted afterwards.
    ASSERT_TRUE(connection_->setSinkMute("spk", true));
    token = output.suppress(OutputSuppressionMode::mute);
    ASSERT_TRUE(token);
    // With no snapshot in the token the restore has nothing to undo, which is what keeps the
    // user's own mute.
    EXPECT_TRUE(token->snapshots.empty());
    output.restore(*token);
    EXPECT_TRUE(muted("spk"));

    // Unmuted by the user during the capture: not touched again.
    ASSERT_TRUE(connection_->setSinkMute("spk", false));
    token = output.suppress(OutputSuppressionMode::mute);
    ASSERT_TRUE(connection_->setSinkMute("spk", false));
    // The volume moves as well, so a restore that wrote the old 0.60 back would be caught.
    ASSERT_TRUE(connection_->setSinkVolume("spk", 0.30));
    output.restore(*token);
    EXPECT_FALSE(muted("spk"));
    EXPECT_NEAR(volume("spk"), 0.30, 0.001);
}

TEST_F(SystemOutputTest, AChangeLeftByACrashIsRestoredAtTheNextStart) {
    {
        // The block ends the controller without a restore. Its destructor must not undo the
        // change, or the record and the 0.15 checked below would be gone.
        auto crashed = controller();
        ASSERT_TRUE(crashed.suppress(OutputSuppressionMode::lowerVolume));
        // no restore: the process ended here
    }
    EXPECT_TRUE(std::filesystem::exists(record()));
    EXPECT_NEAR(volume("spk"), 0.15, 0.001);
    controller().restorePendingFromPreviousRun();
    EXPECT_NEAR(volume("spk"), 0.60, 0.001);
    EXPECT_FALSE(std::filesystem::exists(record()));

    // A record that is a link, or garbage, is dropped without being followed.
    std::filesystem::create_directories(record().parent_path());
    // The linked file is a valid record whose applied 0.6 matches the present volume, so following
    // the link would raise the sink to 0.9.
    std::filesystem::path elsewhere = folder_.path() / "elsewhere.json";
    std::ofstream(elsewhere)
        << R"({"sinkName":"spk","snapshots":[{"property":"volume","original":0.9,"applied":0.6}]})";
    std::filesystem::create_symlink(elsewhere, record());
    controller().restorePendingFromPreviousRun();
    EXPECT_NEAR(volume("spk"), 0.60, 0.001);
    // A plain exists() follows links; symlink_status looks at the link itself, which has to be
    // gone while its target remains.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(record())));
    EXPECT_TRUE(std::filesystem::exists(elsewhere));
    std::ofstream(record()) << "not json";
    controller().restorePendingFromPreviousRun();
    EXPECT_FALSE(std::filesystem::exists(record()));
}

// A crash during a mute leaves the sink muted; by the next start the user
// may have unmuted it and muted it again, for their own reasons.
TEST_F(SystemOutputTest, AMuteLeftByACrashIsUndoneOnlyWhileTheSinkIsAsWeLeftIt) {
    struct Case {
        const char* name;
        std::optional<double> userVolume;  // the user moved the volume, then muted again
        bool recordWithoutVolume;          // a record written before the change was made
        bool mutedAfter;
    };
    const Case cases[] = {
        {"untouched: unmuted", std::nullopt, false, false},
        {"the user moved the volume and muted again: stays muted", 0.40, false, true},
        {"a record that does not prove the change: stays muted", std::nullopt, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(connection_->setSinkMute("spk", false));
        ASSERT_TRUE(connection_->setSinkVolume("spk", 0.60));
        {
            auto crashed = controller();
            ASSERT_TRUE(crashed.suppress(OutputSuppressionMode::mute));
        }
        ASSERT_TRUE(muted("spk"));
        ASSERT_TRUE(std::filesystem::exists(record()));
        if (c.recordWithoutVolume) {
            // Replaces the record by one whose mute snapshot lacks the volume at the time of the
            // mute, so there is nothing to compare the sink with.
            std::ofstream(record(), std::ios::trunc)
                << R"({"sinkName":"spk","snapshots":[{"property":"mute","original":0,"applied":1}]})";
        }
        if (c.userVolume) {
            // The sink ends up muted just as the crash left it; only the volume, 0.40 instead of
            // 0.60, shows that this mute is the user's.
            ASSERT_TRUE(connection_->setSinkMute("spk", false));
            ASSERT_TRUE(connection_->setSinkVolume("spk", *c.userVolume));
            ASSERT_TRUE(connection_->setSinkMute("spk", true));
        }
        controller().restorePendingFromPreviousRun();
        EXPECT_EQ(muted("spk"), c.mutedAfter);
        // The record goes even when the mute stays, so a later start does not judge it again.
        EXPECT_FALSE(std::filesystem::exists(record()));
    }
}

TEST(OutputSuppressionToken, RecordRoundTrips) {
    // The mute snapshot carries a fourth value, the volume, and the volume snapshot goes without
    // it; both forms must survive the trip.
    OutputSuppressionToken token{"alsa_output.pci", {{Property::mute, 0, 1, 0.6}, {Property::volume, 0.6, 0.15}}};
    EXPECT_EQ(base::json::decode<OutputSuppressionToken>(base::json::encode(token)), token);
    // An unknown property fails the whole decoding instead of being skipped.
    EXPECT_THROW(base::json::decode<OutputSuppressionToken>(
                     R"({"sinkName":"a","snapshots":[{"property":"bass","original":0,"applied":1}]})"),
                 base::json::DecodingError);
}

}  // namespace
}  // namespace vantoril::app
