/*
 * Exercises the mixer that lays stamped 16 kHz buffers from one or two lanes on a single timeline
 * and gives the mix back in chunks of 1024 samples. Most buffers hold one constant value, so the
 * value at a released position tells which lanes put audio there. Audio leaves through append as
 * soon as the release rule allows and through drainRemaining at the end, so the placement tests
 * join both outputs in call order before judging the timeline. Tests that pass a handler also
 * watch the separate lanes, which come out in step with the mix.
 */
#include "capture/mixer/timestamped_audio_mixer.h"
#include "support/common/poll.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

namespace {

using namespace vantoril::capture;
using Lane = AudioCaptureLane;
constexpr Lane mic = Lane::microphone;
constexpr Lane sys = Lane::system;

// One stamped buffer of constant value, and how many chunks its append must
// return.
struct Append {
    Lane lane;
    // Seconds on a clock shared by both lanes; at 16 kHz a stamp of 1500 / 16000.0 lies 1500
    // samples after one of 0.0.
    double timestamp;
    int count;
    float value;
    std::size_t chunksOut;
};

// A stretch of the released mix that holds one value.
struct Span {
    // Counted in samples from the origin of the timeline, not from stamp zero: a first buffer
    // stamped 10.0 begins at 0 unless an earlier stamp moves the origin back.
    std::int64_t start;
    std::int64_t length;
    float value;
};

struct PlacementCase {
    const char* name;
    // A lane named here counts even if it never sends anything: it holds back release and the
    // other lane is still mixed at half weight.
    std::set<Lane> lanes;
    std::vector<Append> appends;
    std::vector<std::size_t> drainSizes;  // chunk lengths drainRemaining returns
    std::vector<Span> mix;                // the whole released timeline, in order
};

// Release reaches the end of the slower lane, or 8000 samples behind the faster one if that is
// further, rounded down to whole chunks. With 16000 microphone samples and a silent system lane
// the limit is 16000 - 8000 = 8000, so 7 chunks (7168 samples) go out and the drain returns the
// other 8832 as eight chunks and a tail of 640. With the microphone at 8000 and the system lane at
// 4800 the limit is 4800, which gives 4 chunks.
std::vector<PlacementCase> placementCases() {
    // One chunk lasts 0.064 s, so a buffer stamped c begins exactly where a 1024-sample buffer
    // stamped 0.0 ends.
    const double c = 1024.0 / 16000.0;
    // Expected values follow from the weights: a single lane keeps its value, while two lanes
    // count half each, so 0.5 from one of them alone reads 0.25 and from both reads 0.5. That is
    // why the stamp one sample more than 30 s early expects 0.5: its buffer is laid over the
    // microphone's from position 0 rather than dropped. In the full-scale case the first 512
    // positions add up to 1.5 and are limited to 1.
    return {
        {"a single lane releases each complete chunk at once",
         {mic},
         {{mic, 0.0, 1500, 0.25f, 1}, {mic, 1500 / 16000.0, 1500, 0.25f, 1}},
         {952},
         {{0, 3000, 0.25f}}},
        {"a silent second lane holds release half a second behind the other",
         {mic, sys},
         {{mic, 0.0, 16000, 0.5f, 7}},
         {1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 640},
         {{0, 16000, 0.25f}}},
        {"release follows the slower lane so both mix at their true times",
         {mic, sys},
         {{mic, 0.0, 8000, 0.5f, 0}, {sys, 0.0, 4800, 0.5f, 4}},
         {1024, 1024, 1024, 832},
         {{0, 4800, 0.5f}, {4800, 3200, 0.25f}}},
        {"a jump of more than 30 s lands right after the audio placed so far",
         {mic},
         {{mic, 0.0, 1024, 0.5f, 1}, {mic, 40.0, 1024, 0.5f, 1}},
         {},
         {{0, 2048, 0.5f}}},
        {"a gap of 20 s stays on the timeline as silence",
         {mic},
         {{mic, 0.0, 1024, 0.5f, 1}, {mic, 20.0, 1024, 0.5f, 312}},
         {512},
         {{0, 1024, 0.5f}, {1024, 320000 - 1024, 0.0f}, {320000, 1024, 0.5f}}},
        {"a gap of exactly 30 s stays on the timeline as silence",
         {mic},
         {{mic, 0.0, 1024, 0.5f, 1}, {mic, (1024 + 480000) / 16000.0, 1024, 0.5f, 469}},
         {768},
         {{0, 1024, 0.5f}, {1024, 480000, 0.0f}, {481024, 1024, 0.5f}}},
        {"a gap one sample longer than 30 s lands right after the audio placed so far",
         {mic},
         {{mic, 0.0, 1024, 0.5f, 1}, {mic, (1024 + 480001) / 16000.0, 1024, 0.5f, 1}},
         {},
         {{0, 2048, 0.5f}}},
        {"a stamp exactly 30 s earlier before the first release still moves the origin back",
         {mic, sys},
         {{mic, 30.0, 1000, 0.5f, 0}, {sys, 0.0, 1000, 0.5f, 461}},
         {1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 744},
         {{0, 1000, 0.25f}, {1000, 479000, 0.0f}, {480000, 1000, 0.25f}}},
        {"a stamp one sample more than 30 s earlier does not move the origin",
         {mic, sys},
         {{mic, 30.0, 1000, 0.5f, 0}, {sys, 30.0 - 480001 / 16000.0, 1000, 0.5f, 0}},
         {1000},
         {{0, 1000, 0.5f}}},
        {"an earlier stamp before the first release moves the origin back",
         {mic, sys},
         {{mic, 10.0, 1000, 0.5f, 0}, {sys, 9.9, 1000, 0.5f, 0}},
         {1024, 1024, 552},
         {{0, 1000, 0.25f}, {1000, 600, 0.0f}, {1600, 1000, 0.25f}}},
        {"after a release an earlier stamp no longer moves the origin",
         {mic},
         {{mic, 10.0, 2048, 0.5f, 2}, {mic, 9.9, 100, 0.5f, 0}},
         {},
         {{0, 2048, 0.5f}}},
        {"full-scale lanes add up to one and the mix never leaves [-1, 1]",
         {mic, sys},
         {{mic, 0.0, 1024, 1.0f, 0}, {sys, 0.0, 512, 1.0f, 0}, {sys, 0.0, 1024, 1.0f, 1}},
         {},
         {{0, 1024, 1.0f}}},
        {"contiguous two-lane delivery releases chunk by chunk",
         {mic, sys},
         {{mic, 0.0, 1024, -0.5f, 0}, {sys, 0.0, 1024, -0.5f, 1}, {sys, c, 1024, 0.5f, 0}, {mic, c, 1024, 0.5f, 1}},
         {},
         {{0, 1024, -0.5f}, {1024, 1024, 0.5f}}},
    };
}

TEST(TimestampedAudioMixer, PlacesBuffersByTheirStampsAndReleasesInChunks) {
    for (const auto& tc : placementCases()) {
        SCOPED_TRACE(tc.name);
        TimestampedAudioMixer mixer(tc.lanes);
        // Collects what append releases and then what the drain returns; in that order the two
        // must make up the whole timeline without a hole or a repeat.
        std::vector<float> released;
        for (std::size_t i = 0; i < tc.appends.size(); ++i) {
            const auto& a = tc.appends[i];
            const auto chunks = mixer.append(std::vector<float>(a.count, a.value), a.lane, a.timestamp);
            EXPECT_EQ(chunks.size(), a.chunksOut) << "append " << i;
            for (const auto& chunk : chunks) {
                EXPECT_EQ(chunk.size(), 1024u);
                released.insert(released.end(), chunk.begin(), chunk.end());
            }
        }
        std::vector<std::size_t> drained;
        for (const auto& chunk : mixer.drainRemaining()) {
            drained.push_back(chunk.size());
            released.insert(released.end(), chunk.begin(), chunk.end());
        }
        EXPECT_EQ(drained, tc.drainSizes);
        EXPECT_TRUE(mixer.drainRemaining().empty()) << "a chunk must never go out twice";

        std::int64_t expectedLength = 0;
        for (const auto& span : tc.mix) {
            ASSERT_EQ(span.start, expectedLength) << "spans must tile the timeline";
            expectedLength += span.length;
        }
        // Has to stop the test on a mismatch, because the loop below indexes the released samples
        // by the positions in the table.
        ASSERT_EQ(static_cast<std::int64_t>(released.size()), expectedLength);
        for (const auto& span : tc.mix) {
            for (std::int64_t p = span.start; p < span.start + span.length; ++p) {
                if (std::fabs(released[p] - span.value) > 1e-6f) {
                    ADD_FAILURE() << "position " << p << " holds " << released[p] << ", expected " << span.value;
                    // One report per span is enough; a wrong silent gap could otherwise print
                    // 480000 failures.
                    break;
                }
            }
        }
    }
}

TEST(TimestampedAudioMixer, AlignedLaneChunksAreUnscaledAndSilentWhereALaneHadNothing) {
    std::vector<std::pair<std::vector<float>, std::vector<float>>> pairs;
    TimestampedAudioMixer mixer({mic, sys}, 16000, 1024, [&](const std::vector<float>& m, const std::vector<float>& s) {
        pairs.emplace_back(m, s);
    });
    // The system lane starts 0.1 s later than the microphone and overlaps
    // itself: the lane keeps the newer samples, the mix adds both.
    std::vector<std::vector<float>> chunks;
    // Gathers the mix chunks in release order, so that chunk i can be set beside the i-th pair the
    // handler received.
    const auto keep = [&](std::vector<std::vector<float>> more) {
        for (auto& chunk : more) chunks.push_back(std::move(chunk));
    };
    keep(mixer.append(std::vector<float>(3000, 0.8f), mic, 5.0));
    // Stamp 5.1 is position 1600, so this lane now ends at 2600. That lets two chunks (2048
    // samples) go out, and the next buffer, which starts at 2100, still falls in the part not yet
    // released.
    keep(mixer.append(std::vector<float>(1000, 0.4f), sys, 5.1));
    keep(mixer.append(std::vector<float>(500, -0.2f), sys, 5.1 + 500 / 16000.0));
    keep(mixer.drainRemaining());
    // The handler runs once for each released chunk, those of the drain included; without equal
    // counts the pairing by index below would compare different stretches.
    ASSERT_EQ(chunks.size(), pairs.size());
    std::vector<float> laneMic, laneSys, mix;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        ASSERT_EQ(pairs[i].first.size(), chunks[i].size());
        ASSERT_EQ(pairs[i].second.size(), chunks[i].size());
        laneMic.insert(laneMic.end(), pairs[i].first.begin(), pairs[i].first.end());
        laneSys.insert(laneSys.end(), pairs[i].second.begin(), pairs[i].second.end());
        mix.insert(mix.end(), chunks[i].begin(), chunks[i].end());
    }
    ASSERT_EQ(laneMic.size(), 3000u);
    EXPECT_FLOAT_EQ(laneMic[0], 0.8f);
    EXPECT_FLOAT_EQ(laneMic[2999], 0.8f);
    EXPECT_FLOAT_EQ(laneSys[1599], 0.0f);
    EXPECT_FLOAT_EQ(laneSys[1600], 0.4f);
    EXPECT_FLOAT_EQ(laneSys[2100], -0.2f);  // replaced by the later buffer
    EXPECT_FLOAT_EQ(laneSys[2099], 0.4f);
    EXPECT_FLOAT_EQ(laneSys[2600], 0.0f);
    // The overlap adds up in the mix: 0.4 + 0.2 - 0.1 = 0.5, although the lane itself holds only
    // the newer -0.2 there.
    EXPECT_FLOAT_EQ(mix[2100], 0.5f * 0.8f + 0.5f * 0.4f + 0.5f * -0.2f);
}

