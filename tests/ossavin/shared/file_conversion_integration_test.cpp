// Conversion of real encoded files made at test time by espeak-ng and sox,
// checked against sox's own conversion of the same file to 16 kHz mono.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "base/log/capture_log_sink.h"
#include "base/log/log_sink.h"
#include "ossavin/shared/audio_converter.h"
#include "ossavin/shared/audio_source_factory.h"
#include "ossavin/shared/audio_wav.h"
#include "platform/audio/audio_file_error.h"
#include "test_support.h"

namespace ossavin {
namespace {

using testing::quote;
using testing::run;

// Speech on the left, a quieter tone on the right, 22.05 kHz 16-bit.
class Fixtures {
public:
    // Each step needs the one before it, and && stops at the first command that fails, so ok() is
    // true only if all three files were written. The tone is made at 22050 Hz because sox -M
    // merges its inputs as separate channels and needs them to share a rate.
    Fixtures() {
        ok_ = run("espeak-ng -w " + quote(dir_ / "speech.wav") + " 'The quick brown fox jumps over the lazy dog.'") &&
              run("sox -n -r 22050 -c 1 -b 16 " + quote(dir_ / "tone.wav") + " synth 2.5 sine 330 vol 0.3") &&
              run("sox -M " + quote(dir_ / "speech.wav") + " " + quote(dir_ / "tone.wav") + " " +
                  quote(dir_ / "stereo.wav"));
    }
    bool ok() const { return ok_; }
    const testing::TempDir& dir() const { return dir_; }

    // The fixture at a rate, channel count and container (file extension).
    std::filesystem::path make(int rate, int channels, const std::string& extension) const {
        // Rate, channels and extension all go into the name, as in f44100_2.flac, so fixtures for
        // different cases can share one directory without overwriting each other.
        const auto file = dir_ / ("f" + std::to_string(rate) + "_" + std::to_string(channels) + "." + extension);
        const auto source = channels == 1 ? dir_ / "speech.wav" : dir_ / "stereo.wav";
        // A gtest ASSERT_ macro returns void and so cannot be used in a function with a result. A
        // failed sox run is recorded here, and the path is still returned to the caller.
        EXPECT_TRUE(run("sox " + quote(source) + " -r " + std::to_string(rate) + " " + quote(file))) << file;
        return file;
    }

