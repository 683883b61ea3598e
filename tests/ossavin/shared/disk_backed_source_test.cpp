/*
 * Checks sample sources backed by memory and by a mapped temporary file, and the factory that
 * converts an audio file into the mapped kind. A test writes an input file, points TMPDIR at a
 * folder of its own, runs the factory, then examines the samples, the log and what remains in that
 * folder. TMPDIR and the captured standard error belong to the whole process, so these tests must
 * not run beside others in the same process. Unlike the direct file conversion, the factory treats
 * a file that breaks off as a failure and keeps no part of it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <regex>

#include "base/log/capture_log_sink.h"
#include "base/log/log_sink.h"
#include "ossavin/shared/audio_sample_source.h"
#include "ossavin/shared/audio_source_factory.h"
#include "platform/audio/audio_file_writer.h"
#include "test_support.h"

namespace ossavin {
namespace {

// Points the process's temporary folder at a private one for one test.
class PrivateTmp {
public:
    // The old value is copied into a string because the pointer from getenv may become invalid
    // once setenv runs. An unset variable leaves saved_ empty, which differs from a variable set
    // to an empty text.
    PrivateTmp() {
        if (const char* old = std::getenv("TMPDIR")) saved_ = old;
        ::setenv("TMPDIR", dir_.path().c_str(), 1);
    }
    // Runs before the members are destroyed, so TMPDIR stops naming the folder before the folder
    // object goes away.
    ~PrivateTmp() {
        if (saved_)
            ::setenv("TMPDIR", saved_->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }
    // Lists the direct entries of the private folder, whatever TMPDIR holds at that moment, so
    // tests can see whether a temporary file was left behind.
    std::vector<std::filesystem::path> files() const {
        std::vector<std::filesystem::path> out;
        for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) out.push_back(entry.path());
        return out;
    }
    const std::filesystem::path& path() const { return dir_.path(); }

private:
    testing::TempDir dir_;
    std::optional<std::string> saved_;
};

TEST(AudioSampleSource, CopyBoundsForBothSources) {
    std::vector<float> samples(100);
    for (int i = 0; i < 100; ++i) samples[i] = static_cast<float>(i);
    testing::TempDir dir;
    {
        std::ofstream raw(dir / "samples.raw", std::ios::binary);
        // 100 floats of 4 bytes in the machine's own byte order with no header, which is the
        // layout the mapping is read with.
        raw.write(reinterpret_cast<const char*>(samples.data()), 400);
    }
    const ArrayAudioSampleSource array(samples);
    const DiskBackedAudioSampleSource disk(DiskBackedAudioSampleSource::mapFile(dir / "samples.raw"),
                                           dir / "samples.raw");

    struct Case {
        std::int64_t offset, count;
        std::vector<float> expected;  // first elements of an all −1 destination of 10
    };
    // A negative offset is moved to 0 without shortening the count, so -10 with 5 copies samples 0
    // to 4. A range running past the end is cut, so 98 with 10 copies two samples. Offsets at the
    // end and counts of zero or less copy nothing. The places not filled keep their -1, as the
    // source does not pad with silence.
    const Case cases[] = {
        {-10, 5, {0, 1, 2, 3, 4, -1, -1, -1, -1, -1}}, {98, 10, {98, 99, -1, -1, -1, -1, -1, -1, -1, -1}},
        {100, 5, std::vector<float>(10, -1)},          {5, 0, std::vector<float>(10, -1)},
        {5, -3, std::vector<float>(10, -1)},           {40, 3, {40, 41, 42, -1, -1, -1, -1, -1, -1, -1}},
    };
    // Both kinds run through the base class with the same table, so callers can swap one for the
    // other without seeing a difference at the edges.
    for (const AudioSampleSource* source :
         {static_cast<const AudioSampleSource*>(&array), static_cast<const AudioSampleSource*>(&disk)}) {
        EXPECT_EQ(source->sampleCount(), 100);
        for (const Case& c : cases) {
            std::vector<float> destination(10, -1.0f);
            source->copySamples(destination.data(), c.offset, c.count);
            EXPECT_EQ(destination, c.expected) << "offset " << c.offset << " count " << c.count;
        }
    }
    const ArrayAudioSampleSource none(std::vector<float>{});
    std::vector<float> destination(3, -1.0f);
    none.copySamples(destination.data(), 0, 3);
    EXPECT_EQ(destination, std::vector<float>(3, -1.0f));
}

// The length is counted in frames, so the vector holds two floats for each. Both tones lie well
// below 8 kHz and therefore survive the conversion to 16 kHz.
void writeStereo48k(const std::filesystem::path& file, std::size_t frames) {
    std::vector<float> interleaved(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) {
        interleaved[2 * i] = 0.4f * std::sin(2 * M_PI * 440.0 * i / 48000.0);
        interleaved[2 * i + 1] = 0.2f * std::sin(2 * M_PI * 1300.0 * i / 48000.0);
    }
    platform::AudioFileWriter writer(file, platform::AudioContainer::wav, platform::AudioEncoding::float32, 48000, 2);
    writer.writeInterleaved(interleaved.data(), frames);
    writer.close();
}

TEST(AudioSourceFactory, ConvertsIntoAPrivateMappedFileAndCleansUp) {
    testing::TempDir input;
    writeStereo48k(input / "stereo.wav", 48000 * 2);
    PrivateTmp tmp;
    auto sink = std::make_shared<base::CaptureLogSink>();
    base::ScopedLogSinks sinks({sink});
    // Standard error is captured at the level of the file descriptor and put back right after the
    // call, so only what the factory wrote ends up in the text.
    testing::CaptureFd err(STDERR_FILENO);

    const auto result = AudioSourceFactory().makeDiskBackedSource(input / "stereo.wav", 16000);
    const std::string logged = err.text();
    err.restore();

    const DiskBackedAudioSampleSource& source = result.source;
    EXPECT_GE(result.loadDuration, 0.0);
    // The name contains a random UUID of version 4 in capitals: the third group starts with 4 and
    // the fourth with 8, 9, A or B. Conversions running at the same time thus get separate files.
    const std::string name = source.fileURL().filename().string();
    EXPECT_TRUE(std::regex_match(
        name,
        std::regex("ossavin-streaming-[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\\.raw")))
        << name;
    EXPECT_EQ(source.fileURL().parent_path(), tmp.path());
    struct stat info {};
    ASSERT_EQ(::stat(source.fileURL().c_str(), &info), 0);
    // Only the owner may read or write the file, because it holds the decoded audio. Its size must
    // be exactly 4 bytes per sample with no header.
    EXPECT_EQ(info.st_mode & 0777, 0600);
    EXPECT_EQ(info.st_size, source.sampleCount() * 4);
    // Two seconds at 16 kHz, give or take two samples for rounding in the rate conversion.
    EXPECT_NEAR(static_cast<double>(source.sampleCount()), 32000.0, 2.0);
    EXPECT_EQ(logged.find("mismatch"), std::string::npos);
    const auto debug = sink->messages(base::LogLevel::debug);
    ASSERT_EQ(debug.size(), 3u);
    EXPECT_EQ(debug[0], "Streaming conversion 48000.0Hz×2ch → 16000.0Hz×1ch");
    EXPECT_EQ(debug[1], "Streaming audio temp file size=" + std::to_string(source.sampleCount() * 4) + " bytes");
    EXPECT_EQ(debug[2], "Streaming audio total samples=" + std::to_string(source.sampleCount()));

    // Samples are the channel mean at 16 kHz.
    std::vector<float> samples(source.sampleCount());
    source.copySamples(samples.data(), 0, source.sampleCount());
    // The left and right tones are recomputed at 16 kHz and halved to give their mean. 200 samples
    // at each end are left out, as the filter lacks neighbours there.
    for (std::size_t i = 200; i < samples.size() - 200; i += 97) {
        const double expected =
            0.5 * (0.4 * std::sin(2 * M_PI * 440.0 * i / 16000.0) + 0.2 * std::sin(2 * M_PI * 1300.0 * i / 16000.0));
        EXPECT_NEAR(samples[i], expected, 1e-3) << i;
    }

    // A copy shares the mapping, which outlives the file.
    const DiskBackedAudioSampleSource copy = source;
    source.cleanup();
    EXPECT_FALSE(std::filesystem::exists(source.fileURL()));
    std::vector<float> again(100);
    copy.copySamples(again.data(), 1000, 100);
    EXPECT_TRUE(std::equal(again.begin(), again.end(), samples.begin() + 1000));
    source.cleanup();  // removing twice is harmless
}

// No frames still yields a usable source of zero samples with an existing file of 0 bytes. POSIX
// mmap refuses a length of zero, so this case cannot depend on an ordinary mapping. Copying from
// the source leaves the destination as it was.
TEST(AudioSourceFactory, EmptyFileGivesAnEmptySource) {
    testing::TempDir input;
    {
        platform::AudioFileWriter writer(input / "empty.wav", platform::AudioContainer::wav,
                                         platform::AudioEncoding::pcm16, 44100, 2);
        writer.close();
    }
    PrivateTmp tmp;
    const auto result = AudioSourceFactory().makeDiskBackedSource(input / "empty.wav");
    EXPECT_EQ(result.source.sampleCount(), 0);
    EXPECT_EQ(std::filesystem::file_size(result.source.fileURL()), 0u);
    std::vector<float> destination(4, 7.0f);
    result.source.copySamples(destination.data(), 0, 4);
    EXPECT_EQ(destination, std::vector<float>(4, 7.0f));
    // Removing the file is up to the caller, even when it is empty.
    result.source.cleanup();
    EXPECT_TRUE(tmp.files().empty());
}

TEST(AudioSourceFactory, FailuresLeaveNoTemporaryFile) {
    testing::TempDir input;
    // A FLAC file damaged in its second half decodes part-way and then fails.
    {
        std::vector<float> samples(44100 * 2);
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] = 0.3f * std::sin(i * 0.031f) + 0.1f * std::sin(i * 0.7f);
        platform::AudioFileWriter writer(input / "damaged.flac", platform::AudioContainer::flac,
                                         platform::AudioEncoding::pcm16, 44100, 1);
        writer.writeInterleaved(samples.data(), samples.size());
        writer.close();
        std::vector<std::uint8_t> bytes = testing::readBytes(input / "damaged.flac");
        // Changes 3000 bytes from the middle on and leaves the header intact, so the file opens
        // and fails only while decoding. The formula alters each byte: b × 7 + 13 equals b modulo
        // 256 only if 6 × b + 13 is a multiple of 256, which an odd number never is. The encoded
        // file has to be at least 6000 bytes long for the range to fit.
        for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 3000; ++i)
            bytes[i] = static_cast<std::uint8_t>(bytes[i] * 7 + 13);
        std::ofstream(input / "damaged.flac", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    std::ofstream(input / "text.wav") << "not audio";

    struct Case {
        std::filesystem::path file;
        std::string prefix;
    };
    // The first two files fail when opened, before there is anything to convert. The damaged one
    // fails after some audio has been decoded, when a temporary file may already exist, and its
    // text says so.
    const Case cases[] = {
        {input / "missing.wav", "Processing failed: Streaming audio source creation failed: "},
        {input / "text.wav", "Processing failed: Streaming audio source creation failed: "},
        {input / "damaged.flac", "Processing failed: Failed while reading audio: "},
    };
    // Shared by the three cases, and checked after each, so the file named in a failure is the one
    // that left something behind.
    PrivateTmp tmp;
    for (const Case& c : cases) {
        testing::CaptureFd err(STDERR_FILENO);
        try {
            AudioSourceFactory().makeDiskBackedSource(c.file, 16000);
            ADD_FAILURE() << c.file << " was accepted";
        } catch (const AudioSourceError& error) {
            // Searching backwards from position 0 can match only at the start, which makes this a
            // test for the prefix.
            EXPECT_EQ(std::string(error.what()).rfind(c.prefix, 0), 0u) << error.what();
            EXPECT_EQ(std::string(error.what()), "Processing failed: " + error.message());
        }
        // Besides throwing, the factory has to report the failure on standard error, under its own
        // name and as an error.
        const std::string logged = err.text();
        EXPECT_NE(logged.find("[ERROR] [Ossavin.AudioSourceFactory] "), std::string::npos) << logged;
        EXPECT_TRUE(tmp.files().empty()) << c.file;
    }
}

// A 16-bit mono WAV at 16 kHz whose header announces 16000 frames but whose
// data holds only the first 8000.
void writeCutShortWav(const std::filesystem::path& file) {
    std::vector<float> samples(16000);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.25f * std::sin(i * 0.02f);
    {
        platform::AudioFileWriter writer(file, platform::AudioContainer::wav, platform::AudioEncoding::pcm16, 16000, 1);
        writer.writeInterleaved(samples.data(), samples.size());
        writer.close();
    }
    // Must come after close, which completes the header. What remains is 44 + 16000 bytes, while
    // the header still promises twice as much audio.
    std::filesystem::resize_file(file, 44 + 8000 * 2);
}

TEST(AudioSourceFactory, ErrorTextsSayWhatFailed) {
    testing::TempDir input;
    writeCutShortWav(input / "cut.wav");
    {
        std::vector<float> samples(1600, 0.1f);
        platform::AudioFileWriter writer(input / "good.wav", platform::AudioContainer::wav,
                                         platform::AudioEncoding::pcm16, 16000, 1);
        writer.writeInterleaved(samples.data(), samples.size());
        writer.close();
    }
    // A plain open for reading would block on a pipe without a writer, so this case would hang
    // instead of failing if the file type were not taken into account.
    ASSERT_EQ(::mkfifo((input / "fifo.wav").c_str(), 0600), 0);

    struct Case {
        const char* name;
        std::filesystem::path file;
        int targetRate;
        const char* temporaryFolder;  // TMPDIR for this case; null: a private one
        std::string pattern;          // the whole description
    };
    const std::string uuid = "[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}";
    // Each pattern has to match the complete text, so parentheses and the dot before "raw" are
    // escaped. A target rate of 0 brings out the converter failure, since the file itself is
    // readable. The cut file shows that 8000 good frames are not enough for the factory.
    const Case cases[] = {
        {"missing", input / "missing.wav", 16000, nullptr,
         "Processing failed: Streaming audio source creation failed: The audio file could not be opened: No such "
         "file or directory"},
        {"fifo", input / "fifo.wav", 16000, nullptr,
         "Processing failed: Streaming audio source creation failed: The audio file could not be opened: not a "
         "regular file"},
        {"cut short", input / "cut.wav", 16000, nullptr,
         "Processing failed: Failed while reading audio: The audio file could not be read: the audio stream ended "
         "after 8000 of 16000 frames"},
        {"no converter to the target rate", input / "good.wav", 0, nullptr,
         "Processing failed: Unsupported audio format WAV \\(Microsoft\\), Signed 16 bit PCM, 16000 Hz, 1 ch; "
         "failed to create converter"},
        // Not even root may create files in /proc.
        {"temporary file", input / "good.wav", 16000, "/proc",
         "Processing failed: Failed to create temporary audio buffer at /proc/ossavin-streaming-" + uuid + "\\.raw"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PrivateTmp tmp;
        // Set after PrivateTmp has stored the original value, so its destructor undoes this change
        // as well and the next case starts from the same state.
        if (c.temporaryFolder) ::setenv("TMPDIR", c.temporaryFolder, 1);
        try {
            AudioSourceFactory().makeDiskBackedSource(c.file, c.targetRate);
            ADD_FAILURE() << "accepted";
        } catch (const AudioSourceError& error) {
            EXPECT_TRUE(std::regex_match(error.what(), std::regex(c.pattern))) << error.what();
        }
        EXPECT_TRUE(tmp.files().empty());
    }
}

}  // namespace
}  // namespace ossavin
