/*
 * Drives AudioFileWriter against real files in a temporary folder, then reads them back through
 * AudioFileReader and AudioSignalInspector. The writer's own sample count and signal summary are
 * held against what reached the file. The cases follow a writer's life: chunks appended and
 * finished, appends after finishing, a write the system refuses halfway, and a path where no file
 * can be made.
 */
#include "capture/recording/audio_file_writer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include <cmath>
#include <fstream>
#include <limits>

#include "capture/analysis/audio_signal_inspector.h"
#include "core/engines/speech_engine_error.h"
#include "platform/audio/audio_file_error.h"
#include "platform/audio/audio_file_reader.h"
#include "support/common/temp_dir.h"

namespace {

using test_support::TempDir;

using vantoril::capture::AudioFileWriter;
namespace AudioSignalInspector = vantoril::capture::AudioSignalInspector;

std::vector<float> readAll(const std::filesystem::path& path) {
    platform::AudioFileReader reader(path);
    std::vector<float> out(static_cast<std::size_t>(reader.length()));
    // The buffer is sized from length() and then cut to the count readInterleaved() returns, so a
    // short read gives a smaller vector instead of trailing zeros. One value per frame is enough
    // because the files here are mono.
    out.resize(reader.readInterleaved(out.data(), out.size()));
    return out;
}

TEST(AudioFileWriter, WritesA16kMonoFloatWavWithTheExactSamplesInAFolderItCreates) {
    TempDir dir;
    const auto url = dir.path() / "a" / "b" / "take.wav";
    AudioFileWriter writer(url);
    // 1.5 and -2.0 lie outside the usual -1 to 1 range and the last value is NaN, so clamping or
    // cleaning on the way to the file would show.
    std::vector<float> first(16000), second = {1.5f, -2.0f, std::numeric_limits<float>::quiet_NaN()};
    for (std::size_t i = 0; i < first.size(); ++i) first[i] = 0.3f * std::sin(2 * M_PI * 440 * i / 16000.0);
    writer.append(first);
    // An empty chunk between two real ones adds nothing: 16000 + 0 + 3 = 16003.
    writer.append({});
    writer.append(second);
    EXPECT_EQ(writer.sampleCount(), 16003);
    EXPECT_TRUE(writer.finish());

    platform::AudioFileReader reader(url);
    EXPECT_EQ(reader.sampleRate(), 16000);
    EXPECT_EQ(reader.channelCount(), 1u);
    EXPECT_NE(reader.formatDescription().find("32 bit float"), std::string::npos) << reader.formatDescription();
    const auto samples = readAll(url);
    ASSERT_EQ(samples.size(), 16003u);
    for (std::size_t i = 0; i < first.size(); ++i) ASSERT_EQ(samples[i], first[i]);
    EXPECT_EQ(samples[16000], 1.5f);  // not clamped
    EXPECT_EQ(samples[16001], -2.0f);
    EXPECT_TRUE(std::isnan(samples[16002]));

    const auto inspection = AudioSignalInspector::inspect(url);
    EXPECT_EQ(inspection.frameCount, 16003);
    EXPECT_EQ(inspection.nonFiniteSampleCount, 1);
    // The peak is a magnitude: it comes from -2.0, and the NaN does not spoil it.
    EXPECT_FLOAT_EQ(inspection.peak, 2.0f);

    const auto summary = writer.signalSummary();
    EXPECT_DOUBLE_EQ(summary.duration, 16003.0 / 16000);
    EXPECT_EQ(summary.nonFiniteSampleCount, 1);
    EXPECT_FALSE(summary.hasUsableSignal());
}

TEST(AudioFileWriter, AfterFinishOnlyEmptyChunksAreAccepted) {
    TempDir dir;
    AudioFileWriter writer(dir.path() / "x.wav");
    const auto empty = writer.signalSummary();
    EXPECT_EQ(empty.duration, 0);
    EXPECT_EQ(empty.rms, 0);
    EXPECT_EQ(empty.peak, 0);
    EXPECT_FALSE(empty.hasUsableSignal());
    EXPECT_TRUE(writer.finish());
    // Finishing twice is allowed and reports success again.
    EXPECT_TRUE(writer.finish());
    writer.append({});
    try {
        const std::vector<float> one = {0.1f};
        writer.append(one);
        ADD_FAILURE();
    } catch (const vantoril::core::SpeechEngineError& e) {
        EXPECT_EQ(e.kind(), vantoril::core::SpeechEngineError::Kind::invalidAudio);
        EXPECT_STREQ(e.what(), "Invalid audio: Cannot append to a finalized recording");
    }
    EXPECT_EQ(writer.sampleCount(), 0);
    // A recording finished without samples is still a readable file with zero frames.
    EXPECT_EQ(AudioSignalInspector::inspect(dir.path() / "x.wav").frameCount, 0);
}

// A write the file system refuses (here: past the process's file-size
// limit) is an error; the chunk is not counted as written.
TEST(AudioFileWriter, AChunkThatCannotBeWrittenIsAnErrorAndCountsNothing) {
    TempDir dir;
    AudioFileWriter writer(dir.path() / "full.wav");
    // 1000 floats take 4000 bytes and fit under the 64 KiB limit set below; 100000 floats take
    // 400000 bytes and must cross it.
    const std::vector<float> small(1000, 0.25f), large(100000, 0.5f);
    writer.append(small);

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // The default action of SIGXFSZ ends the process; with the signal ignored, the write past the
    // limit fails with an error the writer can report.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    // Only the soft limit is lowered, so an unprivileged process can raise it again afterwards.
    limited.rlim_cur = 64 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    bool threw = false;
    try {
        writer.append(large);
    } catch (const platform::AudioFileError& e) {
        threw = true;
        EXPECT_EQ(e.kind(), platform::AudioFileError::Kind::writeFailed);
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_TRUE(threw);
    EXPECT_EQ(writer.sampleCount(), 1000);
    // The peak stays that of the small chunk: the refused 0.5 samples enter neither the count nor
    // the summary.
    EXPECT_FLOAT_EQ(writer.signalSummary().peak, 0.25f);
    EXPECT_DOUBLE_EQ(writer.signalSummary().duration, 1000.0 / 16000);
}

TEST(AudioFileWriter, AnUnwritableAddressFailsAtCreation) {
    TempDir dir;
    // A regular file stands where the parent folder would have to be, so the folder cannot be
    // created whatever the user's rights.
    std::ofstream(dir.path() / "file") << "x";
    EXPECT_ANY_THROW(AudioFileWriter(dir.path() / "file" / "take.wav"));
}

}  // namespace