    // sox's conversion of `file` to 16 kHz mono 32-bit float.
    std::vector<float> soxReference(const std::filesystem::path& file) const {
        // The whole file name is kept, extension included, so f8000_1.wav and f8000_1.flac get
        // separate reference files.
        const auto raw = dir_ / (file.filename().string() + ".ref.raw");
        // Raw output has no header, so the encoding given here must be the one readRawFloats
        // expects.
        EXPECT_TRUE(run("sox " + quote(file) + " -r 16000 -c 1 -e floating-point -b 32 -t raw " + quote(raw)));
        return testing::readRawFloats(raw);
    }

private:
    // Initialised before the constructor body runs, which already writes its files here.
    testing::TempDir dir_;
    bool ok_ = false;
};

// How far one signal is from a reference: relativeRms is the error's RMS divided by the
// reference's RMS, and maxAbs is the largest difference at a single sample, in sample units.
struct Difference {
    double relativeRms;
    double maxAbs;
};

// Compares sample by sample over the shorter length and makes no attempt to line the signals up,
// so a shift counts as error while a missing tail does not. Callers therefore check lengths
// themselves. For {0.5, 0.5} against {0.5, 0.4}, error is 0.01 and energy 0.41, which gives a
// relativeRms of about 0.156 and a maxAbs of 0.1.
Difference compare(const std::vector<float>& actual, const std::vector<float>& reference) {
    double error = 0, energy = 0, maxAbs = 0;
    const std::size_t n = std::min(actual.size(), reference.size());
    for (std::size_t i = 0; i < n; ++i) {
        const double d = static_cast<double>(actual[i]) - reference[i];
        error += d * d;
        energy += static_cast<double>(reference[i]) * reference[i];
        maxAbs = std::max(maxAbs, std::fabs(d));
    }
    // The floor keeps a silent reference from dividing by zero. Two empty inputs give 0 and 0,
    // which would pass any upper bound.
    return {std::sqrt(error / std::max(energy, 1e-12)), maxAbs};
}

class FileConversion : public ::testing::TestWithParam<std::string> {};

// Runs once per container and covers eight rate and channel combinations in each. Both ways of
// reading a file, whole in memory and through a disk-backed source, are held to the same limits
// against the same sox reference.
TEST_P(FileConversion, MatchesSoxAtEveryRateAndLayout) {
    Fixtures fixtures;
    ASSERT_TRUE(fixtures.ok()) << "espeak-ng and sox are needed to make the fixtures";
    const AudioConverter converter;
    const AudioSourceFactory factory;
    // MP3 decoders differ in how much of the encoder's padding they trim at
    // the end (up to two MPEG frames); the start lines up exactly.
    const long lengthSlack = GetParam() == "mp3" ? 2304 : 1;
    for (int rate : {8000, 22050, 44100, 48000}) {
        for (int channels : {1, 2}) {
            SCOPED_TRACE(GetParam() + " " + std::to_string(rate) + " Hz " + std::to_string(channels) + " ch");
            const auto file = fixtures.make(rate, channels, GetParam());
            const std::vector<float> reference = fixtures.soxReference(file);
            // Demands more than one second of reference audio, because compare() on an empty or
            // tiny reference would prove nothing.
            ASSERT_GT(reference.size(), 16000u);

            const std::vector<float> converted = converter.resampleAudioFile(file);
            // The sizes are unsigned, so they are cast before subtracting; otherwise a shorter
            // result would wrap to a huge difference.
            EXPECT_LE(std::abs(static_cast<long>(converted.size()) - static_cast<long>(reference.size())), lengthSlack);
            const Difference d = compare(converted, reference);
            EXPECT_LT(d.relativeRms, 3e-3);
            EXPECT_LT(d.maxAbs, 5e-3);

            // The target rate is passed in here, so sampleCount() is already in 16 kHz samples and
            // can be set against the reference length. The samples are copied out before
            // cleanup(), and the source is not read after it.
            const auto disk = factory.makeDiskBackedSource(file, 16000);
            std::vector<float> streamed(disk.source.sampleCount());
            disk.source.copySamples(streamed.data(), 0, disk.source.sampleCount());
            disk.source.cleanup();
            EXPECT_LE(std::abs(static_cast<long>(streamed.size()) - static_cast<long>(reference.size())), lengthSlack);
            const Difference s = compare(streamed, reference);
            EXPECT_LT(s.relativeRms, 3e-3);
            EXPECT_LT(s.maxAbs, 5e-3);
        }
    }
}

// The generator makes the container the test's suffix, so each value must be unique and valid in a
// gtest name. The prefix makes the suite Containers/FileConversion, which keeps it apart from the
// plain TESTs registered under FileConversion.
INSTANTIATE_TEST_SUITE_P(Containers, FileConversion, ::testing::Values("wav", "flac", "ogg", "mp3"),
                         [](const auto& info) { return info.param; });

// With the file already at 16 kHz mono, each output sample must be exactly the stored integer over
// 32768. The raw copy is taken from the finished 16 kHz file, so whatever sox did while resampling
// is in both sides.
TEST(FileConversion, SixteenBitWavAtTargetRateIsBitExact) {
    Fixtures fixtures;
    ASSERT_TRUE(fixtures.ok());
    const auto file = fixtures.dir() / "speech16k.wav";
    ASSERT_TRUE(run("sox " + quote(fixtures.dir() / "speech.wav") + " -r 16000 -b 16 " + quote(file)));
    const auto raw = fixtures.dir() / "speech16k.s16";
    ASSERT_TRUE(run("sox " + quote(file) + " -t raw -e signed -b 16 " + quote(raw)));
    const std::vector<std::uint8_t> bytes = testing::readBytes(raw);

    const std::vector<float> converted = AudioConverter().resampleAudioFile(file);
    ASSERT_EQ(converted.size() * 2, bytes.size());
    for (std::size_t i = 0; i < converted.size(); ++i) {
        // Joins two bytes, low byte first, and reinterprets them as signed: 0x00, 0xC0 becomes
        // 0xC000, which is -16384 and so -0.5. Exact comparison works because a float holds any
        // 16-bit integer and dividing by a power of two loses nothing here.
        const auto value = static_cast<std::int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
        ASSERT_EQ(converted[i], static_cast<float>(value) / 32768.0f) << i;
    }

    // The encoder's bytes read back through sox as the same 16-bit samples.
    const std::vector<float> samples = {0.5f, -0.25f, 1.0f, -1.0f, 0.0001f, -0.75f};
    const std::vector<std::uint8_t> wav = AudioWAV::data(samples, 16000, false);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before sox opens it.
    std::ofstream(fixtures.dir() / "ours.wav", std::ios::binary)
        .write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));
    ASSERT_TRUE(run("sox " + quote(fixtures.dir() / "ours.wav") + " -t raw -e signed -b 16 " +
                    quote(fixtures.dir() / "ours.s16")));
    const std::vector<std::uint8_t> back = testing::readBytes(fixtures.dir() / "ours.s16");
    ASSERT_EQ(back.size(), samples.size() * 2);
    // The samples start after the 44-byte WAV header, so the 12 bytes sox returns are matched with
    // bytes 44 to 55.
    EXPECT_TRUE(std::equal(back.begin(), back.end(), wav.begin() + 44));
}

