// Curating the speaker database: permanence, merges and their direction,
// moving one sample, and the removals.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/log/capture_log_sink.h"
#include "base/log/log_sink.h"
#include "base/time/manual_clock.h"
#include "diarizer_fixture.h"
#include "ossavin/diarizer/speaker_manager.h"
#include "ossavin/diarizer/vdsp_operations.h"

namespace ossavin {
namespace {

using Vector = std::vector<float>;
using Pair = SpeakerManager::MergeablePair;
using testing::at;
using testing::voice256;

// Gives every test its own log capture, clock and segment id, while database() builds a fresh set
// of speakers on each call, so a removal or merge in one case can't leak into the next. The sink
// must be declared before the scoped registration that takes it, because members are initialised
// in declaration order.
class MaintenanceTest : public ::testing::Test {
protected:
    // Speakers "a" and "b" close together, "c" far away; "a" with two
    // samples sharing one segment id.
    SpeakerManager database(bool aPermanent = false, bool bPermanent = false) {
        // The angles set the cosine distances: "a" and "b" are 1 − cos 0.2 ≈ 0.02 apart, while "c"
        // is about 0.93 from both. The numbers after the embeddings are duration and update count,
        // and the second date is the last update, which the inactivity removals compare.
        SpeakerManager db(0.5f, 0.3f, 1.0f, 2.0f, clock);
        db.upsertSpeaker("a", "Ann", voice256(0), 3, {sample(1), sample(2), sample(3)}, 2, at(0), at(10), aPermanent);
        db.upsertSpeaker("b", "Bob", voice256(0.2), 4, {sample(4)}, 5, at(0), at(20), bPermanent);
        db.upsertSpeaker("c", "Cy", voice256(1.5, 2), 1, {}, 1, at(0), at(30), false);
        return db;
    }
    // Sample 2 alone carries the shared id, so a test can name that one sample; the others get
    // random ids. The timestamp n identifies a sample after it has moved.
    RawEmbedding sample(int n) {
        return RawEmbedding(n == 2 ? shared : base::UUID::random(), voice256(0.01 * n), at(n));
    }

