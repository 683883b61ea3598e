// Cosine distance, embedding checks, the assignment decision per preset,
// creation, and the sample operations that return new values, with the
// messages each refusal logs.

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
#include "ossavin/diarizer/speaker_utilities.h"

namespace ossavin {
namespace {

using Vector = std::vector<float>;
using U = SpeakerUtilities;
constexpr float infF = std::numeric_limits<float>::infinity();
constexpr float nanF = std::numeric_limits<float>::quiet_NaN();

using testing::at;

class SpeakerUtilitiesTest : public ::testing::Test {
protected:
    // Timestamps rise with n and the second coordinate grows by 0.01 each step, so the list runs
    // oldest first.
    std::vector<RawEmbedding> samples(int first, int count) {
        std::vector<RawEmbedding> list;
        for (int n = first; n < first + count; ++n)
            list.emplace_back(base::UUID::random(), Vector{1, 0.01f * n}, at(n));
        return list;
    }

    // The sink has to be declared before the scope that installs it: members are built in this
    // order and destroyed in reverse, so the scope ends while the sink still exists.
    std::shared_ptr<base::CaptureLogSink> sink = std::make_shared<base::CaptureLogSink>();
    base::ScopedLogSinks sinks{{sink}};
    base::ManualClock clock{base::fromSystemTime(at(0))};
};

TEST_F(SpeakerUtilitiesTest, CosineDistance) {
    // The distance is 1 minus the cosine. For {2, 0, 0} and {3, 0, 0} that is 1 - 6 / (2 × 3) = 0,
    // so length plays no part, and opposite vectors reach the maximum of 2.
    const struct {
        const char* name;
        Vector a, b;
        float distance;
        const char* message;
    } cases[] = {
        {"self", {0.6f, 0.8f}, {0.6f, 0.8f}, 0, nullptr},
        {"negation", {0.6f, 0.8f}, {-0.6f, -0.8f}, 2, nullptr},
        {"orthogonal", {1, 0}, {0, 1}, 1, nullptr},
        {"same direction, not unit", {2, 0, 0}, {3, 0, 0}, 0, nullptr},
        {"lengths differ", {1, 0, 0}, {1, 0, 0, 0}, infF, "Invalid embeddings: a.count=3, b.count=4"},
        {"empty", {}, {}, infF, "Invalid embeddings: a.count=0, b.count=0"},
        {"zero vector", {0, 0}, {1, 0}, infF, "Zero magnitude embedding detected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Messages pile up in the sink, and the check below compares the whole list, so each case
        // must start empty.
        sink->clear();
        const float distance = U::cosineDistance(c.a, c.b);
        // A tolerance check cannot pass for infinity, since infinity minus infinity is not a
        // number, so those cases compare exactly.
        if (std::isinf(c.distance))
            EXPECT_EQ(distance, c.distance);
        else
            EXPECT_NEAR(distance, c.distance, 1e-6);
        if (c.message)
            EXPECT_EQ(sink->messages(), std::vector<std::string>{c.message});
        else
            EXPECT_TRUE(sink->messages().empty());
    }
    // A not-a-number sum of squares cannot be compared; an infinite element
    // makes the similarity itself not a number.
    EXPECT_EQ(U::cosineDistance({nanF, 1}, {1, 0}), infF);
    EXPECT_TRUE(std::isnan(U::cosineDistance({infF, 1}, {1, 0})));
}

TEST_F(SpeakerUtilitiesTest, ValidateEmbedding) {
    // The rows pin the order of the checks. {0.05, 0.05} has length 0.0707, under the 0.1 limit.
    // An infinite length passes that limit and is caught by the later finite check, while a NaN
    // length fails the comparison and is reported as low magnitude.
    const struct {
        Vector embedding;
        bool valid;
        const char* message;
    } cases[] = {
        {{}, false, "Empty embedding"},
        {{0.05f, 0.05f}, false, "Low magnitude embedding: 0.07071068"},
        {{1, infF}, false, "Embedding contains NaN or Inf"},
        {{1, nanF}, false, "Low magnitude embedding: nan"},
        {{0.6f, 0.8f}, true, nullptr},
    };
    for (const auto& c : cases) {
        sink->clear();
        EXPECT_EQ(U::validateEmbedding(c.embedding, 0.1f), c.valid);
        if (c.message) EXPECT_EQ(sink->messages(), std::vector<std::string>{c.message});
    }
}

TEST_F(SpeakerUtilitiesTest, AssignmentDecisionsPerPreset) {
    const auto desktop = U::AssignmentConfig::desktop();
    const auto mobile = U::AssignmentConfig::mobile();
    EXPECT_EQ(U::AssignmentConfig::current(), desktop);
    // Assigning and updating are decided separately. At distance 0.1 a segment of 0.5 s is
    // assigned but is too short to update the speaker, while at 0.5 even 5 s gives an assignment
    // without an update.
    const struct {
        U::AssignmentConfig config;
        float distance, duration;
        bool assign, update;
        const char* reason;
    } cases[] = {
        {desktop, 0.1f, 0.5f, true, false, "Very high confidence match"},
        {desktop, 0.1f, 4.0f, true, true, "Very high confidence match"},
        // 0.2 is no longer very high confidence: the segment needs its second.
        {desktop, 0.2f, 0.5f, false, false, "Duration too short"},
        {desktop, 0.3f, 5.0f, true, true, "Sufficient confidence and duration"},
        {desktop, 0.5f, 5.0f, true, false, "Sufficient confidence and duration"},
        {desktop, 0.45f, 4.0f, true, true, "Sufficient confidence and duration"},
        {desktop, 0.5f, 0.5f, false, false, "Duration too short"},
        {desktop, 0.7f, 9.0f, false, false, "Distance too far"},
        {mobile, 0.6f, 9.0f, false, false, "Distance too far"},
        {mobile, 0.5f, 1.0f, true, false, "Sufficient confidence and duration"},
        {desktop, nanF, 9.0f, false, false, "Distance too far"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.distance) + " " + std::to_string(c.duration));
        const auto d = U::shouldAssignSpeaker(c.distance, c.duration, c.config);
        EXPECT_EQ(d.shouldAssign, c.assign);
        EXPECT_EQ(d.shouldUpdate, c.update);
        EXPECT_EQ(d.reason, c.reason);
        // Confidence is reported for refusals too: distance 0.7 gives 0.3. The NaN row is left out
        // because NaN never compares equal.
        if (!std::isnan(c.distance)) EXPECT_FLOAT_EQ(d.confidence, 1 - c.distance);
    }
}

TEST_F(SpeakerUtilitiesTest, ClosestSpeakerAndCreation) {
    // The first two speakers have identical vectors, so their distances tie exactly. The third
    // cannot be compared with a query of length 2, and it is listed first below to show that an
    // infinite distance never wins.
    const Speaker a(std::string("1"), std::nullopt, {1, 0}, 0, {}, {}, false, clock);
    const Speaker b(std::string("2"), std::nullopt, {1, 0}, 0, {}, {}, false, clock);
    const Speaker wrongLength(std::string("3"), std::nullopt, {1, 0, 0}, 0, {}, {}, false, clock);
    const auto closest = U::findClosestSpeaker({1, 0.1f}, {wrongLength, a, b});
    ASSERT_TRUE(closest.speaker);
    EXPECT_EQ(closest.speaker->id(), "1");  // ties keep the earlier candidate
    const auto none = U::findClosestSpeaker({1, 0}, {});
    EXPECT_FALSE(none.speaker);
    EXPECT_EQ(none.distance, infF);

    const auto config = U::AssignmentConfig::desktop();
    const auto tooShort = U::validateSpeakerCreation("7", std::nullopt, 3.5f, {1, 0}, config, clock);
    ASSERT_TRUE(std::holds_alternative<U::CreationFailure>(tooShort));
    EXPECT_EQ(std::get<U::CreationFailure>(tooShort).reason, "Duration 3.5 < minimum 4.0");
    // Five seconds passes the duration check, so this call reaches the embedding check. std::get
    // would throw if a speaker had been created instead.
    const auto weak = U::validateSpeakerCreation("7", std::nullopt, 5, {0.01f, 0}, config, clock);
    EXPECT_EQ(std::get<U::CreationFailure>(weak).reason, "Invalid embedding: failed quality checks");

    // Emptied so that the message found below can only come from createSpeaker.
    sink->clear();
    EXPECT_FALSE(U::createSpeaker("7", std::nullopt, 1, {1, 0}, config, clock));
    EXPECT_TRUE(sink->contains("Failed to create speaker: Duration 1.0 < minimum 4.0"));
    const auto created = U::createSpeaker("7", std::nullopt, 5, {3, 4}, config, clock);
    ASSERT_TRUE(created);
    // The default name here is "Speaker " plus the id, whereas the Speaker constructor uses the
    // bare id.
    EXPECT_EQ(created->name, "Speaker 7");
    EXPECT_EQ(created->updateCount, 1);
    // The vector given at creation becomes the main embedding only and is not stored as a sample.
    EXPECT_TRUE(created->rawEmbeddings.empty());
    EXPECT_EQ(created->createdAt, at(0));
    EXPECT_NEAR(created->currentEmbedding[0], 0.6f, 1e-6);
}

TEST_F(SpeakerUtilitiesTest, SampleListOperations) {
    const auto id = base::UUID::random();
    // Recalculation is asked for once the new list holds three samples, not at one or two. A full
    // list of 50 stays at 50 because its oldest entry leaves.
    const struct {
        int listed;
        std::size_t length;
        bool recalculate;
    } adds[] = {{0, 1, false}, {1, 2, false}, {2, 3, true}, {50, 50, true}};
    for (const auto& c : adds) {
        const auto list = samples(0, c.listed);
        const auto added = U::addRawEmbedding(list, id, {0, 2}, at(99), 50);
        ASSERT_TRUE(added) << c.listed;
        EXPECT_EQ(added->updated.size(), c.length) << c.listed;
        EXPECT_EQ(added->shouldRecalculate, c.recalculate) << c.listed;
        EXPECT_EQ(added->updated.back().embedding, (Vector{0, 1})) << c.listed;
        if (c.listed == 50) EXPECT_EQ(added->updated.front().timestamp, at(1));  // the head made room
    }
    // A limit of 0 still keeps the sample being added.
    EXPECT_EQ(U::addRawEmbedding({}, id, {1, 0}, at(1), 0)->updated.size(), 1u);
    sink->clear();
    EXPECT_FALSE(U::addRawEmbedding({}, id, {0, 0}, at(1), 50));
    EXPECT_TRUE(sink->contains("Invalid embedding for segment " + id.uuidString()));

    const auto only = samples(0, 1);
    // The input list is left alone and a new one is returned. With no samples remaining there is
    // nothing to recalculate from.
    const auto removed = U::removeRawEmbedding(only, only[0].segmentId);
    EXPECT_TRUE(removed.updated.empty());
    ASSERT_TRUE(removed.removed);
    EXPECT_FALSE(removed.shouldRecalculate);
    const auto missing = U::removeRawEmbedding(only, id);
    EXPECT_EQ(missing.updated.size(), 1u);
    EXPECT_FALSE(missing.removed);

    // The segment lasts 0.5 s and the minimum is 1.0 s, so there is no result at all.
    EXPECT_FALSE(U::updateSpeakerWithSegment({1, 0}, {}, 0, 0.5f, {0, 1}, id, 0.9f, 1.0f, clock));
    // The same call with 1.5 s passes: two samples become three and the total is 3 + 1.5 = 4.5,
    // which a float holds exactly.
    const auto update = U::updateSpeakerWithSegment({}, samples(0, 2), 3, 1.5f, {0, 1}, id, 0.9f, 1.0f, clock);
    ASSERT_TRUE(update);
    EXPECT_FALSE(update->updatedMainEmbedding);  // no main embedding to blend
    EXPECT_EQ(update->updatedRawEmbeddings.size(), 3u);
    EXPECT_EQ(update->updatedDuration, 4.5f);
    // Half of each vector gives (0.5, 0.5), whose length is 0.7071, so each element becomes 0.7071
    // after normalising.
    const auto blended = U::updateEmbedding({1, 0}, {0, 1}, 0.5f);
    ASSERT_TRUE(blended);
    EXPECT_NEAR((*blended)[0], std::sqrt(0.5f), 1e-6);
}

TEST_F(SpeakerUtilitiesTest, MergingAndAveraging) {
    // The same rule as Speaker::mergeWith: 60 samples exceed the limit of 50, so the newest are
    // kept, newest first. The durations add up to 2 + 3 = 5.
    const auto many = U::mergeSpeakers(samples(0, 30), 2, samples(15, 30), 3, 50);
    ASSERT_EQ(many.mergedRaw.size(), 50u);
    EXPECT_EQ(many.mergedRaw.front().timestamp, at(44));
    EXPECT_EQ(many.mergedDuration, 5);
    ASSERT_TRUE(many.newMainEmbedding);
    const auto few = U::mergeSpeakers(samples(0, 20), 1, samples(100, 20), 1, 50);
    ASSERT_EQ(few.mergedRaw.size(), 40u);
    EXPECT_EQ(few.mergedRaw.front().timestamp, at(0));
    // A negative limit keeps no samples rather than turning into a huge unsigned size.
    EXPECT_TRUE(U::mergeSpeakers(samples(0, 3), 1, {}, 1, -1).mergedRaw.empty());

    // The odd length of the third vector does not prevent a result. The two of length 2 average to
    // (0.5, 0.5), which normalises to 0.7071 each.
    const auto mean = U::averageEmbeddings({{1, 0}, {0, 1}, {1, 1, 1}});
    ASSERT_TRUE(mean);
    EXPECT_NEAR((*mean)[0], std::sqrt(0.5f), 1e-6);
    EXPECT_NEAR((*mean)[1], std::sqrt(0.5f), 1e-6);
    EXPECT_FALSE(U::averageEmbeddings({}));
    // A list holding one empty vector has no average either, just like an empty list.
    EXPECT_FALSE(U::averageEmbeddings({{}}));
}

}  // namespace
}  // namespace ossavin
