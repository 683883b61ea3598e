// The speaker database: assignment with its thresholds, refinement and
// counting, lookups, seeding known speakers per mode, direct writes, reset,
// statistics and the id counters.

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
#include "ossavin/diarizer/speaker_utilities.h"
#include "ossavin/diarizer/vdsp_operations.h"

namespace ossavin {
namespace {

using Vector = std::vector<float>;
using Mode = SpeakerInitializationMode;

using testing::voice256;
const double pi = std::acos(-1.0);

// Supplies empty managers, ready-made speakers and captured log messages on a clock that stands
// still. Tests copy a manager to try several outcomes from one starting state, so the copies must
// not share speakers or thresholds.
class SpeakerManagerTest : public ::testing::Test {
protected:
    // A voice joins a speaker below distance 0.5 and refines its voice print below 0.3. A new
    // speaker needs at least 1 second of speech.
    SpeakerManager manager() const { return SpeakerManager(0.5f, 0.3f, 1.0f, 2.0f, clock); }
    // The speaker has 5 seconds of speech. Its samples are added directly to the list, so their
    // number shows later whether a stored speaker came from the existing or the incoming side.
    Speaker known(const std::string& id, Vector embedding, bool permanent = false, int samples = 0) const {
        Speaker s(id, "Known " + id, embedding, 5, std::nullopt, std::nullopt, permanent, clock);
        for (int n = 0; n < samples; ++n) s.rawEmbeddings.emplace_back(base::UUID::random(), embedding, s.createdAt);
        return s;
    }

