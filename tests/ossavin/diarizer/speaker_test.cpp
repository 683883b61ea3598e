// The speaker record: creation, the magnitude gate, the 50-sample cap, the
// moving average, removal, merging, the integer id of a sendable copy and
// the JSON form.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/time/manual_clock.h"
#include "diarizer_fixture.h"
#include "ossavin/diarizer/speaker.h"
#include "ossavin/diarizer/vdsp_operations.h"

namespace ossavin {
namespace {

using Vector = std::vector<float>;

using testing::at;

// A unit vector of length 4 pointing mostly along axis `axis`.
Vector voice4(int axis, float lean = 0.1f) {
    // With the default lean, voice4(0) is (1, 0.1, 0.1, 0.1) divided by its length of about 1.015.
    // The chosen axis dominates only while lean stays below 1: at 1 all four values are equal, and
    // beyond it the other three are larger.
    Vector v(4, lean);
    v[static_cast<std::size_t>(axis)] = 1;
    return VDSPOperations::l2Normalize(v);
}

// The size check must come first because the loop indexes both vectors by the length of actual. A
// failed ASSERT returns from this helper only, so the calling test carries on.
void expectNear(const Vector& actual, const Vector& expected, const char* what) {
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (std::size_t i = 0; i < actual.size(); ++i) EXPECT_NEAR(actual[i], expected[i], 1e-6) << what << " " << i;
}

// Works out by hand what the speaker's main embedding should be. The samples must not be empty,
// and none may be shorter than the first, whose length drives the loop.
Vector normalisedMean(const std::vector<RawEmbedding>& samples) {
    Vector sum(samples.front().embedding.size(), 0);
    for (const auto& s : samples)
        for (std::size_t i = 0; i < sum.size(); ++i) sum[i] += s.embedding[i];
    for (auto& x : sum) x /= static_cast<float>(samples.size());
    return VDSPOperations::l2Normalize(sum);
}

class SpeakerTest : public ::testing::Test {
protected:
    // The main embedding starts along axis 0 while samples default to axis 1, so a test can see
    // whether a sample has moved it.
    Speaker speaker(const char* id = "S") {
        return Speaker(std::string(id), std::nullopt, voice4(0), 0, {}, {}, false, clock);
    }
    // Both the lean and the timestamp come from n, so samples differ from each other and a larger
    // n is also later in time. The random id is what tells apart two samples made with the same n.
    RawEmbedding sample(int n, int axis = 1) {
        return RawEmbedding(base::UUID::random(), voice4(axis, 0.01f * n), at(n));
    }