// A VBR MP3 whose first frame (the Xing header with the stream's length) is
// gone must still decode to its end, not stop at a length guessed from the
// first frame's bit rate.
TEST(FileConversion, VbrMp3WithoutLengthHeaderDecodesWhole) {
    Fixtures fixtures;
    ASSERT_TRUE(fixtures.ok());
    const auto vbr = fixtures.dir() / "vbr.mp3";
    // A negative -C value asks sox for a variable bit rate.
    ASSERT_TRUE(run("sox " + quote(fixtures.dir() / "speech.wav") + " -r 44100 -C -2.2 " + quote(vbr)));
    std::vector<std::uint8_t> bytes = testing::readBytes(vbr);
    const std::string tag = "Xing";
    const auto at = std::search(bytes.begin(), bytes.end(), tag.begin(), tag.end());
    ASSERT_NE(at, bytes.end());
    // An MPEG frame header starts with eleven set bits: a 0xFF byte, then a byte whose top three
    // bits are set, such as 0xFB.
    auto isSync = [&](std::size_t i) {
        return i + 1 < bytes.size() && bytes[i] == 0xFF && (bytes[i + 1] & 0xE0) == 0xE0;
    };
    // Walks back from the tag to its own frame's header, then forward to the next sync pattern,
    // and removes what lies between. With headers at 0 and 417 and the tag at 36, bytes 0 to 416
    // would go.
    std::size_t start = static_cast<std::size_t>(at - bytes.begin());
    while (start > 0 && !isSync(start)) --start;
    std::size_t next = static_cast<std::size_t>(at - bytes.begin());
    while (next < bytes.size() && !isSync(next)) ++next;
    bytes.erase(bytes.begin() + static_cast<long>(start), bytes.begin() + static_cast<long>(next));
    const auto stripped = fixtures.dir() / "stripped.mp3";
    std::ofstream(stripped, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));

    // The reference is decoded from the stripped file too, so both decoders start from the same
    // first frame.
    const std::vector<float> reference = fixtures.soxReference(stripped);
    const std::vector<float> converted = AudioConverter().resampleAudioFile(stripped);
    // This is the check that catches an early stop, since compare() ignores a missing tail.
    EXPECT_LE(std::abs(static_cast<long>(converted.size()) - static_cast<long>(reference.size())), 2304);
    const Difference d = compare(converted, reference);
    EXPECT_LT(d.relativeRms, 3e-3);
}

