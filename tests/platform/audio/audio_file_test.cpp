#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <vector>

#include "platform/audio/audio_file_error.h"
#include "platform/audio/audio_file_reader.h"
#include "platform/audio/audio_file_writer.h"

namespace platform {
namespace {

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "audio-file-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

std::vector<float> signal(std::size_t frames, std::uint32_t channels) {
    std::vector<float> out(frames * channels);
    for (std::size_t i = 0; i < frames; ++i) {
        for (std::uint32_t c = 0; c < channels; ++c)
            out[i * channels + c] = 0.5f * std::sin(0.01f * (c + 1) * i) + 0.1f * std::sin(0.3f * i);
    }
    return out;
}

std::vector<float> readAll(AudioFileReader& reader) {
    std::vector<float> all;
    std::vector<float> block(1000 * reader.channelCount());
    for (std::size_t got; (got = reader.readInterleaved(block.data(), 1000)) > 0;) {
        all.insert(all.end(), block.begin(), block.begin() + got * reader.channelCount());
    }
    return all;
}

TEST(AudioFile, WritesAndReadsBackEveryContainer) {
    struct Case {
        const char* name;
        AudioContainer container;
        AudioEncoding encoding;
        float tolerance;
        const char* description;
    };
    const Case cases[] = {
        {"a.wav", AudioContainer::wav, AudioEncoding::float32, 0.0f, "WAV"},
        {"b.wav", AudioContainer::wav, AudioEncoding::pcm16, 1.0f / 32767, "16 bit"},
        {"c.caf", AudioContainer::caf, AudioEncoding::float32, 0.0f, "CAF"},
        {"d.flac", AudioContainer::flac, AudioEncoding::pcm16, 1.0f / 32767, "FLAC"},
        {"e.flac", AudioContainer::flac, AudioEncoding::pcm24, 1.0f / 8388607, "24 bit"},
        {"f.ogg", AudioContainer::oggVorbis, AudioEncoding::float32, 0.05f, "Vorbis"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        for (std::uint32_t channels : {1u, 2u}) {
            const std::vector<float> samples = signal(12345, channels);
            {
                AudioFileWriter writer(dir / c.name, c.container, c.encoding, 22050, channels);
                writer.writeInterleaved(samples.data(), 12345);
                EXPECT_EQ(writer.framesWritten(), 12345);
                writer.close();
            }
            AudioFileReader reader(dir / c.name);
            EXPECT_EQ(reader.sampleRate(), 22050.0) << c.name;
            EXPECT_EQ(reader.channelCount(), channels) << c.name;
            EXPECT_EQ(reader.length(), 12345) << c.name;
            EXPECT_TRUE(reader.lengthKnown());
            EXPECT_EQ(reader.processingFormat(), (AudioFormat{22050, channels, SampleFormat::float32, false}));
            EXPECT_NE(reader.formatDescription().find(c.description), std::string::npos) << reader.formatDescription();
            const std::vector<float> back = readAll(reader);
            ASSERT_EQ(back.size(), samples.size()) << c.name;
            EXPECT_EQ(reader.framePosition(), 12345);
            // Lossy Vorbis is compared away from its start-up.
            for (std::size_t i = channels * 2000; i < samples.size(); ++i) {
                ASSERT_NEAR(back[i], samples[i], c.tolerance + 1e-7f) << c.name << " " << i;
            }
        }
    }
}

TEST(AudioFile, OpenAndEncodingErrors) {
    TempDir dir;
    try {
        AudioFileReader reader(dir / "missing.wav");
        FAIL();
    } catch (const AudioFileError& error) {
        EXPECT_EQ(error.kind(), AudioFileError::Kind::openFailed);
        EXPECT_EQ(std::string(error.what()).rfind("The audio file could not be opened: ", 0), 0u);
    }
    std::ofstream(dir / "text.wav") << "plain text, not audio";
    EXPECT_THROW(AudioFileReader(dir / "text.wav"), AudioFileError);
    EXPECT_THROW(AudioFileWriter(dir / "x.flac", AudioContainer::flac, AudioEncoding::float32, 16000, 1),
                 AudioFileError);
    EXPECT_THROW(AudioFileWriter(dir / "x.wav", AudioContainer::wav, AudioEncoding::pcm16, 0, 1), AudioFileError);
    EXPECT_THROW(AudioFileWriter(dir / "no/such/folder/x.wav", AudioContainer::wav, AudioEncoding::pcm16, 16000, 1),
                 AudioFileError);
}

TEST(AudioFile, WritesThroughADescriptorItTakesOver) {
    TempDir dir;
    const std::vector<float> samples = signal(4000, 1);
    const int fd = ::open((dir / "fd.wav").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    {
        AudioFileWriter writer(fd, AudioContainer::wav, AudioEncoding::float32, 16000, 1);
        writer.writeInterleaved(samples.data(), samples.size());
        writer.close();
    }
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // closed with the writer
    AudioFileReader reader(dir / "fd.wav");
    EXPECT_EQ(reader.sampleRate(), 16000.0);
    EXPECT_EQ(readAll(reader), samples);

    // A writer that cannot be made still closes the descriptor it was given.
    const int other = ::open((dir / "bad.flac").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(other, 0);
    EXPECT_THROW(AudioFileWriter(other, AudioContainer::flac, AudioEncoding::float32, 16000, 1), AudioFileError);
    EXPECT_EQ(::fcntl(other, F_GETFD), -1);
}

TEST(AudioFile, DamagedStreamsFailInsteadOfEndingEarly) {
    TempDir dir;
    const std::vector<float> samples = signal(44100 * 2, 2);
    {
        AudioFileWriter writer(dir / "good.ogg", AudioContainer::oggVorbis, AudioEncoding::float32, 44100, 2);
        writer.writeInterleaved(samples.data(), 44100 * 2);
        writer.close();
    }
    std::ifstream in(dir / "good.ogg", std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};

    struct Case {
        const char* name;
        std::vector<char> bytes;
    };
    std::vector<char> garbled = bytes;
    for (std::size_t i = bytes.size() * 2 / 3; i < bytes.size() * 2 / 3 + 2000; ++i)
        garbled[i] = static_cast<char>(garbled[i] * 7 + 13);
    const Case cases[] = {
        {"cut.ogg", std::vector<char>(bytes.begin(), bytes.begin() + bytes.size() / 2)},
        {"garbled.ogg", garbled},
    };
    for (const Case& c : cases) {
        std::ofstream(dir / c.name, std::ios::binary)
            .write(c.bytes.data(), static_cast<std::streamsize>(c.bytes.size()));
        try {
            AudioFileReader reader(dir / c.name);
            readAll(reader);
            ADD_FAILURE() << c.name << " read without error";
        } catch (const AudioFileError& error) {
            EXPECT_EQ(error.kind(), AudioFileError::Kind::readFailed) << c.name;
        }
    }
}

}  // namespace
}  // namespace platform