TEST(TimestampedAudioMixer, AnEarlierStampBeforeTheFirstReleaseMovesTheLanesBackWithTheMix) {
    std::vector<float> laneMic, laneSys, mix;
    TimestampedAudioMixer mixer({mic, sys}, 16000, 1024, [&](const std::vector<float>& m, const std::vector<float>& s) {
        laneMic.insert(laneMic.end(), m.begin(), m.end());
        laneSys.insert(laneSys.end(), s.begin(), s.end());
    });
    // The microphone's buffer arrives first; the system lane's, stamped
    // 0.1 s (1600 samples) earlier, moves the timeline back under both.
    for (const auto& chunk : mixer.append(std::vector<float>(1000, 0.8f), mic, 10.0))
        mix.insert(mix.end(), chunk.begin(), chunk.end());
    for (const auto& chunk : mixer.append(std::vector<float>(1000, 0.4f), sys, 9.9))
        mix.insert(mix.end(), chunk.begin(), chunk.end());
    for (const auto& chunk : mixer.drainRemaining()) mix.insert(mix.end(), chunk.begin(), chunk.end());
    // Neither append can release anything, since the slower lane ends at 1000, short of a full
    // chunk. The whole 2600 samples (1600 moved back plus 1000 of microphone) come from the drain.
    ASSERT_EQ(mix.size(), 2600u);
    ASSERT_EQ(laneMic.size(), 2600u);
    ASSERT_EQ(laneSys.size(), 2600u);
    // The positions below are the first and last of three stretches: system audio at 0 to 999,
    // silence at 1000 to 1599, microphone at 1600 to 2599. An origin moved by one sample too many
    // or too few would show at an edge.
    struct Probe {
        std::size_t position;
        float microphone, system, mixed;
    };
    for (const Probe p :
         {Probe{0, 0.0f, 0.4f, 0.2f}, Probe{999, 0.0f, 0.4f, 0.2f}, Probe{1000, 0.0f, 0.0f, 0.0f},
          Probe{1599, 0.0f, 0.0f, 0.0f}, Probe{1600, 0.8f, 0.0f, 0.4f}, Probe{2599, 0.8f, 0.0f, 0.4f}}) {
        SCOPED_TRACE(p.position);
        EXPECT_FLOAT_EQ(laneMic[p.position], p.microphone);
        EXPECT_FLOAT_EQ(laneSys[p.position], p.system);
        EXPECT_FLOAT_EQ(mix[p.position], p.mixed);
    }
}

