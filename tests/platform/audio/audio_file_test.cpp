/*
 * Round trips, refusals and damage are tried on AudioFileWriter and AudioFileReader with real
 * files in a temporary folder. Most cases generate samples, write them, close the writer so that
 * the header is complete, then open a reader and compare what comes back. Where a header has to
 * disagree with its audio, the bytes are built by hand instead of by the writer. Failures are told
 * apart by the kind and text of AudioFileError, and the full-disk case also by the system error
 * inside it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <future>
#include <string_view>
#include <vector>

#include "platform/audio/audio_file_error.h"
#include "platform/audio/audio_file_reader.h"
#include "platform/audio/audio_file_writer.h"
#include "support/common/small_file_system.h"
#include "support/common/temp_dir.h"

namespace platform {
namespace {

using test_support::TempDir;

// Interleaved test tone whose slow sine has its own pitch in each channel (0.01 radians per frame
// in channel 0, 0.02 in channel 1), so swapped or merged channels show up. The amplitudes add up
// to at most 0.6, which keeps integer encodings from clipping.
std::vector<float> signal(std::size_t frames, std::uint32_t channels) {
    std::vector<float> out(frames * channels);
    for (std::size_t i = 0; i < frames; ++i) {
        for (std::uint32_t c = 0; c < channels; ++c)
            out[i * channels + c] = 0.5f * std::sin(0.01f * (c + 1) * i) + 0.1f * std::sin(0.3f * i);
    }
    return out;
}

// Drains the reader in blocks of 1000 frames until a call returns 0. Counts are in frames, so they
// are multiplied by the channel count to get samples: 12345 stereo frames arrive as 24690 floats.
// An AudioFileError passes through to the caller, and the samples gathered so far are lost with
// it.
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
        // Largest error allowed per sample: nothing for float files, one quantisation step for
        // integer ones, and a wide margin for lossy Vorbis.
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
                // The folder outlives both channel rounds, so the stereo round opens a name that
                // the mono round has already used and must replace that file's content.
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
            // An assertion rather than an expectation, because the loop below indexes both vectors
            // by the same range.
            ASSERT_EQ(back.size(), samples.size()) << c.name;
            EXPECT_EQ(reader.framePosition(), 12345);
            // Lossy Vorbis is compared away from its start-up.
            for (std::size_t i = channels * 2000; i < samples.size(); ++i) {
                // The extra 1e-7 leaves room for float rounding where the tolerance is a single
                // step or zero.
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
        // rfind with position 0 can match only at the start, so this checks the prefix and leaves
        // the system's own wording after it open.
        EXPECT_EQ(std::string(error.what()).rfind("The audio file could not be opened: ", 0), 0u);
    }
    std::ofstream(dir / "text.wav") << "plain text, not audio";
    EXPECT_THROW(AudioFileReader(dir / "text.wav"), AudioFileError);
    // FLAC holds integer samples, so float32 is refused when the writer is made, not at the first
    // write. The next two refusals are a zero sample rate and a folder that does not exist, which
    // the writer does not create.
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
    // fcntl fails on a number that is no longer an open descriptor. The check has to come before
    // the reader below is made, since opening another file could reuse the same number and make
    // the closed descriptor look open.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // closed with the writer
    AudioFileReader reader(dir / "fd.wav");
    EXPECT_EQ(reader.sampleRate(), 16000.0);
    // Exact equality works here because the file stores the same float32 values that were passed
    // in.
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
    // The second case keeps the file's length and spoils 2000 bytes in its last third, which needs
    // an encoded file of at least 6000 bytes. Each of those bytes really changes: b * 7 + 13
    // differs from b by 6b + 13, which is odd and so never a multiple of 256.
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
            // Opening is inside the try as well, but an openFailed error would not pass the check
            // of the kind. Both damaged files must therefore open normally and fail only while
            // they are being read.
            AudioFileReader reader(dir / c.name);
            readAll(reader);
            ADD_FAILURE() << c.name << " read without error";
        } catch (const AudioFileError& error) {
            EXPECT_EQ(error.kind(), AudioFileError::Kind::readFailed) << c.name;
        }
    }
}

// A 16-bit PCM file written by hand, so its header can say what the test
// wants: `declaredFrames` in the data (or sound) chunk, `actualFrames` of
// audio after it.
struct HandWritten {
    // The struct is filled by position, so the order of the fields matters: container, rate,
    // channels, declared frames, actual frames.
    enum Container { wav, aiff } container = wav;
    std::uint32_t rate = 16000;
    std::uint16_t channels = 1;
    std::uint32_t declaredFrames = 0;
    std::uint32_t actualFrames = 0;
    // Two bytes per sample: 16000 frames of stereo declare 64000 bytes. The product is 32 bits
    // wide, like the size fields it goes into.
    std::uint32_t declaredDataBytes() const { return declaredFrames * channels * 2; }
};

// Builds the header from the declared frame count and the audio from the actual one, so the two
// can differ. WAV numbers are little-endian and AIFF numbers big-endian, samples included.
std::vector<std::uint8_t> bytesOf(const HandWritten& f) {
    std::vector<std::uint8_t> out;
    // Appends the low n bytes of v, lowest first: 16000 is 0x3E80 and becomes 80 3E. The helper
    // after it writes the same number as 3E 80.
    auto le = [&](std::uint64_t v, int n) {
        for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    auto be = [&](std::uint64_t v, int n) {
        for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    auto tag = [&](std::string_view t) { out.insert(out.end(), t.begin(), t.end()); };
    if (f.container == HandWritten::wav) {
        tag("RIFF");
        // A RIFF size leaves out its own first 8 bytes. The 36 is 4 for "WAVE", 24 for the format
        // chunk with its header and 8 for the header of the data chunk. This layout puts the data
        // size at byte 40, where the test of short data patches it.
        le(36 + static_cast<std::uint64_t>(f.declaredDataBytes()), 4);
        tag("WAVE");
        tag("fmt ");
        le(16, 4);
        // Format tag 1 is integer PCM. The fields after it depend on each other: bytes per second
        // are rate * channels * 2 and bytes per frame are channels * 2.
        le(1, 2);
        le(f.channels, 2);
        le(f.rate, 4);
        le(static_cast<std::uint64_t>(f.rate) * f.channels * 2, 4);
        le(f.channels * 2u, 2);
        le(16, 2);
        tag("data");
        le(f.declaredDataBytes(), 4);
        for (std::uint32_t i = 0; i < f.actualFrames * f.channels; ++i) le(static_cast<std::uint16_t>(i * 37), 2);
    } else {
        // The rate as an 80-bit extended float; whole numbers only.
        int exponent = 0;
        while ((std::uint64_t{1} << (exponent + 1)) <= f.rate) ++exponent;
        tag("FORM");
        // The 4 is "AIFF", the 26 the COMM chunk with its 8-byte header, and the 16 the SSND
        // header plus the two zero fields in front of the samples.
        be(4 + 26 + 16 + static_cast<std::uint64_t>(f.declaredDataBytes()), 4);
        tag("AIFF");
        tag("COMM");
        be(18, 4);
        be(f.channels, 2);
        be(f.declaredFrames, 4);
        be(16, 2);
        // The exponent is stored with a bias of 16383, so 16000 gives 16396. This format keeps the
        // leading one of the mantissa explicitly, so the rate is shifted until that bit is bit 63:
        // 13 + 50 for 16000.
        be(16383 + exponent, 2);
        be(static_cast<std::uint64_t>(f.rate) << (63 - exponent), 8);
        tag("SSND");
        be(8 + static_cast<std::uint64_t>(f.declaredDataBytes()), 4);
        be(0, 4);
        be(0, 4);
        for (std::uint32_t i = 0; i < f.actualFrames * f.channels; ++i) be(static_cast<std::uint16_t>(i * 37), 2);
    }
    return out;
}

std::filesystem::path write(const TempDir& dir, const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const auto path = dir / name;
    // The stream is a temporary that closes at the end of this statement, so the bytes are in the
    // file before the path is returned.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
}

TEST(AudioFile, HeadersClaimingAbsurdRatesOrChannelCountsAreRefused) {
    struct Case {
        std::uint32_t rate;
        std::uint16_t channels;
        const char* detail;
    };
    // The rate of 999 lies just one below the lower limit, and the loop at the end opens files
    // exactly at 1000, 768000 and 256, so the limits are pinned as inclusive.
    const Case cases[] = {
        {500'000'000, 1, "the sample rate 500000000 Hz is outside 1000 to 768000 Hz"},
        {999, 1, "the sample rate 999 Hz is outside 1000 to 768000 Hz"},
        {16000, 300, "the channel count 300 is outside 1 to 256"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        // A short file whose header makes every number large.
        const auto path = write(dir, "claims.wav", bytesOf({HandWritten::wav, c.rate, c.channels, 32, 32}));
        try {
            AudioFileReader reader(path);
            ADD_FAILURE() << "opened";
        } catch (const AudioFileError& error) {
            EXPECT_EQ(error.kind(), AudioFileError::Kind::openFailed);
            EXPECT_EQ(error.detail(), c.detail);
        }
    }
    // The limits themselves are fine.
    for (std::uint32_t rate : {1000u, 768000u}) {
        AudioFileReader reader(write(dir, "edge.wav", bytesOf({HandWritten::wav, rate, 256, 4, 4})));
        EXPECT_EQ(reader.sampleRate(), rate);
        EXPECT_EQ(reader.channelCount(), 256u);
    }
}

TEST(AudioFile, OnlyRegularFilesAreRead) {
    TempDir dir;
    // Opening a FIFO for reading normally blocks until something opens it for writing, so the
    // reader has to find out what it is given without waiting.
    ASSERT_EQ(::mkfifo((dir / "fifo.wav").c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "folder.wav");
    for (const char* name : {"fifo.wav", "folder.wav"}) {
        SCOPED_TRACE(name);
        // Opened on another thread: a reader that waited for a FIFO's writer
        // is released by one below instead of hanging the test.
        auto opening = std::async(std::launch::async, [&] {
            try {
                AudioFileReader reader(dir / name);
                return std::string("opened");
            } catch (const AudioFileError& error) {
                return std::string(error.what());
            }
        });
        if (opening.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "the reader is waiting for a writer";
            // With O_NONBLOCK this open cannot hang in its turn: it fails at once if nobody is
            // reading. It has to come before get(), which waits for the other thread without a
            // limit.
            const int writer = ::open((dir / name).c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0) ::close(writer);
        }
        EXPECT_EQ(opening.get(), "The audio file could not be opened: not a regular file");
    }
}

TEST(AudioFile, DataShorterThanItsHeaderAnnouncesIsReadThenReported) {
    struct Case {
        const char* name;
        HandWritten file;
        // The length the reader should report: what the header declares for the cut files, even
        // though only half of it is there, and what is really present for the streamed one.
        std::int64_t length;
        std::string failure;  // empty: reads whole
    };
    const Case cases[] = {
        {"cut.wav",
         {HandWritten::wav, 16000, 1, 16000, 8000},
         16000,
         "The audio file could not be read: the audio stream ended after 8000 of 16000 frames"},
        {"cut.aiff",
         {HandWritten::aiff, 16000, 2, 16000, 8000},
         16000,
         "The audio file could not be read: the audio stream ended after 8000 of 16000 frames"},
        {"whole.wav", {HandWritten::wav, 16000, 1, 8000, 8000}, 8000, ""},
        // Streaming writers that do not know the length put 0xFFFFFFFF there.
        {"streamed.wav", {HandWritten::wav, 16000, 1, 8000, 8000}, 8000, ""},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> bytes = bytesOf(c.file);
        // Byte 40 is the data size in the 44-byte header that bytesOf writes.
        if (std::string(c.name) == "streamed.wav") std::memset(bytes.data() + 40, 0xFF, 4);  // the data size
        AudioFileReader reader(write(dir, c.name, bytes));
        EXPECT_EQ(reader.length(), c.length);
        // Every frame there is comes out before the shortfall is reported.
        std::vector<float> block(3000 * c.file.channels);
        // 8000 frames do not fill whole blocks of 3000, so the last good read is partial. If the
        // error replaced that read instead of following it, the count would stop at 6000.
        std::int64_t frames = 0;
        std::string failure;
        try {
            for (std::size_t got; (got = reader.readInterleaved(block.data(), 3000)) > 0;) {
                frames += static_cast<std::int64_t>(got);
            }
        } catch (const AudioFileError& error) {
            EXPECT_EQ(error.kind(), AudioFileError::Kind::readFailed);
            failure = error.what();
        }
        EXPECT_EQ(frames, 8000);
        EXPECT_EQ(failure, c.failure);
        // The failure lasts: another read throws again and does not return 0, which would look
        // like a normal end.
        if (!c.failure.empty()) EXPECT_THROW(reader.readInterleaved(block.data(), 3000), AudioFileError);
    }
}

// Little-endian 32-bit number at `at`.
std::uint32_t readU32(const std::vector<char>& bytes, std::size_t at) {
    std::uint32_t value = 0;
    // The cast matters where char is signed: a byte of 0xFF would otherwise widen to -1 and set
    // all the higher bits.
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// A disk that fills during a write takes part of it: the write fails with
// the system's ENOSPC, the file keeps the frames of the writes before it
// (none of the failed one), and once there is room again the writing goes
// on from there. The header completed at close counts exactly the frames
// in the file: a WAV's chunk sizes end where the file ends.
TEST(AudioFile, AWriteOnAFullDiskLeavesTheFileAsItWasBeforeIt) {
    struct Case {
        const char* name;
        AudioContainer container;
        AudioEncoding encoding;
        std::uint32_t channels;
    };
    const Case cases[] = {
        {"a.wav", AudioContainer::wav, AudioEncoding::float32, 1},
        {"b.wav", AudioContainer::wav, AudioEncoding::pcm16, 2},
        {"c.caf", AudioContainer::caf, AudioEncoding::float32, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto folder = dir / "disk";
        std::filesystem::create_directories(folder);
        // Declared after the folder's owner and before the writer and reader, so it is destroyed
        // after them and before the folder it sits in.
        test_support::SmallFileSystem disk(folder, 256 * 1024);
        // Skipping returns from the whole test, so the remaining containers are not tried either.
        if (!disk.mounted()) GTEST_SKIP() << disk.whyNot();
        const auto spare = folder / "spare";
        // Takes up 64 of the 256 KiB, to be deleted later so that the disk has room again.
        std::ofstream(spare) << std::string(64 * 1024, 'x');

        const auto path = folder / c.name;
        // 999 frames: no write ends on a page of the disk.
        constexpr std::size_t kFrames = 999;
        std::vector<float> written;
        AudioFileWriter writer(path, c.container, c.encoding, 16000, c.channels);
        std::error_code said;
        // Each write is 3996 bytes of audio in all three cases, so 1000 of them are far more than
        // the disk holds. The limit only keeps the loop finite if no error ever comes.
        for (int i = 0; i < 1000 && !said; ++i) {
            std::vector<float> chunk = signal(kFrames, c.channels);
            for (float& sample : chunk) sample *= static_cast<float>(i % 7 + 1) / 8;  // each write its own
            try {
                writer.writeInterleaved(chunk.data(), kFrames);
                // Reached only when the write did not throw, so the expected samples never include
                // the failed chunk.
                written.insert(written.end(), chunk.begin(), chunk.end());
            } catch (const AudioFileError& error) {
                EXPECT_EQ(error.kind(), AudioFileError::Kind::writeFailed);
                said = base::systemErrorIn(std::current_exception());
            }
        }
        // Also fails if the loop ran out without any error, because the code would then be empty.
        ASSERT_EQ(said, std::error_code(ENOSPC, std::generic_category()));
        EXPECT_EQ(writer.framesWritten() * c.channels, static_cast<std::int64_t>(written.size()));

        std::filesystem::remove(spare);
        std::vector<float> after = signal(kFrames, c.channels);
        // Turned upside down, so these frames cannot be mistaken for a leftover of the failed
        // write.
        for (float& sample : after) sample = -sample;
        writer.writeInterleaved(after.data(), kFrames);
        written.insert(written.end(), after.begin(), after.end());
        writer.close();

        AudioFileReader reader(path);
        EXPECT_EQ(reader.length() * c.channels, static_cast<std::int64_t>(written.size()));
        const std::vector<float> back = readAll(reader);
        ASSERT_EQ(back.size(), written.size());
        const float tolerance = c.encoding == AudioEncoding::pcm16 ? 1.0f / 32767 : 0.0f;
        for (std::size_t i = 0; i < back.size(); ++i) ASSERT_NEAR(back[i], written[i], tolerance + 1e-7f) << i;
        if (c.container == AudioContainer::wav) {
            std::ifstream in(path, std::ios::binary);
            const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // The size at byte 4 does not count the tag and the size field themselves, hence the
            // 8.
            EXPECT_EQ(readU32(bytes, 4) + 8, bytes.size()) << "the RIFF size";
            // The view is given its length because the file contains zero bytes, at which a plain
            // C string would end.
            const auto data = std::string_view(bytes.data(), bytes.size()).find("data");
            ASSERT_NE(data, std::string_view::npos);
            EXPECT_EQ(data + 8 + readU32(bytes, data + 4), bytes.size()) << "the data size";
        }
    }
}

}  // namespace
}  // namespace platform