    base::UUID shared = base::UUID::random();
    std::shared_ptr<base::CaptureLogSink> sink = std::make_shared<base::CaptureLogSink>();
    base::ScopedLogSinks sinks{{sink}};
    // Now is fixed at second 100, later than the three update dates, so inactivity periods
    // translate into exact cut-offs.
    base::ManualClock clock{base::fromSystemTime(at(100))};
};

TEST_F(MaintenanceTest, Permanence) {
    auto db = database();
    db.makeSpeakerPermanent("z");
    EXPECT_TRUE(sink->contains("Failed to mark speaker z as permanent (speaker not found)."));
    EXPECT_FALSE(db.hasSpeaker("z"));
    db.makeSpeakerPermanent("a");
    // Marking a speaker twice is harmless: the id is still listed once below.
    db.makeSpeakerPermanent("a");
    EXPECT_EQ(sink->messages(base::LogLevel::info).back(), "Marking speaker a as permanent.");
    EXPECT_EQ(db.permanentSpeakerIds(), std::vector<std::string>{"a"});
    db.revokePermanence("z");
    EXPECT_TRUE(sink->contains("Failed to revoke permanence from speaker z (speaker not found)."));
    db.makeSpeakerPermanent("b");
    db.revokePermanence("a");
    EXPECT_EQ(db.permanentSpeakerIds(), std::vector<std::string>{"b"});
    db.resetPermanentFlags();
    EXPECT_TRUE(db.permanentSpeakerIds().empty());
}

// The stop flag looks at the source alone. A permanent source blocks the merge when a stop is
// asked, whereas a permanent destination accepts it even then.
TEST_F(MaintenanceTest, MergeSpeaker) {
    const struct {
        const char* name;
        const char* source;
        const char* destination;
        bool sourcePermanent, destinationPermanent, stop;
        bool merged;
    } cases[] = {
        {"into itself", "a", "a", false, false, true, false},
        {"missing source", "z", "a", false, false, true, false},
        {"missing destination", "a", "z", false, false, true, false},
        {"permanent source, stop asked", "b", "a", true, false, true, false},
        {"permanent source, no stop", "b", "a", true, false, false, true},
        {"permanent destination", "b", "a", false, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // In the rows that set a permanence flag, "b" is the source and "a" the destination, hence
        // the swapped order of the arguments.
        auto db = database(c.destinationPermanent, c.sourcePermanent);
        const auto before = db.getAllSpeakers();
        // Drops whatever was logged before the merge, so the check for silence covers mergeSpeaker
        // alone.
        sink->clear();
        db.mergeSpeaker(c.source, c.destination, std::nullopt, c.stop);
        EXPECT_TRUE(sink->messages().empty());  // silent either way
        if (!c.merged) {
            EXPECT_EQ(db.speakerCount(), before.size());
            continue;
        }
        EXPECT_FALSE(db.hasSpeaker("b"));
        const auto a = *db.getSpeaker("a");
        EXPECT_EQ(a.name, "Ann");
        // Totals add up: duration 3 + 4, updates 2 + 5, samples 3 + 1. Without a new name the
        // destination keeps its own.
        EXPECT_EQ(a.duration, 7);
        EXPECT_EQ(a.updateCount, 7);
        EXPECT_EQ(a.rawEmbeddings.size(), 4u);
        // Permanence comes from the destination; a permanent source that is merged away doesn't
        // pass its flag on.
        EXPECT_EQ(a.isPermanent, c.destinationPermanent);
    }
    auto named = database();
    named.mergeSpeaker("b", "a", std::string("Team"));
    EXPECT_EQ(named.getSpeaker("a")->name, "Team");
}

// A pair reads source first, then destination. The later id goes into the earlier one unless the
// later one is permanent, since a merge removes its source.
TEST_F(MaintenanceTest, MergeCandidatesAndTheirDirection) {
    const struct {
        const char* name;
        bool aPermanent, bPermanent, exclude;
        std::optional<float> threshold;
        std::vector<Pair> pairs;
    } cases[] = {
        {"later into earlier", false, false, true, std::nullopt, {{"b", "a"}}},
        {"into the permanent later one", false, true, true, std::nullopt, {{"a", "b"}}},
        {"both permanent, excluded", true, true, true, std::nullopt, {}},
        {"both permanent, not excluded", true, true, false, std::nullopt, {{"a", "b"}}},
        {"wide threshold", false, false, true, 2.0f, {{"b", "a"}, {"c", "a"}, {"c", "b"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto db = database(c.aPermanent, c.bPermanent);
        // Without a threshold only "a" and "b" are close enough, at about 0.02. A limit of 2
        // admits the two pairs with "c" as well, at about 0.93.
        EXPECT_EQ(db.findMergeablePairs(c.threshold, c.exclude), c.pairs);
    }
    EXPECT_TRUE(sink->contains("findMergeablePairs: Skipping a and b as both are permanent"));
    // Exactly at the threshold: no pair.
    const auto db = database();
    // Computed in float from the two components that differ from zero, because the checks below
    // need the manager's distance to the last bit. A pair must lie strictly below the threshold:
    // none at the distance itself, one at the next larger float.
    const float distance = 1 - (voice256(0)[0] * voice256(0.2)[0] + voice256(0)[1] * voice256(0.2)[1]);
    EXPECT_TRUE(db.findMergeablePairs(distance).empty());
    EXPECT_EQ(db.findMergeablePairs(std::nextafter(distance, 1.0f)).size(), 1u);
}

TEST_F(MaintenanceTest, ReassignSegment) {
    auto db = database();
    const auto before = db.getAllSpeakers();
    EXPECT_FALSE(db.reassignSegment(shared, "a", "z"));
    EXPECT_TRUE(sink->contains("One or both speakers not found: from=a, to=z"));
    const auto stranger = base::UUID::random();
    EXPECT_FALSE(db.reassignSegment(stranger, "a", "b"));
    EXPECT_TRUE(sink->contains("Segment " + stranger.uuidString() + " not found in speaker a"));
    // Moving a sample to the speaker it already belongs to is refused, and the sample isn't lost
    // or duplicated.
    EXPECT_FALSE(db.reassignSegment(shared, "a", "a"));
    EXPECT_EQ(db.getSpeaker("a")->rawEmbeddings.size(), 3u);

    ASSERT_TRUE(db.reassignSegment(shared, "a", "b"));
    const auto a = *db.getSpeaker("a");
    const auto b = *db.getSpeaker("b");
    EXPECT_EQ(a.rawEmbeddings.size(), 2u);
    ASSERT_EQ(b.rawEmbeddings.size(), 2u);
    // The moved sample is appended after the existing one and keeps its segment id and its own
    // timestamp.
    EXPECT_EQ(b.rawEmbeddings.back().segmentId, shared);
    EXPECT_EQ(b.rawEmbeddings.back().timestamp, at(2));
    // Nothing else moves: embeddings, totals and dates stay.
    EXPECT_EQ(a.currentEmbedding, before.at("a").currentEmbedding);
    EXPECT_EQ(b.duration, before.at("b").duration);
    EXPECT_EQ(b.updatedAt, before.at("b").updatedAt);
    EXPECT_TRUE(sink->contains("Reassigned segment " + shared.uuidString() + " from a to b"));
}

// The defaults differ between the calls: removeSpeaker(id) removes a permanent speaker unless told
// to keep it, while removeSpeakers(predicate) keeps permanent ones unless told otherwise.
TEST_F(MaintenanceTest, Removals) {
    {
        auto db = database(true);
        db.removeSpeaker("a", true);
        EXPECT_TRUE(db.hasSpeaker("a"));
        EXPECT_TRUE(sink->contains("Failed to remove speaker: a (Speaker is permanent)"));
        db.removeSpeaker("z");
        EXPECT_TRUE(sink->contains("Failed to remove speaker: z (Speaker not found)"));
        db.removeSpeaker("a");
        EXPECT_FALSE(db.hasSpeaker("a"));
        // Removed ids are not handed out again.
        EXPECT_EQ(db.nextSpeakerId(), 1);
    }
    {
        // Updated at 10, 20 and 30; "b" exactly at the cut-off stays.
        auto db = database(true);
        // "a" was updated at 10, before the cut-off, but stays because it is permanent and the
        // flag asks to keep such speakers.
        db.removeSpeakersInactive(at(20), true);
        EXPECT_EQ(db.speakerIds(), (std::vector<std::string>{"a", "b", "c"}));
        db.removeSpeakersInactive(at(21), true);
        EXPECT_EQ(db.speakerIds(), (std::vector<std::string>{"a", "c"}));
        EXPECT_TRUE(sink->contains("Removing speaker b due to inactivity"));
        // Now is 100: inactive for 75 s or more means updated before 25.
        db.removeSpeakersInactive(75.0, false);
        // With the flag off, permanence no longer protects "a", updated at 10. "c", updated at 30,
        // is later than the cut-off of 25 and stays.
        EXPECT_EQ(db.speakerIds(), (std::vector<std::string>{"c"}));
    }
    {
        auto db = database();
        // Periods too large for the clock's range, and one that isn't a number, must remove
        // nobody. A hugely negative period puts the cut-off far in the future, so everyone counts
        // as inactive.
        db.removeSpeakersInactive(std::numeric_limits<double>::infinity());
        db.removeSpeakersInactive(1e300);
        db.removeSpeakersInactive(std::numeric_limits<double>::quiet_NaN());
        EXPECT_EQ(db.speakerCount(), 3u);
        db.removeSpeakersInactive(-1e300);
        EXPECT_EQ(db.speakerCount(), 0u);
    }
    {
        auto db = database(false, true);
        // The predicate matches "a" with duration 3 and "b" with 4, but "b" is permanent and
        // survives the default.
        db.removeSpeakers([](const Speaker& s) { return s.duration >= 3; });
        EXPECT_EQ(db.speakerIds(), (std::vector<std::string>{"b", "c"}));
        EXPECT_TRUE(sink->contains("Removing speaker a based on predicate"));
        db.removeSpeakers([](const Speaker&) { return true; }, false);
        EXPECT_EQ(db.speakerCount(), 0u);
    }
}

}  // namespace
}  // namespace ossavin