    // Time stands still until a test advances it. Each test gets its own fixture, so an advance
    // does not carry over.
    base::ManualClock clock{base::fromSystemTime(at(0))};
};

TEST_F(SpeakerTest, CreationFillsIdNameAndDates) {
    const Speaker anonymous(std::nullopt, std::nullopt, {3, 4}, 0, {}, {}, false, clock);
    EXPECT_TRUE(base::UUID::fromString(anonymous.id()));
    // Parsing and printing the id again gives its standard spelling, so equality pins the letter
    // case too.
    EXPECT_EQ(anonymous.id(), base::UUID::fromString(anonymous.id())->uuidString());  // upper case
    EXPECT_EQ(anonymous.name, anonymous.id());
    EXPECT_EQ(anonymous.createdAt, at(0));
    expectNear(anonymous.currentEmbedding, {0.6f, 0.8f}, "normalised");
    // Creation itself counts as the first update, which is why later expectations start from 1.
    EXPECT_EQ(anonymous.updateCount, 1);

    const Speaker named(std::string("7"), std::nullopt, {1}, 0, {}, {}, false, clock);
    EXPECT_EQ(named.name, "7");
    // Equality and hashing follow the id alone.
    const Speaker renamed(std::string("7"), std::string("Ann"), {0, 1}, 0, {}, {}, false, clock);
    EXPECT_EQ(named, renamed);
    // Unordered containers need equal speakers to hash alike, even when name and vector differ as
    // they do here.
    EXPECT_EQ(std::hash<Speaker>{}(named), std::hash<Speaker>{}(renamed));
}

// A sample normalises what it is given, so only a zero vector or a sample
// read back from JSON reaches the gate weak; updates are gated on the
// vector as given.
TEST_F(SpeakerTest, VectorsTooWeakForAVoiceChangeNothing) {
    // Decoding keeps the values as written, which lets a vector 0.05 long arrive without being
    // scaled to length 1. Only finite values can take this route, since std::to_string would write
    // a NaN as text that is not JSON.
    const auto readBack = [](const Vector& v) {
        return base::json::decode<RawEmbedding>(R"({"segmentId":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","embedding":[)" +
                                                std::to_string(v[0]) + ",0,0,0],\"timestamp\":5}");
    };
    for (const Vector& weak : {Vector{0, 0, 0, 0}, Vector{0.05f, 0, 0, 0}, Vector{NAN, 1, 0, 0}}) {
        SCOPED_TRACE(weak[0]);
        auto s = speaker();
        const auto before = s.currentEmbedding;
        // The first element picks the route into the sample list. NaN equals nothing, so that
        // vector skips both adds and is tried only through updateMainEmbedding.
        if (weak[0] == 0) s.addRawEmbedding(RawEmbedding(base::UUID::random(), weak, at(1)), clock);
        if (weak[0] == 0.05f) s.addRawEmbedding(readBack(weak), clock);
        s.updateMainEmbedding(3, weak, base::UUID::random(), 0.9f, clock);
        EXPECT_TRUE(s.rawEmbeddings.empty());
        EXPECT_EQ(s.currentEmbedding, before);
        // The update offered 3 seconds, so a total of 0 shows that a refused vector adds neither
        // time nor a count.
        EXPECT_EQ(s.duration, 0);
        EXPECT_EQ(s.updateCount, 1);
    }
}

TEST_F(SpeakerTest, SamplesAreCappedAtFiftyOldestFirstOut) {
    auto s = speaker();
    std::vector<base::UUID> ids;
    // One sample more than the cap: the first is pushed out and ids[1] moves to the front.
    for (int n = 0; n < 51; ++n) {
        auto next = sample(n);
        ids.push_back(next.segmentId);
        s.addRawEmbedding(next, clock);
    }
    ASSERT_EQ(s.rawEmbeddings.size(), 50u);
    EXPECT_EQ(s.rawEmbeddings.front().segmentId, ids[1]);
    expectNear(s.currentEmbedding, normalisedMean(s.rawEmbeddings), "mean of fifty");

    // A decoded speaker may hold more than the cap: the next add trims it.
    auto decoded = base::json::decode<Speaker>(base::json::encode(s));
    // Pushing straight into the list bypasses the cap and leaves 60 samples. The add that follows
    // has to drop eleven, not one, to end at 50 with the new sample last.
    for (int n = 0; n < 10; ++n) decoded.rawEmbeddings.push_back(sample(100 + n));
    decoded.addRawEmbedding(sample(200), clock);
    EXPECT_EQ(decoded.rawEmbeddings.size(), 50u);
    EXPECT_EQ(decoded.rawEmbeddings.back().timestamp, at(200));
}

TEST_F(SpeakerTest, UpdateFoldsTheSampleIntoMeanAndMovingAverage) {
    const auto u = voice4(2);
    {
        auto s = speaker();
        s.addRawEmbedding(sample(1), clock);
        clock.advance(std::chrono::seconds(5));
        // Alpha weighs the mean of the stored samples and 1 - alpha the new vector. The new vector
        // joins the samples before the mean is taken, so with alpha 1 the result is the mean of
        // both.
        s.updateMainEmbedding(2.5f, u, base::UUID::random(), 1.0f, clock);
        expectNear(s.currentEmbedding, normalisedMean(s.rawEmbeddings), "alpha 1 keeps the mean");
        EXPECT_EQ(s.duration, 2.5f);
        EXPECT_EQ(s.updateCount, 2);
        EXPECT_EQ(s.updatedAt, at(5));
    }
    {
        auto s = speaker();
        s.addRawEmbedding(sample(1), clock);
        s.updateMainEmbedding(1, u, base::UUID::random(), 0.0f, clock);
        expectNear(s.currentEmbedding, u, "alpha 0 takes the new vector");
    }
    {
        // Samples of length 4, a new vector of length 3: stored, left out of
        // the mean, no moving average, yet counted.
        auto s = speaker();
        s.addRawEmbedding(sample(1), clock);
        s.updateMainEmbedding(1, {0, 0, 1}, base::UUID::random(), 0.9f, clock);
        EXPECT_EQ(s.rawEmbeddings.size(), 2u);
        // The expected value is taken from the first sample directly, because normalisedMean would
        // read a fourth element from the length-3 sample.
        expectNear(s.currentEmbedding, s.rawEmbeddings.front().embedding, "mean of the length-4 sample");
        EXPECT_EQ(s.duration, 1);
        EXPECT_EQ(s.updateCount, 2);
    }
    {
        // Without samples the new vector becomes the first sample and so the
        // main embedding.
        auto s = speaker();
        // The main embedding changes from length 4 to length 3 here, and {0, 0, 2} is stored at
        // length 1.
        s.updateMainEmbedding(1, {0, 0, 2}, base::UUID::random(), 0.9f, clock);
        expectNear(s.currentEmbedding, {0, 0, 1}, "first sample");
    }
}

TEST_F(SpeakerTest, RemovingSamples) {
    auto s = speaker();
    const auto only = sample(1);
    s.addRawEmbedding(only, clock);
    // A copy taken before the removal. Once the last sample is gone there is nothing to average,
    // so the main embedding has to stay as it was.
    const auto main = s.currentEmbedding;
    EXPECT_FALSE(s.removeRawEmbedding(base::UUID::random(), clock));
    EXPECT_EQ(s.rawEmbeddings.size(), 1u);
    const auto removed = s.removeRawEmbedding(only.segmentId, clock);
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->segmentId, only.segmentId);
    EXPECT_TRUE(s.rawEmbeddings.empty());
    EXPECT_EQ(s.currentEmbedding, main);
}

TEST_F(SpeakerTest, MergingKeepsTheNewestFiftyAndSumsTheTotals) {
    // Samples are pushed directly, so the main embedding is still voice4(0) until mergeWith
    // computes it from the merged list.
    const auto filled = [&](const char* id, int first, int count) {
        auto s = speaker(id);
        for (int n = first; n < first + count; ++n) s.rawEmbeddings.push_back(sample(n));
        s.duration = 10;
        s.updateCount = 3;
        return s;
    };
    {
        // Samples 0-29 and 15-44 interleave in time: the 50 newest, newest
        // first, equal times keeping self's before other's.
        auto self = filled("A", 0, 30);
        const auto other = filled("B", 15, 30);
        // Taken before the merge, which reorders the list. This is self's sample at time 29.
        const auto selfsLast = self.rawEmbeddings.back().segmentId;
        // Together there are 60 samples. Times 44 to 30 give 15, the pairs from 29 to 15 give 30
        // more, and 14 to 10 fill the last five places, so times 0 to 9 drop out.
        self.mergeWith(other, std::nullopt, clock);
        ASSERT_EQ(self.rawEmbeddings.size(), 50u);
        EXPECT_EQ(self.rawEmbeddings.front().timestamp, at(44));
        for (std::size_t i = 1; i < 50; ++i)
            EXPECT_GE(self.rawEmbeddings[i - 1].timestamp, self.rawEmbeddings[i].timestamp);
        // 44 .. 30 are other's alone; at 29 self's sample comes first.
        EXPECT_EQ(self.rawEmbeddings[15].segmentId, selfsLast);
        EXPECT_EQ(self.rawEmbeddings[16].timestamp, at(29));
        EXPECT_EQ(self.name, "A");
        EXPECT_EQ(self.duration, 20);
        EXPECT_EQ(self.updateCount, 6);
        expectNear(self.currentEmbedding, normalisedMean(self.rawEmbeddings), "merged mean");
    }
    {
        auto self = filled("A", 0, 20);
        const auto other = filled("B", 100, 20);
        // 40 samples fit under the cap, so they are not sorted: newest first would have put time
        // 119 at the front.
        self.mergeWith(other, std::string("Ann"), clock);
        ASSERT_EQ(self.rawEmbeddings.size(), 40u);
        EXPECT_EQ(self.rawEmbeddings.front().timestamp, at(0));  // concatenation order
        EXPECT_EQ(self.name, "Ann");
    }
}

TEST_F(SpeakerTest, SendableIdsAndLabels) {
    const struct {
        const char* id;
        std::optional<std::int64_t> expected;  // absent: a non-negative hash
    } cases[] = {
        {"7", 7},
        {"+7", 7},
        {"-2", -2},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775808", std::nullopt},  // beyond the range
        {" 7", std::nullopt},
        {"7a", std::nullopt},
        {"+", std::nullopt},
        {"+-7", std::nullopt},
        {"", std::nullopt},
    };
    // An id counts as a number only if the whole string is one decimal with at most one sign and
    // fits 64 bits. Anything else falls back to the hash, whose value is not pinned, only its sign
    // and that a second call agrees.
    for (const auto& c : cases) {
        const auto id = sendableSpeakerId(c.id);
        if (c.expected) {
            EXPECT_EQ(id, *c.expected) << c.id;
        } else {
            EXPECT_GE(id, 0) << c.id;
            EXPECT_EQ(id, sendableSpeakerId(c.id)) << "stable: " << c.id;
        }
    }
    auto s = speaker("12");
    // An empty name makes the label fall back to the id.
    s.name = "";
    EXPECT_EQ(s.toSendable().label(), "Speaker #12");
    s.name = "Ann";
    EXPECT_EQ(s.toSendable().label(), "Ann");
    EXPECT_EQ(s.toSendable().mainEmbedding, s.currentEmbedding);
}

TEST_F(SpeakerTest, JsonFormKeepsEveryFieldAndRequiresEveryKey) {
    auto s = speaker("S1");
    s.addRawEmbedding(sample(3), clock);
    s.isPermanent = true;
    const auto text = base::json::encode(s);
    EXPECT_EQ(text.find("\"id\""), 1u);  // fields in declaration order
    EXPECT_LT(text.find("\"rawEmbeddings\""), text.find("\"isPermanent\""));
    const auto back = base::json::decode<Speaker>(text);
    EXPECT_EQ(back.id(), "S1");
    // Compared without tolerance, so the JSON text has to carry enough digits to restore each
    // float exactly.
    EXPECT_EQ(back.currentEmbedding, s.currentEmbedding);
    EXPECT_EQ(back.rawEmbeddings.size(), 1u);
    EXPECT_EQ(back.rawEmbeddings[0].segmentId, s.rawEmbeddings[0].segmentId);
    EXPECT_EQ(back.rawEmbeddings[0].timestamp, at(3));
    EXPECT_TRUE(back.isPermanent);

    // The comma goes with the key so that the rest is still well-formed JSON and the error can
    // only come from the missing key. If the text were not found, erase would throw and the test
    // would fail.
    auto withoutPermanence = text;
    withoutPermanence.erase(withoutPermanence.find(",\"isPermanent\":true"),
                            std::string(",\"isPermanent\":true").size());
    EXPECT_THROW(base::json::decode<Speaker>(withoutPermanence), base::json::DecodingError);
}

}  // namespace
}  // namespace ossavin
