/*
 * Writes small audio files into a temporary directory, inspects them and compares the measured
 * levels, silence and clipping with values worked out by hand. The fixture creates the directory
 * before each test and removes it afterwards, and its write helper closes each file before it is
 * read. Further tests cover files that cannot be decoded or break off half-way, which must throw
 * and not return a result. The last test pins the JSON form of the inspection and of the
 * accumulator's summary.
 */
#include "capture/analysis/audio_signal_inspector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <fstream>
#include <limits>
#include <vector>

#include "base/error/error.h"
#include "capture/analysis/audio_signal_accumulator.h"
#include "platform/audio/audio_file_error.h"
#include "platform/audio/audio_file_writer.h"

namespace {

namespace fs = std::filesystem;
using vantoril::capture::AudioFileSignalInspection;
using vantoril::capture::AudioSignalInspectionError;
namespace AudioSignalInspector = vantoril::capture::AudioSignalInspector;

class AudioSignalInspectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep tests that run in parallel out of each other's files.
        dir = fs::temp_directory_path() / ("inspect-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // Samples are interleaved, so the size must be a multiple of channels; the division below
    // turns samples into frames.
    fs::path write(const std::string& name, const std::vector<float>& interleaved, double rate,
                   std::uint32_t channels) {
        auto path = dir / name;
        platform::AudioFileWriter writer(path, platform::AudioContainer::wav, platform::AudioEncoding::float32, rate,
                                         channels);
        // With no samples the writer is only opened and closed, which still has to leave a
        // readable file of zero frames.
        if (!interleaved.empty()) writer.writeInterleaved(interleaved.data(), interleaved.size() / channels);
        writer.close();
        return path;
    }

    fs::path dir;
};

TEST_F(AudioSignalInspectorTest, MeasuresSilenceClippingAndLevels) {
    std::vector<float> loudAt4000(16000, 0.0f);
    loudAt4000[4000] = 0.5f;
    std::vector<float> thresholds(16000, 0.0f);
    thresholds[10] = 0.999f;    // clipped exactly at the level
    thresholds[20] = 0.0005f;   // non-silent exactly at the level
    thresholds[30] = 0.00049f;  // still silent
    struct Case {
        const char* name;
        std::vector<float> samples;
        double rate;
        std::int64_t frames;
        double duration, clipped, silent, leading, trailing;
    };
    // With one loud frame at index 4000, leading silence is 4000 / 16000 = 0.25 s and trailing
    // silence the 11999 frames after it. An all-zero file counts its full length as both leading
    // and trailing. An empty file has a silent fraction of 1 but no silent time.
    const Case cases[] = {
        {"empty", {}, 16000, 0, 0, 0, 1, 0, 0},
        {"two seconds of zeros", std::vector<float>(32000, 0.0f), 16000, 32000, 2, 0, 1, 2, 2},
        {"one loud frame at 4000", loudAt4000, 16000, 16000, 1, 0, 15999.0 / 16000, 0.25, (16000.0 - 4000 - 1) / 16000},
        {"threshold samples", thresholds, 16000, 16000, 1, 1.0 / 16000, 15998.0 / 16000, 10.0 / 16000,
         (16000.0 - 20 - 1) / 16000},
    };
    for (const auto& c : cases) {
        const auto result = AudioSignalInspector::inspect(write(std::string(c.name) + ".wav", c.samples, c.rate, 1));
        EXPECT_EQ(result.frameCount, c.frames) << c.name;
        EXPECT_EQ(result.channels, 1) << c.name;
        EXPECT_DOUBLE_EQ(result.sampleRate, c.rate) << c.name;
        EXPECT_DOUBLE_EQ(result.duration, c.duration) << c.name;
        // Clipping is a share of samples and silence a share of frames. The two differ only with
        // more than one channel, as the stereo test shows.
        EXPECT_DOUBLE_EQ(result.clippedFraction, c.clipped) << c.name;
        EXPECT_DOUBLE_EQ(result.silentFrameFraction, c.silent) << c.name;
        EXPECT_DOUBLE_EQ(result.leadingSilence, c.leading) << c.name;
        EXPECT_DOUBLE_EQ(result.trailingSilence, c.trailing) << c.name;
        EXPECT_EQ(result.nonFiniteSampleCount, 0) << c.name;
    }
}

TEST_F(AudioSignalInspectorTest, StereoFramesAreLoudWhenEitherChannelIsAndClippingCountsSamples) {
    // Frame 0: left loud, right silent. Frame 1: both clipped. Frames 2..3 silent.
    const std::vector<float> stereo = {0.5f, 0.0f, 1.0f, -1.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    const auto r = AudioSignalInspector::inspect(write("stereo.wav", stereo, 8000, 2));
    EXPECT_EQ(r.channels, 2);
    EXPECT_EQ(r.frameCount, 4);
    // Two of the eight samples are clipped, both in frame 1, whereas the silent fraction below is
    // two of four frames.
    EXPECT_DOUBLE_EQ(r.clippedFraction, 2.0 / 8.0);
    EXPECT_DOUBLE_EQ(r.silentFrameFraction, 0.5);
    EXPECT_DOUBLE_EQ(r.leadingSilence, 0);
    EXPECT_DOUBLE_EQ(r.trailingSilence, 2.0 / 8000);
    EXPECT_FLOAT_EQ(r.peak, 1.0f);
    // The divisor is the 8 samples of both channels, not the 4 frames.
    EXPECT_NEAR(r.rms, std::sqrt((0.25 + 1 + 1) / 8), 1e-7);
}

TEST_F(AudioSignalInspectorTest, NonFiniteSamplesAreCountedButKeptOutOfPeakAndInTheRmsDivisor) {
    const float inf = std::numeric_limits<float>::infinity();
    const auto r = AudioSignalInspector::inspect(write("nan.wav", {0.5f, inf, -0.5f, 0.0f}, 16000, 1));
    EXPECT_EQ(r.nonFiniteSampleCount, 1);
    EXPECT_FLOAT_EQ(r.peak, 0.5f);
    // The squares sum to 0.25 + 0.25 = 0.5 and are divided by all 4 samples, the infinite one
    // included. The accumulator's summary differs: it divides by the finite samples only.
    EXPECT_NEAR(r.rms, std::sqrt(0.5 / 4), 1e-7);
    EXPECT_FALSE(r.hasUsableSignal());
}

TEST_F(AudioSignalInspectorTest, ReadsAcrossBlocksAndJudgesUsability) {
    // Longer than one read block, with a tone in the middle.
    std::vector<float> s(40000, 0.0f);
    // At index 20000 the 440 Hz tone has run exactly 550 cycles, so it begins near zero, below the
    // silence level. This is why the silence checks below allow two frames of slack.
    for (std::size_t i = 20000; i < 30000; ++i) s[i] = 0.1f * std::sin(2 * M_PI * 440 * i / 16000.0);
    const auto r = AudioSignalInspector::inspect(write("long.wav", s, 16000, 1));
    EXPECT_EQ(r.frameCount, 40000);
    EXPECT_TRUE(r.hasUsableSignal());
    EXPECT_NEAR(r.leadingSilence, 20000.0 / 16000, 2.0 / 16000);
    EXPECT_NEAR(r.trailingSilence, 10000.0 / 16000, 2.0 / 16000);
}

TEST_F(AudioSignalInspectorTest, UnreadableFilesFailWithThePlatformError) {
    EXPECT_THROW(AudioSignalInspector::inspect(dir / "missing.wav"), base::Error);
    // The temporary stream is destroyed at the end of the statement, so the text is flushed and
    // closed before the inspection opens the file.
    std::ofstream(dir / "text.wav") << "not audio at all";
    EXPECT_THROW(AudioSignalInspector::inspect(dir / "text.wav"), base::Error);
    EXPECT_STREQ(AudioSignalInspectionError().what(), "Audio inspection requires a decodable PCM file");
}

// A stream that breaks off (an Ogg file cut in half has no end marker, so
// its length is unknown until read) fails part-way: it never inspects as an
// empty or shorter file.
TEST_F(AudioSignalInspectorTest, AFileCutShortFailsInsteadOfLookingEmpty) {
    // Two seconds of stereo at 44100 Hz: 88200 frames with two samples each.
    std::vector<float> tone(2 * 88200);
    // i / 2 is the frame index, so both channels carry the same value.
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * std::sin(2 * M_PI * 440 * (i / 2) / 44100.0);
    const auto whole = dir / "whole.ogg";
    {
        platform::AudioFileWriter writer(whole, platform::AudioContainer::oggVorbis, platform::AudioEncoding::float32,
                                         44100, 2);
        writer.writeInterleaved(tone.data(), tone.size() / 2);
        writer.close();
    }
    // The whole file must inspect properly first, otherwise a failure on the cut copy would prove
    // nothing.
    EXPECT_NEAR(double(AudioSignalInspector::inspect(whole).frameCount), 88200.0, 1.0);
    std::ifstream in(whole, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
    // Keeps the first half of the bytes; the temporary stream closes the file before it is
    // inspected.
    std::ofstream(dir / "cut.ogg", std::ios::binary).write(bytes.data(), std::streamsize(bytes.size() / 2));
    // A plain try block lets the failure message report the frame count. Exceptions of types other
    // than AudioFileError are not caught, so they fail the test.
    try {
        const auto r = AudioSignalInspector::inspect(dir / "cut.ogg");
        ADD_FAILURE() << "a cut file inspected as " << r.frameCount << " frames";
    } catch (const platform::AudioFileError&) {}
}

}  // namespace

namespace {

TEST_F(AudioSignalInspectorTest, InspectionAndSummaryJsonCarryExactlyTheirKeysAndRoundTrip) {
    const auto inspection = AudioSignalInspector::inspect(write("j.wav", {0.5f, 0.0f, -1.0f, 0.25f}, 16000, 1));
    const auto text = base::json::encode(inspection);
    const auto parsed = base::json::parse(text);
    std::vector<std::string> keys;
    for (const auto& [key, value] : parsed.asObject()) keys.push_back(key);
    // Sorting makes the check depend on the set of keys, not on their order; a missing or extra
    // key still fails.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"channels", "clippedFraction", "duration", "frameCount", "leadingSilence",
                                              "nonFiniteSampleCount", "peak", "rms", "sampleRate",
                                              "silentFrameFraction", "trailingSilence"}));
    EXPECT_EQ(base::json::decode<AudioFileSignalInspection>(text), inspection);

    const vantoril::capture::AudioSignalSummary summary{1.5, 0.25f, 0.5f, 2};
    // Compared as text, so this pins the key order too. The values are exact in binary and print
    // without rounding digits.
    EXPECT_EQ(base::json::encode(summary), R"({"duration":1.5,"rms":0.25,"peak":0.5,"nonFiniteSampleCount":2})");
    EXPECT_EQ(base::json::decode<vantoril::capture::AudioSignalSummary>(base::json::encode(summary)), summary);
    // nonFiniteSampleCount is missing here, and decoding must throw instead of assuming zero.
    EXPECT_THROW(base::json::decode<vantoril::capture::AudioSignalSummary>(R"({"duration":1,"rms":0,"peak":0})"),
                 base::Error);
}

}  // namespace
