/*
 * Checks that audio from PCM buffers, float arrays, sample buffers and files comes out of the
 * converter as mono floats, at 16 kHz unless another target rate is given. Expected values are
 * worked out by hand or recomputed from the source signal, and compared exactly wherever no filter
 * is involved. File tests first write real audio into a temporary folder, and some then cut or
 * patch its bytes so that the header promises more than the data holds. Log sinks stay installed
 * for the scope of a test so that exact messages can be compared. The WAV encoder's header and its
 * rounding to 16 bits are checked here too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "base/log/capture_log_sink.h"
#include "base/log/log_sink.h"
#include "ossavin/shared/audio_converter.h"
#include "ossavin/shared/audio_converter_error.h"
#include "ossavin/shared/audio_wav.h"
#include "platform/audio/audio_file_error.h"
#include "platform/audio/audio_file_reader.h"
#include "platform/audio/audio_file_writer.h"
#include "test_support.h"

namespace ossavin {
namespace {

using platform::AudioFormat;
using platform::PcmBuffer;
using platform::SampleFormat;

// A sine that stays within ±0.5. With the default scale it advances 0.037 radians per sample, so
// neighbouring values differ and a shifted or dropped sample shows up in an exact comparison.
std::vector<float> ramp(std::size_t n, float scale = 0.001f) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = std::sin(static_cast<float>(i) * scale * 37.0f) * 0.5f;
    return out;
}

// Both comparisons are exact, so any gain, dither or filtering applied at an unchanged rate would
// fail here. With a single channel the interleaved and planar layouts hold the same bytes, which
// is why one memcpy fits both buffers.
TEST(AudioConverter, TargetFormatBufferIsCopiedAndInterleavedTakesTheConverter) {
    const AudioConverter converter;
    const std::vector<float> samples = ramp(1000);
    PcmBuffer plain(AudioFormat::monoFloat(16000), 1000);
    plain.setFrameLength(1000);
    std::memcpy(plain.floatChannelData(0), samples.data(), samples.size() * sizeof(float));
    EXPECT_EQ(converter.resampleBuffer(plain), samples);

    // Interleaved is not the target format; at the same rate the converter
    // still returns the same signal.
    PcmBuffer interleaved(AudioFormat{16000, 1, SampleFormat::float32, true}, 1000);
    interleaved.setFrameLength(1000);
    std::memcpy(interleaved.floatChannelData(0), samples.data(), samples.size() * sizeof(float));
    EXPECT_EQ(converter.resampleBuffer(interleaved), samples);

    // The frame length is left unset on purpose: the capacity of 10 frames must not be taken for
    // 10 frames of audio.
    PcmBuffer empty(AudioFormat::monoFloat(16000), 10);
    EXPECT_TRUE(converter.resampleBuffer(empty).empty());
}

TEST(AudioConverter, StereoAndIntegerBuffersAreAveragedAndScaled) {
    const AudioConverter converter;
    PcmBuffer stereo(AudioFormat{16000, 2, SampleFormat::int16, true}, 4);
    stereo.setFrameLength(4);
    // Integers are divided by 32768 and the two channels averaged: 16384 and 0 give (0.5 + 0) / 2
    // = 0.25, and a pair of -32768 gives exactly -1. These results are exact in binary floating
    // point, so the vectors can be compared with ==.
    const std::int16_t frames[8] = {16384, 0, -32768, -32768, 8192, 8192, 100, -100};
    std::memcpy(stereo.plane(0), frames, sizeof frames);
    const std::vector<float> expected = {0.25f, -1.0f, 0.25f, 0.0f};
    EXPECT_EQ(converter.resampleBuffer(stereo), expected);
}

TEST(AudioConverter, SixChannelBufferAveragesAndInterpolatesLinearly) {
    auto sink = std::make_shared<base::CaptureLogSink>();
    base::ScopedLogSinks sinks({sink});
    // The missing target rate falls back to 16 kHz, as the output size and the logged text below
    // confirm.
    const AudioConverter converter(std::nullopt, true);
    PcmBuffer buffer(AudioFormat{48000, 6, SampleFormat::float32, false}, 48000);
    buffer.setFrameLength(48000);
    for (std::uint32_t c = 0; c < 6; ++c) {
        // The multiplier c + 3 gives each channel its own sawtooth, so a channel that is skipped
        // or read twice changes the average.
        for (std::uint32_t i = 0; i < 48000; ++i)
            buffer.floatChannelData(c)[i] = static_cast<float>((i * (c + 3)) % 97) / 97.0f;
    }
    // 48000 / 16000 is exactly 3, so output i lands on source frame 3 × i and no blending between
    // frames takes place. That leaves the channel average as the only arithmetic to reproduce.
    const std::vector<float> out = converter.resampleBuffer(buffer);
    ASSERT_EQ(out.size(), 16000u);
    for (std::uint32_t i = 0; i < 16000; i += 123) {
        float sum = 0;
        for (std::uint32_t c = 0; c < 6; ++c) sum += buffer.floatChannelData(c)[3 * i];
        // Exact equality holds only while both sides add the channels in the order 0 to 5 and
        // multiply by the reciprocal. Dividing by 6, or summing in another order, may round the
        // last bit differently.
        EXPECT_EQ(out[i], sum * (1.0f / 6.0f)) << i;
    }
    // Compared before the next conversion, while the sink holds the messages of the first one
    // only. The whole list is matched, so an extra debug line fails as well.
    EXPECT_EQ(sink->messages(base::LogLevel::debug),
              std::vector<std::string>{"Manual resampling: 6 channels → mono, 48000.0Hz → 16000.0Hz"});

    // 441 samples at 44.1 kHz: 441 / 2.75625 = 160 output samples.
    PcmBuffer small(AudioFormat{44100, 3, SampleFormat::float32, false}, 441);
    small.setFrameLength(441);
    EXPECT_EQ(converter.resampleBuffer(small).size(), 160u);

    // Without float data the linear path cannot read the channels.
    PcmBuffer integer(AudioFormat{48000, 4, SampleFormat::int16, false}, 10);
    integer.setFrameLength(10);
    try {
        // The stereo test above shows that two int16 channels convert, so it is the combination of
        // integer samples with more than two channels that is refused.
        converter.resampleBuffer(integer);
        FAIL() << "expected failedToCreateBuffer";
    } catch (const AudioConverterError& error) {
        EXPECT_EQ(error.kind(), AudioConverterError::Kind::failedToCreateBuffer);
        EXPECT_STREQ(error.what(), "Failed to create conversion buffer");
    }
}

TEST(AudioConverter, ThreeChannelsInterpolateLinearlyBetweenTheTwoNearestFrames) {
    // Channels v - 1, v and v + 1 average to v.
    auto buffer = [](double rate, const std::vector<float>& mono) {
        // Builds a planar buffer whose channel average is the given mono signal. The three
        // channels differ, so returning just the first or the last one would be off by 1.
        PcmBuffer b(AudioFormat{rate, 3, SampleFormat::float32, false}, static_cast<std::uint32_t>(mono.size()));
        b.setFrameLength(static_cast<std::uint32_t>(mono.size()));
        for (std::size_t i = 0; i < mono.size(); ++i) {
            for (std::uint32_t c = 0; c < 3; ++c) b.floatChannelData(c)[i] = mono[i] + static_cast<float>(c) - 1.0f;
        }
        return b;
    };
    // The rate is that of the source; the expected values are at the 16 kHz target.
    struct Case {
        double rate;
        std::vector<float> mono;
        std::vector<float> expected;
    };
    // The output length is the frame count divided by the step, rounded down: 8 / 1.25 = 6.4 gives
    // 6 samples, and 4 / 0.5 gives 8. At 20 kHz output 1 lies at 1.25, so it is 4 + 0.25 × (2 - 4)
    // = 3.5, and output 5 lies at 6.25, so it is 12 + 0.25 × (0 - 12) = 9. At 8 kHz output 7 lies
    // at 3.5, past the last frame, and repeats its value 6.
    const Case cases[] = {
        // 20 kHz: output i lies at source position 1.25 × i.
        {20000, {0, 4, 2, 8, 6, 10, 12, 0}, {0, 3.5f, 5, 6.5f, 10, 9}},
        // 8 kHz: halfway between frames, and the last frame held at the end.
        {8000, {1, 3, 2, 6}, {1, 2, 3, 2.5f, 2, 4, 6, 6}},
    };
    const AudioConverter converter;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        const std::vector<float> out = converter.resampleBuffer(buffer(c.rate, c.mono));
        ASSERT_EQ(out.size(), c.expected.size());
        // Averaging three channels can round, so this allows a few units in the last place instead
        // of asking for equal bits.
        for (std::size_t i = 0; i < out.size(); ++i) EXPECT_FLOAT_EQ(out[i], c.expected[i]) << i;
    }
}

TEST(AudioConverter, ArrayResampling) {
    const AudioConverter converter;
    // An empty input returns empty even though the rates differ, and an input already at the
    // target rate comes back bit for bit.
    EXPECT_TRUE(converter.resample({}, 44100).empty());
    const std::vector<float> samples = ramp(800);
    EXPECT_EQ(converter.resample(samples, 16000), samples);

    // One second of a 1 kHz tone at 48 kHz becomes one second at 16 kHz with
    // the tone intact.
    std::vector<float> tone(48000);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * std::sin(2 * M_PI * 1000.0 * i / 48000.0);
    const std::vector<float> out = converter.resample(tone, 48000);
    // The filter may round the length by one sample either way. This has to be an assertion that
    // stops the test, because the loop below indexes up to 15900.
    ASSERT_NEAR(static_cast<double>(out.size()), 16000.0, 1.0);
    // The first and last 100 samples are left out, since a filter has no neighbours on one side
    // there. Comparing against a sine of the same phase also rules out delay: one sample late at
    // 16 kHz would be an error of up to about 0.2, far above the tolerance.
    for (std::size_t i = 100; i < 15900; i += 37) {
        EXPECT_NEAR(out[i], 0.5 * std::sin(2 * M_PI * 1000.0 * i / 16000.0), 1e-3) << i;
    }

    const AudioConverter at8k(8000.0, false);
    EXPECT_NEAR(static_cast<double>(at8k.resample(tone, 48000).size()), 8000.0, 1.0);
}

// The clean signal never exceeds 0.1, so the bound of 0.2 leaves room for filter overshoot but not
// for a click. A single NaN or infinity fed to a filter would spread to every output sample whose
// window covers it, which is why the bad values have to be replaced before filtering.
TEST(AudioConverter, NonFiniteSamplesBecomeSilenceNotClicks) {
    const AudioConverter converter;
    std::vector<float> samples(4410, 0.0f);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.1f * std::sin(i * 0.05f);
    samples[2000] = std::numeric_limits<float>::quiet_NaN();
    samples[2001] = std::numeric_limits<float>::infinity();
    samples[3000] = -std::numeric_limits<float>::infinity();
    // 44100 Hz goes through rate conversion, while 16000 Hz equals the target and needs none. The
    // bad samples have to be removed on both routes, so equal rates do not mean that the input is
    // returned unexamined.
    for (const auto& out : {converter.resample(samples, 44100), converter.resample(samples, 16000)}) {
        ASSERT_FALSE(out.empty());
        for (float v : out) {
            ASSERT_TRUE(std::isfinite(v));
            ASSERT_LT(std::fabs(v), 0.2f);
        }
    }

    // The same through a file.
    testing::TempDir dir;
    {
        // Float encoding is needed here because 16-bit PCM has no way to store NaN or infinity.
        // The block closes the writer before the file is read back.
        platform::AudioFileWriter writer(dir / "nan.wav", platform::AudioContainer::wav,
                                         platform::AudioEncoding::float32, 44100, 1);
        writer.writeInterleaved(samples.data(), samples.size());
        writer.close();
    }
    for (float v : converter.resampleAudioFile(dir / "nan.wav")) {
        ASSERT_TRUE(std::isfinite(v));
        ASSERT_LT(std::fabs(v), 0.2f);
    }
}

TEST(AudioConverter, SampleBuffers) {
    const AudioConverter converter;
    platform::SampleBuffer missing;
    missing.numSamples = 10;
    try {
        // The buffer has neither format nor data; the missing format is what gets reported.
        converter.resampleSampleBuffer(missing);
        FAIL();
    } catch (const AudioConverterError& error) {
        EXPECT_EQ(error.kind(), AudioConverterError::Kind::sampleBufferFormatMissing);
        EXPECT_STREQ(error.what(), "Sample buffer is missing a valid audio format description.");
    }

    platform::SampleBuffer shortData;
    shortData.formatDescription = AudioFormat{48000, 2, SampleFormat::float32, true};
    shortData.numSamples = 100;
    shortData.data.resize(100 * 4);  // half of what 100 stereo frames need
    try {
        converter.resampleSampleBuffer(shortData);
        FAIL();
    } catch (const AudioConverterError& error) {
        EXPECT_EQ(error.kind(), AudioConverterError::Kind::sampleBufferCopyFailed);
        EXPECT_EQ(error.status(), -50);
        EXPECT_STREQ(error.what(), "Failed to copy samples from CMSampleBuffer (status: -50)");
    }

    platform::SampleBuffer good;
    good.formatDescription = AudioFormat{16000, 2, SampleFormat::float32, true};
    good.numSamples = 3;
    const float data[6] = {0.5f, 0.25f, -1.0f, 1.0f, 0.0f, 0.125f};
    good.data.resize(sizeof data);
    std::memcpy(good.data.data(), data, sizeof data);
    // Each value is the mean of one left and right pair, such as (0.5 + 0.25) / 2 = 0.375, and (-1
    // + 1) / 2 = 0.
    const std::vector<float> expected = {0.375f, 0.0f, 0.0625f};
    EXPECT_EQ(converter.resampleSampleBuffer(good), expected);
}

// The conversion error carries its cause as an exception pointer. Its text ends with the message
// of that exception, or with "Unknown error" when none is given.
TEST(AudioConverterError, Descriptions) {
    EXPECT_STREQ(AudioConverterError::conversionFailed().what(), "Audio conversion failed: Unknown error");
    const auto wrapped = AudioConverterError::conversionFailed(std::make_exception_ptr(std::runtime_error("boom")));
    EXPECT_STREQ(wrapped.what(), "Audio conversion failed: boom");
    EXPECT_STREQ(AudioConverterError::failedToCreateConverter().what(), "Failed to create audio converter");
    EXPECT_STREQ(AudioConverterError::failedToCreateSourceFormat().what(),
                 "Failed to create a source audio format description for CMSampleBuffer.");
}

// Failures to open or recognise a file reach the caller as the platform's own error type and are
// not wrapped in AudioConverterError, so callers have to catch both types.
TEST(AudioConverter, FileErrorsPassThrough) {
    testing::TempDir dir;
    const AudioConverter converter;
    EXPECT_THROW(converter.resampleAudioFile(dir / "missing.wav"), platform::AudioFileError);
    { std::ofstream(dir / "text.wav") << "this is not audio at all, just some text"; }
    EXPECT_THROW(converter.resampleAudioFile(dir / "text.wav"), platform::AudioFileError);

    // A file with no frames gives no samples.
    {
        // Closing without writing leaves a valid header with no audio. Its rate and channel count
        // differ from the target, so the conversion route has to cope with zero frames.
        platform::AudioFileWriter writer(dir / "empty.wav", platform::AudioContainer::wav,
                                         platform::AudioEncoding::pcm16, 44100, 2);
        writer.close();
    }
    EXPECT_TRUE(converter.resampleAudioFile(dir / "empty.wav").empty());
}

// Reads four bytes, lowest first; the caller must make sure that at + 3 is inside the vector. The
// top byte is cast first because a uint8_t promotes to int, where a shift by 24 could run into the
// sign bit.
std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
// The two bytes are joined as a non-negative int, and the cast restores the sign: 0xFF, 0xFF is
// 65535 and becomes -1.
std::int16_t s16(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::int16_t>(b[at] | (b[at + 1] << 8));
}

TEST(AudioWAV, HeaderAndQuantisation) {
    // Without samples the result is still a complete 44-byte header.
    const std::vector<std::uint8_t> empty = AudioWAV::data({}, 16000, false);
    const std::uint8_t expectedHeader[44] = {'R', 'I', 'F', 'F', 36, 0, 0,   0,   'W', 'A',  'V',  'E', 'f', 'm',  't',
                                             ' ', 16,  0,   0,   0,  1, 0,   1,   0,   0x80, 0x3e, 0,   0,   0x00, 0x7d,
                                             0,   0,   2,   0,   16, 0, 'd', 'a', 't', 'a',  0,    0,   0,   0};
    ASSERT_EQ(empty.size(), 44u);
    EXPECT_EQ(std::memcmp(empty.data(), expectedHeader, 44), 0);

    struct Case {
        std::vector<float> in;
        bool normalize;
        std::vector<std::int16_t> out;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Samples are limited to ±1, multiplied by 32767 and cut towards zero: 0.5 gives 16383.5 and
    // so 16383, and -0.00002 gives 0. Normalising divides by the peak instead of limiting: with a
    // peak of 2, -1.5 becomes -0.75 and then -24575. NaN turns into 0, and all-zero input stays
    // zero although its peak cannot be divided by.
    const Case cases[] = {
        {{0.5f, -1.5f, 2.0f}, false, {16383, -32767, 32767}},
        {{0.5f, -1.5f, 2.0f}, true, {8191, -24575, 32767}},
        {{1.0f, -1.0f, 0.99999f, -0.00002f}, false, {32767, -32767, 32766, 0}},
        {{nan, 0.25f}, false, {0, 8191}},
        {{0.0f, 0.0f}, true, {0, 0}},
    };
    for (const Case& c : cases) {
        const auto bytes = AudioWAV::data(c.in, 16000, c.normalize);
        ASSERT_EQ(bytes.size(), 44 + 2 * c.in.size());
        // The RIFF size leaves out its own first 8 bytes, hence 44 - 8 = 36 plus two bytes per
        // sample.
        EXPECT_EQ(u32(bytes, 4), 36 + 2 * c.in.size());
        EXPECT_EQ(u32(bytes, 40), 2 * c.in.size());
        for (std::size_t i = 0; i < c.out.size(); ++i) EXPECT_EQ(s16(bytes, 44 + 2 * i), c.out[i]) << i;
    }

    const auto odd = AudioWAV::data({}, 22050.5, false);
    // The rate field drops the fraction, but the byte rate is computed from the full value:
    // 22050.5 × 2 = 44101, not 22050 × 2 = 44100.
    EXPECT_EQ(u32(odd, 24), 22050u);
    EXPECT_EQ(u32(odd, 28), 44101u);
}

// A 16-bit mono WAV at `rate` of `frames` frames of a slow sine; returns
// what the whole file reads back as.
std::vector<float> writeWav(const std::filesystem::path& file, double rate, std::size_t frames) {
    std::vector<float> samples(frames);
    for (std::size_t i = 0; i < frames; ++i) samples[i] = 0.25f * std::sin(static_cast<float>(i) * 0.02f);
    {
        platform::AudioFileWriter writer(file, platform::AudioContainer::wav, platform::AudioEncoding::pcm16, rate, 1);
        writer.writeInterleaved(samples.data(), samples.size());
        writer.close();
    }
    // Reading back over the same vector replaces the floats with their 16-bit rounded values, so
    // callers can compare for equality. It has to happen here, before a caller shortens the file.
    platform::AudioFileReader reader(file);
    EXPECT_EQ(reader.readInterleaved(samples.data(), frames), frames);
    return samples;
}

TEST(AudioConverter, FileFailingPartWayGivesTheAudioReadBeforeIt) {
    testing::TempDir dir;
    // Announces 16000 frames, holds 8000.
    const std::vector<float> written = writeWav(dir / "cut.wav", 16000, 16000);
    // Keeps the 44-byte header and 8000 frames of 2 bytes. The header is not rewritten, so it goes
    // on announcing 16000 frames.
    std::filesystem::resize_file(dir / "cut.wav", 44 + 8000 * 2);
    // Announces 16000 frames, holds none: the first read fails.
    writeWav(dir / "empty-data.wav", 16000, 16000);
    std::filesystem::resize_file(dir / "empty-data.wav", 44);

    auto sink = std::make_shared<base::CaptureLogSink>();
    base::ScopedLogSinks sinks({sink});
    const std::vector<float> converted = AudioConverter().resampleAudioFile(dir / "cut.wav");
    ASSERT_EQ(converted.size(), 8000u);
    // What was read before the failure must be untouched, not just of the right length.
    EXPECT_TRUE(std::equal(converted.begin(), converted.end(), written.begin()));
    EXPECT_EQ(sink->messages(base::LogLevel::warning),
              std::vector<std::string>{"Reading the audio file stopped at frame 8000 (0.500 s): The audio file could "
                                       "not be read: the audio stream ended after 8000 of 16000 frames; converting "
                                       "the audio read before it"});

    // A read failure is only tolerated once some audio has been obtained. With none, the reader's
    // error is thrown instead of returning an empty result that would look like a silent success.
    try {
        AudioConverter().resampleAudioFile(dir / "empty-data.wav");
        FAIL() << "a file with nothing readable converted";
    } catch (const platform::AudioFileError& error) {
        EXPECT_EQ(error.kind(), platform::AudioFileError::Kind::readFailed);
    }
}

// With a length limit only the start of the file is read: exactly the
// samples of a whole read, up to the limit, at the file's rate or converted.
TEST(AudioConverter, ReadingStopsAtTheGivenLength) {
    testing::TempDir dir;
    const std::vector<float> written = writeWav(dir / "three.wav", 16000, 48000);
    // 1.25 s × 16000 Hz = 20000 frames. Below, a limit beyond the 3 s of the file returns all of
    // it, and a limit of zero returns nothing.
    const std::vector<float> head = AudioConverter().resampleAudioFile(dir / "three.wav", 1.25);
    ASSERT_EQ(head.size(), 20000u);
    EXPECT_TRUE(std::equal(head.begin(), head.end(), written.begin()));
    EXPECT_EQ(AudioConverter().resampleAudioFile(dir / "three.wav", 10.0), written);
    EXPECT_TRUE(AudioConverter().resampleAudioFile(dir / "three.wav", 0.0).empty());
    // At another target rate the limit counts the file's own seconds.
    const auto converted = AudioConverter(24000.0, false).resampleAudioFile(dir / "three.wav", 1.0);
    EXPECT_NEAR(static_cast<double>(converted.size()), 24000.0, 2.0);
}

TEST(AudioConverter, LengthAHeaderClaimsIsNotAllocatedUpFront) {
    // A FLAC file of 4000 frames whose stream info claims 2^36 - 1.
    testing::TempDir dir;
    std::vector<float> samples(4000);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.25f * std::sin(static_cast<float>(i) * 0.02f);
    {
        platform::AudioFileWriter writer(dir / "claims.flac", platform::AudioContainer::flac,
                                         platform::AudioEncoding::pcm16, 16000, 1);
        writer.writeInterleaved(samples.data(), samples.size());
        writer.close();
    }
    std::vector<std::uint8_t> bytes = testing::readBytes(dir / "claims.flac");
    // The patch below touches bytes 21 to 25, so the file must be longer than that and really
    // start as FLAC.
    ASSERT_GT(bytes.size(), 26u);
    ASSERT_EQ(std::memcmp(bytes.data(), "fLaC", 4), 0);
    // The 36-bit total follows rate, channels and bits in the stream info.
    bytes[21] |= 0x0F;
    // The low half of byte 21 and these four bytes make up the 36 bits. Byte 21 is changed with OR
    // because its upper half belongs to the bits per sample. At 4 bytes per float the claimed
    // length would need about 275 GB, so reserving it would fail long before any decoding.
    for (std::size_t i = 22; i < 26; ++i) bytes[i] = 0xFF;
    // The temporary stream is closed at the end of this statement, so the patched bytes are on
    // disk before the conversion opens the file.
    std::ofstream(dir / "claims.flac", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));

    auto sink = std::make_shared<base::CaptureLogSink>();
    base::ScopedLogSinks sinks({sink});
    const std::vector<float> converted = AudioConverter().resampleAudioFile(dir / "claims.flac");
    EXPECT_EQ(converted.size(), 4000u);
    EXPECT_TRUE(sink->contains("the audio stream ended after 4000 of 68719476735 frames"))
        << ::testing::PrintToString(sink->messages());
}

}  // namespace
}  // namespace ossavin
