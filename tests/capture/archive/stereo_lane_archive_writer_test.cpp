/*
 * Checks an archive writer by appending pairs of sample blocks, one block for each lane, and
 * reading the resulting stereo CAF file back. append() queues a pair or drops it when no slot is
 * free; finish() ends the writing and returns how many pairs were dropped, or throws if a write
 * failed. The tests compare that count with what readArchive() finds in the file.
 */
#include "capture/archive/stereo_lane_archive_writer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/audio/audio_file_error.h"
#include "platform/audio/audio_file_reader.h"
#include "support/common/file_size_limit.h"
#include "support/common/poll.h"
#include "support/common/temp_dir.h"

namespace {

using test_support::FileSizeLimit;

using vantoril::capture::StereoLaneArchiveWriter;

using test_support::TempDir;

// The whole file in memory, split back into its two lanes. Both vectors have one entry for each
// frame, so their sizes agree.
struct Archive {
    double rate;
    std::uint32_t channels;
    std::string format;
    std::vector<float> microphone, system;
};

Archive readArchive(const std::filesystem::path& path) {
    platform::AudioFileReader reader(path);
    Archive a{reader.sampleRate(), reader.channelCount(), reader.formatDescription(), {}, {}};
    // Room for 4096 frames of two interleaved samples. The split below holds just for a stereo
    // file, where frame i sits at 2 * i and 2 * i + 1.
    std::vector<float> frames(2 * 4096);
    while (std::size_t n = reader.readInterleaved(frames.data(), 4096)) {
        for (std::size_t i = 0; i < n; ++i) {
            a.microphone.push_back(frames[2 * i]);
            a.system.push_back(frames[2 * i + 1]);
        }
    }
    return a;
}

// Values rise from 0 towards scale without reaching it: ramp(1024, 0.5f) ends at 0.5 * 1023 /
// 1024. Neighbouring samples differ, so a shifted block would not compare equal.
std::vector<float> ramp(std::size_t n, float scale) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = scale * static_cast<float>(i) / static_cast<float>(n);
    return v;
}

TEST(StereoLaneArchiveWriter, WritesAFloatCafWithTheMicrophoneFirstAndTheSystemSecond) {
    TempDir dir;
    const auto url = dir.path() / "deep" / "er" / "meeting.lanes.caf";  // folders made on the way
    StereoLaneArchiveWriter writer(url, 128);
    // Opposite signs tell the lanes apart, so swapped channels fail the comparisons below.
    const auto mic1 = ramp(1024, 0.5f), sys1 = ramp(1024, -0.25f);
    writer.append(mic1, sys1);
    // Lanes of unequal length: the shorter one is padded with silence.
    writer.append(ramp(1024, 2.0f), ramp(476, 0.75f));
    EXPECT_EQ(writer.finish(), 0);

    const auto a = readArchive(url);
    EXPECT_EQ(a.rate, 16000.0);
    EXPECT_EQ(a.channels, 2u);
    EXPECT_NE(a.format.find("CAF"), std::string::npos) << a.format;
    EXPECT_NE(a.format.find("32 bit float"), std::string::npos) << a.format;
    // Two blocks of 1024 frames: the second counts with its longer lane, 1024, not with the 476
    // samples of the other.
    ASSERT_EQ(a.microphone.size(), 2048u);
    EXPECT_EQ(std::vector<float>(a.microphone.begin(), a.microphone.begin() + 1024), mic1);
    EXPECT_EQ(std::vector<float>(a.system.begin(), a.system.begin() + 1024), sys1);
    EXPECT_FLOAT_EQ(a.microphone[1024 + 1023], 2.0f * 1023 / 1024);  // unscaled, unclamped
    EXPECT_FLOAT_EQ(a.system[1024 + 475], 0.75f * 475 / 476);
    for (std::size_t i = 1024 + 476; i < 2048; ++i) ASSERT_EQ(a.system[i], 0.0f) << i;
}

TEST(StereoLaneArchiveWriter, PairsThatFindNoFreeSlotAreDroppedCountedAndMissingFromTheFile) {
    struct Case {
        std::int64_t capacity;
        bool everyPairDropped;
    };
    // Without a usable slot, at 0 or below, the count is exact: 400. With two slots it depends on
    // how fast the writing keeps up, so that case checks just that count and file agree.
    for (const Case tc : {Case{0, true}, Case{-5, true}, Case{2, false}}) {
        SCOPED_TRACE(tc.capacity);
        TempDir dir;
        StereoLaneArchiveWriter writer(dir.path() / "a.lanes.caf", tc.capacity);
        constexpr int pairs = 400;
        for (int i = 0; i < pairs; ++i) writer.append(std::vector<float>(1024, 0.1f), std::vector<float>(1024, 0.2f));
        const auto dropped = writer.finish();
        EXPECT_EQ(writer.finish(), dropped);  // the same answer twice
        if (tc.everyPairDropped) EXPECT_EQ(dropped, pairs);
        // Whatever was dropped is missing whole; everything else is there.
        EXPECT_EQ(static_cast<std::int64_t>(readArchive(dir.path() / "a.lanes.caf").microphone.size()),
                  (pairs - dropped) * 1024);
    }
}