TEST(TimestampedAudioMixer, AMicrophoneOnlyCaptureGivesTheArchiveSilenceOnTheSystemChannel) {
    std::size_t pairs = 0;
    bool systemSilent = true;
    TimestampedAudioMixer mixer({mic, sys}, 16000, 1024, [&](const std::vector<float>& m, const std::vector<float>& s) {
        ++pairs;
        // The flag stays false once a nonzero sample was seen. The size check beneath it matters
        // too, because an empty vector would otherwise pass as silence.
        for (float v : s) systemSilent = systemSilent && v == 0.0f;
        EXPECT_EQ(m.size(), s.size());
    });
    const auto chunks = mixer.append(std::vector<float>(9024, 0.3f), mic, 1.0);
    EXPECT_EQ(chunks.size(), 1u);  // 9024 − 8000 samples of lead allowance
    EXPECT_EQ(pairs, 1u);
    EXPECT_TRUE(systemSilent);
}

TEST(TimestampedAudioMixer, MemoryStaysBoundedAndAudioTooLateIsCountedButNotMixed) {
    TimestampedAudioMixer mixer({mic}, 16000, 1024, [](const std::vector<float>&, const std::vector<float>&) {});
    std::size_t released = 0;
    std::size_t peakCapacity = 0;
    // Each buffer lasts 1/16 s, so the stamps i / 16.0 join without a gap and 1,920,000 samples go
    // in altogether.
    for (int i = 0; i < 16 * 120; ++i) {  // two minutes in 1000-sample buffers
        for (const auto& chunk : mixer.append(std::vector<float>(1000, 0.1f), mic, i / 16.0)) released += chunk.size();
        // Read after every append so that a passing peak is caught. The bound checked below comes
        // to 652,192, well under the number of samples sent, so a mixer that kept all its audio
        // would exceed it.
        peakCapacity = std::max(peakCapacity, mixer.storageCapacity());
    }
    // 10 s of released audio plus the unreleased tail, for the mix and the lane.
    EXPECT_LE(peakCapacity, 2u * (160000u + 2048u + 1000u) * 2u);

    // 20 s late: before the retained window, so it changes nothing that is
    // released, but the lane statistics still count it.
    const auto before = mixer.activitySummary(0);
    EXPECT_TRUE(mixer.append(std::vector<float>(1600, 0.9f), mic, 100.0).empty());
    // 1600 samples at 16 kHz are 100 ms, which is counted although none of it can be heard in the
    // output.
    EXPECT_EQ(mixer.activitySummary(0).microphoneTotalMs, before.microphoneTotalMs + 100);
    // The 1,920,000 samples fill exactly 1875 chunks of 1024, so no tail is left over for the
    // drain.
    EXPECT_TRUE(mixer.drainRemaining().empty());  // a single lane released everything already
    EXPECT_EQ(released, 16u * 120u * 1000u);
}