TEST(FileConversion, DamagedFilesGiveTheAudioBeforeTheDamageInMemoryAndFailOnDisk) {
    Fixtures fixtures;
    ASSERT_TRUE(fixtures.ok());
    const AudioConverter converter;
    const AudioSourceFactory factory;
    for (const std::string extension : {"flac", "ogg", "mp3"}) {
        const auto good = fixtures.make(44100, 2, extension);
        const std::vector<float> reference = fixtures.soxReference(good);
        const std::vector<std::uint8_t> bytes = testing::readBytes(good);
        struct Damage {
            std::string name;
            std::vector<std::uint8_t> bytes;
        };
        std::vector<std::uint8_t> garbled = bytes;
        // Overwrites up to 4000 bytes from one third of the way in. Each of them really changes:
        // 7x + 13 equals x modulo 256 only if 6x + 13 is a multiple of 256, and that sum is odd.
        // For example 0xFF becomes 6.
        for (std::size_t i = bytes.size() / 3; i < bytes.size() / 3 + 4000 && i < bytes.size(); ++i)
            garbled[i] = static_cast<std::uint8_t>(garbled[i] * 7 + 13);
        std::vector<Damage> damages = {{"garbled", garbled}};
        if (extension != "mp3") {
            // A cut-off MP3 has no length of its own to contradict; the
            // others announce theirs.
            damages.push_back({"cut", std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + bytes.size() / 2)});
        }
        for (const Damage& damage : damages) {
            SCOPED_TRACE(extension + " " + damage.name);
            const auto file = fixtures.dir() / (damage.name + "." + extension);
            std::ofstream(file, std::ios::binary)
                .write(reinterpret_cast<const char*>(damage.bytes.data()),
                       static_cast<std::streamsize>(damage.bytes.size()));

            // The sink is installed just for the block around the in-memory conversion, so
            // messages from the disk-backed attempt further down are not counted.
            auto sink = std::make_shared<base::CaptureLogSink>();
            std::vector<float> converted;
            {
                base::ScopedLogSinks sinks({sink});
                converted = converter.resampleAudioFile(file);
            }
            // Shorter than the whole, and the same audio well before the
            // damage (a third into the bytes; Vorbis decodes on past a hole).
            ASSERT_GT(converted.size(), reference.size() / 6);
            // For a reference of 45000 samples the result must be longer than 7500 and shorter
            // than 40500.
            EXPECT_LT(converted.size(), reference.size() * 9 / 10);
            const std::vector<float> head(converted.begin(),
                                          converted.begin() + static_cast<long>(reference.size() / 6));
            EXPECT_LT(compare(head, reference).relativeRms, 3e-3);
            const auto warnings = sink->messages(base::LogLevel::warning);
            // Stops the test if the count is wrong, because warnings[0] is read next.
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_EQ(warnings[0].rfind("Reading the audio file stopped at frame ", 0), 0u) << warnings[0];
            EXPECT_NE(warnings[0].find("; converting the audio read before it"), std::string::npos) << warnings[0];

            // The disk-backed source stays all or nothing.
            try {
                // This must throw. An exception of another type is not caught here and fails the
                // test as well.
                factory.makeDiskBackedSource(file, 16000);
                ADD_FAILURE() << "the damaged file was accepted";
            } catch (const AudioSourceError& error) {
                EXPECT_EQ(std::string(error.what()).rfind("Processing failed: Failed while reading audio: ", 0), 0u)
                    << error.what();
            }
        }
    }
}

}  // namespace
}  // namespace ossavin