    std::shared_ptr<base::CaptureLogSink> sink = std::make_shared<base::CaptureLogSink>();
    base::ScopedLogSinks sinks{{sink}};
    base::ManualClock clock{base::fromSystemTime(base::Date{} + std::chrono::seconds(1'000'000'000))};
};

TEST_F(SpeakerManagerTest, AssignmentCreatesSpeakersFromEnoughSpeech) {
    auto db = manager();
    EXPECT_FALSE(db.assignSpeaker(voice256(0), 0.5f));
    EXPECT_EQ(db.speakerCount(), 0u);
    EXPECT_TRUE(sink->contains("Audio segment too short (0.5s) to create new speaker"));

    // Exactly the minimum duration is enough. With no speaker to compare against, the closest
    // distance is infinite, as the log message shows.
    const auto first = db.assignSpeaker(voice256(0), 1.0f);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->id(), "1");
    EXPECT_EQ(first->name, "Speaker 1");
    EXPECT_EQ(first->rawEmbeddings.size(), 1u);
    EXPECT_EQ(first->updateCount, 1);
    EXPECT_TRUE(sink->contains("Created new speaker 1 (distance to closest: inf)"));

    // Orthogonal: far beyond the threshold, a second speaker.
    EXPECT_EQ(db.assignSpeaker(voice256(pi / 2), 3)->id(), "2");
    EXPECT_EQ(db.speakerIds(), (std::vector<std::string>{"1", "2"}));
}

TEST_F(SpeakerManagerTest, EmbeddingsThatCannotBeAVoiceChangeNothing) {
    const struct {
        const char* name;
        Vector embedding;
        const char* message;
    } cases[] = {
        {"255 values", Vector(255, 0.1f), "Invalid embedding size: 255"},
        {"257 values", Vector(257, 0.1f), "Invalid embedding size: 257"},
        {"all zero", Vector(256, 0.0f), "Ignoring an embedding that cannot describe a voice"},
        {"not a number",
         [] {
             auto v = voice256(0);
             v[3] = NAN;
             return v;
         }(),
         "Ignoring an embedding that cannot describe a voice"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto db = manager();
        sink->clear();
        // A minute of speech rules out the minimum duration as the reason for the refusal, leaving
        // only the embedding.
        EXPECT_FALSE(db.assignSpeaker(c.embedding, 60));
        EXPECT_EQ(db.speakerCount(), 0u);
        EXPECT_TRUE(sink->contains(c.message));
    }
}

TEST_F(SpeakerManagerTest, ThresholdsDecideJoinRefineOrCount) {
    auto db = manager();
    db.assignSpeaker(voice256(0), 2);
    // The snapshot and the copies of db below share this state: one speaker with 2 seconds of
    // speech. Each threshold case therefore starts from the same voice print.
    const auto base = *db.getSpeaker("1");

    // Refined: strictly below the embedding threshold.
    auto refined = db;
    // The distance is 1 − cos 0.2 ≈ 0.02, so the sample is stored, the update is counted and the
    // duration grows to 2 + 1.5 = 3.5.
    const auto close = refined.assignSpeaker(voice256(0.2), 1.5f);
    EXPECT_EQ(close->id(), "1");
    EXPECT_EQ(close->updateCount, 2);
    EXPECT_EQ(close->rawEmbeddings.size(), 2u);
    EXPECT_EQ(close->duration, 3.5f);

    // At exactly the embedding threshold: the speech counts, the voice print
    // stays.
    auto counted = db;
    const auto atRefine = voice256(0.9);
    // Setting the threshold to the measured distance, about 0.38, tests equality itself. It is
    // still below the match threshold of 0.5, so the speech joins speaker 1 without refining it.
    counted.embeddingThreshold = SpeakerUtilities::cosineDistance(atRefine, base.currentEmbedding);
    const auto joined = counted.assignSpeaker(atRefine, 1.5f);
    EXPECT_EQ(joined->updateCount, 1);
    EXPECT_EQ(joined->rawEmbeddings.size(), 1u);
    EXPECT_EQ(joined->currentEmbedding, base.currentEmbedding);
    EXPECT_EQ(joined->duration, 3.5f);

    // At exactly the match threshold: assignment starts a new speaker, the
    // lookups still find the old one.
    auto edge = db;
    // 0.6 and 0.8: a unit vector that normalising leaves exactly as it is.
    Vector atMatch(256, 0);
    atMatch[0] = 0.6f;
    atMatch[1] = 0.8f;
    // If normalising changed even the last bit, the distance compared during assignment could miss
    // the threshold set below, and the edge case would no longer be tested.
    ASSERT_EQ(VDSPOperations::l2Normalize(atMatch), atMatch);
    // The distance is about 1 − 0.6 = 0.4. Lookups accept a distance equal to the threshold, while
    // assignment requires a smaller one.
    edge.speakerThreshold = SpeakerUtilities::cosineDistance(atMatch, base.currentEmbedding);
    EXPECT_EQ(edge.findSpeaker(atMatch).id, "1");
    EXPECT_EQ(edge.findMatchingSpeakers(atMatch).size(), 1u);
    EXPECT_EQ(edge.assignSpeaker(atMatch, 2)->id(), "2");

    // A threshold argument holds for its call only.
    auto once = db;
    // The distance 1 − cos 1.2 ≈ 0.64 is below 0.9 but above the usual 0.5. It is also too far to
    // refine the voice print, so the next call measures the same distance and creates speaker 2.
    EXPECT_EQ(once.assignSpeaker(voice256(1.2), 2, 1, 0.9f)->id(), "1");
    EXPECT_EQ(once.assignSpeaker(voice256(1.2), 2)->id(), "2");
}

TEST_F(SpeakerManagerTest, LookupsOrderAndTies) {
    auto db = manager();
    // "2" is stored before "10", so the tie below shows that id order decides, not insertion
    // order. Ids sort as text, which puts "10" ahead of "2".
    db.upsertSpeaker(known("2", voice256(0.1)));
    db.upsertSpeaker(known("10", voice256(0.1, 2)));
    db.upsertSpeaker(known("1", voice256(1.4)));
    // Equal distance to "10" and "2": the first in id order wins.
    EXPECT_EQ(db.findSpeaker(voice256(0)).id, "10");
    const auto matches = db.findMatchingSpeakers(voice256(0));
    // Speaker "1" is left out: its distance 1 − cos 1.4 ≈ 0.83 is above the threshold.
    ASSERT_EQ(matches.size(), 2u);
    EXPECT_EQ(matches[0].first, "10");
    EXPECT_EQ(matches[1].first, "2");
    EXPECT_EQ(db.speakerIds(), (std::vector<std::string>{"1", "10", "2"}));
    EXPECT_FALSE(db.findSpeaker(voice256(pi / 2, 3)).id);
    // Without a match the distance is reported as infinity, not as the real distance of about 1 to
    // the closest speaker.
    EXPECT_EQ(db.findSpeaker(voice256(pi / 2, 3)).distance, std::numeric_limits<float>::infinity());
}

// The next id is one above the highest numeric id seen. "0007" counts as 7, while text and
// negative ids leave the counter at its start of 1.
TEST_F(SpeakerManagerTest, CountersFollowNumericIdsAndNeverReuseOne) {
    const struct {
        const char* name;
        std::vector<std::string> upserted;
        const char* created;
    } cases[] = {
        {"numeric id", {"7"}, "8"},
        {"leading zeros", {"0007"}, "8"},
        {"text id", {"alice"}, "1"},
        {"negative id", {"-4"}, "1"},
        {"lower ids never lower the counter", {"7", "3"}, "8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto db = manager();
        for (std::size_t i = 0; i < c.upserted.size(); ++i) db.upsertSpeaker(known(c.upserted[i], voice256(0, i + 2)));
        // A voice orthogonal to the stored ones, with 2 seconds of speech, is sure to need a new
        // speaker, so the id returned reveals the counter.
        EXPECT_EQ(db.assignSpeaker(voice256(pi / 2, 200), 2)->id(), c.created);
    }

    // Seeding counts every speaker in the database, not only the seeded ones:
    // a kept speaker 9 is never replaced by a created one.
    auto db = manager();
    db.upsertSpeaker(known("9", voice256(0, 9)));
    db.initializeKnownSpeakers({known("2", voice256(0, 2))}, Mode::merge, true);
    EXPECT_EQ(db.nextSpeakerId(), 10);
    const auto nine = db.getSpeaker("9")->currentEmbedding;
    EXPECT_EQ(db.assignSpeaker(voice256(pi / 2, 200), 2)->id(), "10");
    EXPECT_EQ(db.getSpeaker("9")->currentEmbedding, nine);

    // The largest id leaves no next one: creation refuses instead of wrapping.
    auto full = manager();
    // This is the largest signed 64-bit integer, so adding one would overflow.
    full.upsertSpeaker(known("9223372036854775807", voice256(0)));
    EXPECT_FALSE(full.assignSpeaker(voice256(pi / 2, 200), 2));
    EXPECT_EQ(full.speakerCount(), 1u);
    EXPECT_TRUE(sink->contains("No speaker id left to create a new speaker"));
}

TEST_F(SpeakerManagerTest, UpsertUpdatesFieldByField) {
    auto db = manager();
    db.upsertSpeaker(known("5", voice256(0), true));
    // An absent name leaves the old one in place, and passing false doesn't clear permanence.
    // Unlike assignment, this write accepts an embedding of two values and doesn't normalise it.
    db.upsertSpeaker("5", std::nullopt, {2, 0}, 9, {}, 4, std::nullopt, std::nullopt, false);
    const auto s = *db.getSpeaker("5");
    EXPECT_TRUE(s.isPermanent);
    EXPECT_EQ(s.name, "Known 5");
    EXPECT_EQ(s.duration, 9);
    EXPECT_EQ(s.currentEmbedding, (Vector{2, 0}));  // stored as given
    EXPECT_EQ(s.updateCount, 4);
    EXPECT_TRUE(sink->contains("Updated existing speaker: 5"));
}

// The name and sample count tell which side won: the stored speaker has no samples, the incoming
// one has three. Protection needs both a permanent speaker and the preserve flag, as the two reset
// rows show.
TEST_F(SpeakerManagerTest, SeedingKnownSpeakersPerMode) {
    const struct {
        const char* name;
        Mode mode;
        bool preserve;
        bool permanent;
        const char* expectedName;
        std::size_t samples;
        const char* message;
    } cases[] = {
        {"skip", Mode::skip, false, false, "Known 5", 0, "Speaker 5 is already initialized. Skipping new speaker."},
        {"merge", Mode::merge, false, false, "Incoming", 3,
         "Speaker 5 is already initialized. Merging with old speaker."},
        {"overwrite", Mode::overwrite, false, false, "Incoming", 3,
         "Speaker 5 is already initialized. Overwriting old speaker."},
        {"merge into a protected speaker", Mode::merge, true, true, "Known 5", 0,
         "Failed to merge Speaker 5 into Speaker 5 because the existing speaker is permanent. Skipping"},
        {"reset keeps a protected speaker", Mode::reset, true, true, "Known 5", 0,
         "Failed to overwrite Speaker 5 because it is permanent. Skipping"},
        {"reset without protection", Mode::reset, false, true, "Incoming", 3,
         "Initialized known speaker: 5 with 3 raw embeddings"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto db = manager();
        db.upsertSpeaker(known("5", voice256(0), c.permanent));
        auto incoming = known("5", voice256(0.3), false, 3);
        incoming.name = "Incoming";
        sink->clear();
        // Speaker 6 has 128 values instead of 256 and must be skipped in each mode without
        // stopping speaker 5 from being handled.
        db.initializeKnownSpeakers({incoming, known("6", Vector(128, 0.1f))}, c.mode, c.preserve);
        const auto stored = db.getSpeaker("5");
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->name, c.expectedName);
        EXPECT_EQ(stored->rawEmbeddings.size(), c.samples);
        EXPECT_TRUE(sink->contains(c.message));
        EXPECT_FALSE(db.hasSpeaker("6"));
        EXPECT_TRUE(sink->contains("Skipping speaker 6 - invalid embedding size: 128"));
    }
}

TEST_F(SpeakerManagerTest, ResetKeepsPermanentSpeakersAndTheirIds) {
    auto db = manager();
    for (const char* id : {"2", "9"}) db.upsertSpeaker(known(id, voice256(0, 2), true));
    for (const char* id : {"3", "12"}) db.upsertSpeaker(known(id, voice256(0, 3)));
    auto kept = db;
    kept.reset(true);
    EXPECT_EQ(kept.speakerIds(), (std::vector<std::string>{"2", "9"}));
    EXPECT_EQ(kept.permanentSpeakerIds(), (std::vector<std::string>{"2", "9"}));
    // The counter restarts from the speakers that were kept: 10 follows 9, even though 12 existed
    // before the reset. A full reset brings it back to 1.
    EXPECT_EQ(kept.assignSpeaker(voice256(pi / 2, 200), 2)->id(), "10");
    db.reset(false);
    EXPECT_EQ(db.speakerCount(), 0u);
    EXPECT_EQ(db.assignSpeaker(voice256(0), 2)->id(), "1");
}

TEST_F(SpeakerManagerTest, GlobalStatistics) {
    auto db = manager();
    sink->clear();
    // An empty database gives default statistics and logs nothing.
    EXPECT_EQ(db.getGlobalSpeakerStats(), SpeakerManager::Stats{});
    EXPECT_TRUE(sink->messages().empty());
    auto a = known("1", voice256(0), false, 1);
    auto b = known("2", voice256(0, 2));
    // The high count pushes the average over the limit. The log shows the raw value (1 + 40) / 2 /
    // 10 = 2.05, while the returned confidence is capped at 1.
    b.updateCount = 40;
    db.upsertSpeaker(a);
    db.upsertSpeaker(b);
    const auto stats = db.getGlobalSpeakerStats();
    EXPECT_EQ(stats.totalSpeakers, 2u);
    EXPECT_EQ(stats.totalDuration, 10);
    EXPECT_EQ(stats.averageConfidence, 1.0f);
    // History means stored samples, not updates: "2" has 40 updates but no sample and isn't
    // counted.
    EXPECT_EQ(stats.speakersWithHistory, 1u);
    EXPECT_TRUE(sink->contains("Global stats - Speakers: 2, Duration: 10.0s, Avg confidence: 2.050, With history: 1"));
}

}  // namespace
}  // namespace ossavin