TEST(TimestampedAudioMixer, ActivityCountsSamplesFromTheThresholdUpAndRoundsHalfAway) {
    struct Case {
        const char* name;
        std::vector<float> micSamples;
        std::vector<float> sysSamples;
        std::int64_t rebuilds;
        AudioCaptureLaneActivity expected;
    };
    // Expected values stand in the order microphone total and active ms, system total and active
    // ms, rebuilds, dropped chunks. Eight samples are 8 / 16 = 0.5 ms, which rounds to 1.
    const std::vector<Case> cases = {
        {"one second of microphone", std::vector<float>(16000, 0.5f), {}, 2, {1000, 1000, 0, 0, 2, 0}},
        {"eight samples round half a millisecond up", std::vector<float>(8, 0.5f), {}, 0, {1, 1, 0, 0, 0, 0}},
        {"magnitude 0.003 is active, 0.0029 is not",
         {},
         [] {
             std::vector<float> s(16000, 0.0029f);
             // The active half is negative to show that the magnitude is what counts: 8000 of the
             // 16000 samples reach 0.003, hence 500 ms active out of 1000.
             std::fill(s.begin(), s.begin() + 8000, -0.003f);
             return s;
         }(),
         0,
         {0, 0, 1000, 500, 0, 0}},
        {"a negative rebuild count becomes 0", {}, {}, -3, {0, 0, 0, 0, 0, 0}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        TimestampedAudioMixer mixer({mic, sys});
        if (!tc.micSamples.empty()) mixer.append(tc.micSamples, mic, 0.0);
        if (!tc.sysSamples.empty()) mixer.append(tc.sysSamples, sys, 0.0);
        EXPECT_EQ(mixer.activitySummary(tc.rebuilds), tc.expected);
    }
}

TEST(TimestampedAudioMixer, TheArchiveHandlerRunsInsideTheMixersLock) {
    // The aligned-chunk handler (the archive's append, which takes the
    // archive's own lock) is called with the mixer's lock held: while it
    // runs, no other mixer operation can proceed. That fixes the lock order
    // mixer before archive; the archive never calls back into the mixer.
    std::atomic<bool> inHandler{false};
    std::atomic<bool> release{false};
    std::atomic<bool> otherDone{false};
    TimestampedAudioMixer mixer({mic}, 16000, 1024, [&](const std::vector<float>&, const std::vector<float>&) {
        // Tells the test that the handler was entered, then spins to keep the append, and the lock
        // it holds, in place until the test sets release.
        inHandler = true;
        while (!release) std::this_thread::yield();
    });
    // With a single lane nothing holds release back, so 1024 samples yield exactly one chunk and
    // one handler call.
    std::thread appender([&] { mixer.append(std::vector<float>(1024, 0.1f), mic, 0.0); });
    test_support::pollUntil([&] { return inHandler.load(); }, std::chrono::seconds(5));
    release = !inHandler;  // no chunk came out: let everything end
    // Must not end the test early: leaving before the joins would destroy a running thread object,
    // which terminates the program.
    EXPECT_TRUE(inHandler) << "a full single-lane chunk must reach the handler";
    std::thread other([&] {
        mixer.activitySummary(0);
        otherDone = true;
    });
    // Gives the second thread time to finish if nothing blocks it. While the lock is held it
    // cannot finish however long this takes, so a slow machine causes no false failure.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(otherDone);
    // Has to come before the joins, since the appender does not return from the handler until this
    // is set, and the other thread waits for the appender's lock.
    release = true;
    appender.join();
    other.join();
    EXPECT_TRUE(otherDone);
}

}  // namespace