TEST(StereoLaneArchiveWriter, AWrittenPairGivesItsQueueSlotBackSoALongCaptureKeepsBeingArchived) {
    TempDir dir;
    const auto url = dir.path() / "long.lanes.caf";
    constexpr std::int64_t capacity = 2;
    StereoLaneArchiveWriter writer(url, capacity);
    // Taken before the first append, this is the size of what the file holds ahead of the samples;
    // the expected sizes below build on it.
    const auto start = std::filesystem::file_size(url);
    // Many times the queue's capacity, each pair once the one before has
    // reached the file: with the slots given back, nothing is dropped.
    constexpr int pairs = 20;
    for (int i = 1; i <= pairs; ++i) {
        writer.append(std::vector<float>(1024, 0.1f), std::vector<float>(1024, 0.2f));
        // One pair takes 1024 * 2 * 4 = 8192 bytes, so after pair 3 the file must have grown by at
        // least 24576.
        const auto written = start + static_cast<std::uintmax_t>(i) * 1024 * 2 * sizeof(float);
        ASSERT_TRUE(test_support::pollUntil([&] { return std::filesystem::file_size(url) >= written; },
                                            std::chrono::seconds(5)))
            << "pair " << i << " never reached the file";
    }
    EXPECT_EQ(writer.finish(), 0);
    EXPECT_EQ(readArchive(url).microphone.size(), std::size_t(pairs) * 1024);
}

TEST(StereoLaneArchiveWriter, AppendsAfterFinishOrRemoveAreIgnoredAndNotCounted) {
    TempDir dir;
    // Capacity 0 makes the first append a counted drop, so a later append that was counted as well
    // would show as 2.
    StereoLaneArchiveWriter writer(dir.path() / "a.lanes.caf", 0);
    writer.append({0.1f}, {0.1f});
    EXPECT_EQ(writer.finish(), 1);
    writer.append({0.1f}, {0.1f});
    EXPECT_EQ(writer.finish(), 1);
    writer.remove();  // a finished archive can still be deleted
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "a.lanes.caf"));
    writer.append({0.1f}, {0.1f});
    EXPECT_EQ(writer.finish(), 1);
}

TEST(StereoLaneArchiveWriter, AWriteFailureEndsWritingAndFinishReportsIt) {
    TempDir dir;
    const auto url = dir.path() / "full.lanes.caf";
    StereoLaneArchiveWriter writer(url, 128);
    {
        // The limit is 65536 bytes and a pair takes 8192; the 40 pairs need 327680, so writing has
        // to fail part way. The block ends the limit before the later checks.
        FileSizeLimit limit(64 * 1024);  // room for about 8 chunk pairs
        for (int i = 0; i < 40; ++i) writer.append(std::vector<float>(1024, 0.1f), std::vector<float>(1024, 0.2f));
        try {
            writer.finish();
            ADD_FAILURE() << "finish() did not report the failed write";
        } catch (const platform::AudioFileError& e) {
            EXPECT_EQ(e.kind(), platform::AudioFileError::Kind::writeFailed);
        }
    }
    writer.append(std::vector<float>(1024, 0.1f), std::vector<float>(1024, 0.2f));  // returns normally
    // The failure is kept: finish() throws again although the size limit is gone by now.
    EXPECT_THROW(writer.finish(), platform::AudioFileError);
    EXPECT_TRUE(std::filesystem::exists(url));
    writer.remove();  // the partial file goes
    EXPECT_FALSE(std::filesystem::exists(url));
}

TEST(StereoLaneArchiveWriter, ALinkPlacedAtTheArchivesNameIsNotFollowed) {
    TempDir dir;
    const auto target = dir.path() / "elsewhere.txt";
    { std::ofstream(target) << "keep me"; }
    std::filesystem::create_symlink(target, dir.path() / "a.lanes.caf");
    EXPECT_THROW(StereoLaneArchiveWriter(dir.path() / "a.lanes.caf", 128), std::filesystem::filesystem_error);
    // Reading the target back shows that it was neither emptied nor overwritten through the link.
    std::ifstream in(target);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "keep me");
}

}  // namespace
