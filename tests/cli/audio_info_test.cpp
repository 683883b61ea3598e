// audio-info on WAV files written here: a tone, digital silence, an empty
// recording, a float file with one NaN, a file cut short and a file that is
// no audio; with and without the signal gate.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <regex>

#include "base/json/json.h"
#include "cli/cli_test_fixture.h"

namespace vantoril::cli {
namespace {

namespace fs = std::filesystem;

// Writes the lowest byte first whatever the host's byte order, as RIFF requires: 16000 is 0x3E80
// and becomes 80 3E 00 00.
void put32(std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put16(std::string& s, std::uint16_t v) {
    s.push_back(static_cast<char>(v & 0xff));
    s.push_back(static_cast<char>(v >> 8));
}

// A RIFF WAV file of 16-bit or 32-bit float samples; `declaredFrames` lets
// the header promise more than the file holds.
void writeWav(const fs::path& file, const std::vector<float>& samples, bool asFloat, int rate = 16000,
              std::int64_t declaredFrames = -1) {
    const std::uint16_t bytesPerSample = asFloat ? 4 : 2;
    std::string body;
    for (float sample : samples) {
        if (asFloat) {
            std::uint32_t bits;
            // Copies the bit pattern unchanged, so a NaN reaches the file as a NaN.
            std::memcpy(&bits, &sample, 4);
            put32(body, bits);
        } else {
            // Samples beyond full scale are flattened, not wrapped around, which is how a tone of
            // amplitude 1.5 becomes a clipped recording. Full scale is 32767 on both sides.
            const float clipped = std::max(-1.0f, std::min(1.0f, sample));
            put16(body, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(clipped * 32767))));
        }
    }
    // A negative `declaredFrames` means the real count; 0 would be a valid promise of no frames.
    // Declaring 16000 frames for 8000 samples of 16 bits announces 32000 bytes while only 16000
    // follow.
    const auto dataBytes = static_cast<std::uint32_t>(
        (declaredFrames >= 0 ? declaredFrames : std::int64_t(samples.size())) * bytesPerSample);
    std::string wav = "RIFF";
    // The RIFF size counts what follows this field: 4 bytes for "WAVE", 8 + 16 for the format
    // chunk and 8 for the data chunk's header make 36, plus the samples.
    put32(wav, 36 + dataBytes);
    wav += "WAVEfmt ";
    put32(wav, 16);
    // Format tag 3 is IEEE float and 1 is integer PCM.
    put16(wav, asFloat ? 3 : 1);
    put16(wav, 1);
    put32(wav, static_cast<std::uint32_t>(rate));
    // With one channel a frame is one sample, so the byte rate needs no channel factor and the
    // block size below is simply `bytesPerSample`.
    put32(wav, static_cast<std::uint32_t>(rate * bytesPerSample));
    put16(wav, bytesPerSample);
    put16(wav, static_cast<std::uint16_t>(bytesPerSample * 8));
    wav += "data";
    put32(wav, dataBytes);
    wav += body;
    // The temporary stream closes at the end of this statement, so the file is complete when the
    // function returns. Binary mode keeps sample bytes that look like newlines from being
    // translated.
    std::ofstream(file, std::ios::binary) << wav;
}

// A 440 Hz tone. One second holds whole periods, so its RMS is the amplitude divided by the square
// root of 2: 0.5 gives about 0.3536.
std::vector<float> sine(int frames, float amplitude = 0.5f, int rate = 16000) {
    std::vector<float> samples(static_cast<std::size_t>(frames));
    for (int i = 0; i < frames; ++i) samples[i] = amplitude * std::sin(2 * M_PI * 440.0 * i / rate);
    return samples;
}

const char* const kGateError =
    "error: Audio failed the signal gate: expected finite non-silent samples above the minimum level\n";

class AudioInfoTest : public testing::CliTest {};

TEST_F(AudioInfoTest, PrintsOneLineOfSignalFactsOrTheWholeInspectionAsJSON) {
    writeWav(dir / "tone.wav", sine(16000), false);
    const auto text = run({"audio-info", (dir / "tone.wav").string()});
    ASSERT_EQ(text.status, 0) << text.err;
    // The peak may land on either side of 0.5 after conversion to 16 bits, so the pattern allows
    // both 0.49 and 0.50.
    EXPECT_TRUE(std::regex_match(
        text.out, std::regex("1\\.000 s, 16000 Hz, 1 channel\\(s\\), RMS 0\\.353[0-9]{3}, peak 0\\.(49|50)[0-9]{4}, "
                             "clipped 0\\.0000%\n")))
        << text.out;

    // The tone also passes the signal gate, so the option changes neither the status nor the
    // output.
    const auto json = run({"audio-info", (dir / "tone.wav").string(), "--json", "--require-signal"});
    ASSERT_EQ(json.status, 0) << json.err;
    const auto object = base::json::parse(json.out).asObject();
    // The exact count makes a key that is added or dropped fail here, even if it is not named
    // below.
    EXPECT_EQ(object.size(), 11u);
    EXPECT_EQ(object.at("frameCount").asDouble(), 16000);
    EXPECT_EQ(object.at("channels").asDouble(), 1);
    EXPECT_EQ(object.at("nonFiniteSampleCount").asDouble(), 0);
    EXPECT_NEAR(object.at("rms").asDouble(), 0.3535, 0.001);
    // Key order is checked on the raw text, since the parsed object need not preserve it.
    EXPECT_LT(json.out.find("\"channels\""), json.out.find("\"clippedFraction\""));

    // A loud tone at 48 kHz, clipped, from a relative path.
    writeWav(dir / "loud.wav", sine(4800, 1.5f, 48000), false, 48000);
    // The second argument carries the test directory, against which the bare file name is
    // resolved. 4800 frames at 48000 Hz make the 0.100 s expected below.
    const auto loud = testing::runCli({"audio-info", "loud.wav"}, {environment(), dir.path()});
    ASSERT_EQ(loud.status, 0) << loud.err;
    EXPECT_TRUE(loud.out.starts_with("0.100 s, 48000 Hz, 1 channel(s), RMS ")) << loud.out;
    // At amplitude 1.5 the sine is beyond full scale for roughly half of each period, so the
    // clipped share cannot print as zero.
    EXPECT_EQ(loud.out.find("clipped 0.0000%"), std::string::npos) << loud.out;
}

TEST_F(AudioInfoTest, TheSignalGateRefusesSilenceEmptinessAndInvalidSamples) {
    writeWav(dir / "silence.wav", std::vector<float>(16000, 0.0f), false);
    writeWav(dir / "empty.wav", {}, false);
    // One invalid sample among 16000 good ones is enough for refusal. The file is written as float
    // because 16-bit samples cannot hold a NaN.
    auto withNaN = sine(16000);
    withNaN[8000] = std::numeric_limits<float>::quiet_NaN();
    writeWav(dir / "nan.wav", withNaN, true);

    for (const char* name : {"silence.wav", "empty.wav", "nan.wav"}) {
        // With --json given as well, a refused file still prints nothing on standard output; only
        // the error line and status 2 tell the caller.
        const auto gated = run({"audio-info", (dir / name).string(), "--require-signal", "--json"});
        EXPECT_EQ(gated.status, 2) << name;
        EXPECT_EQ(gated.out, "") << name;
        EXPECT_EQ(gated.err, kGateError) << name;
        // Without the gate the facts are printed.
        const auto plain = run({"audio-info", (dir / name).string()});
        EXPECT_EQ(plain.status, 0) << name << plain.err;
    }
    EXPECT_TRUE(run({"audio-info", (dir / "silence.wav").string()})
                    .out.starts_with("1.000 s, 16000 Hz, 1 channel(s), RMS 0.000000, peak 0.000000"));
    EXPECT_TRUE(run({"audio-info", (dir / "empty.wav").string()}).out.starts_with("0.000 s, 16000 Hz"));
    const auto nan = base::json::parse(run({"audio-info", (dir / "nan.wav").string(), "--json"}).out).asObject();
    // Without the gate an invalid sample is counted, not treated as an error.
    EXPECT_EQ(nan.at("nonFiniteSampleCount").asDouble(), 1);
}

TEST_F(AudioInfoTest, AFileCutShorterThanItsHeaderSaysIsAnError) {
    writeWav(dir / "cut.wav", sine(8000), false, 16000, 16000);
    const auto result = run({"audio-info", (dir / "cut.wav").string(), "--json"});
    EXPECT_EQ(result.status, 2);
    // Standard output stays empty, so a script never receives JSON describing only the readable
    // half.
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "error: The audio file could not be read: the audio stream ended after 8000 of 16000 frames\n");
}

TEST_F(AudioInfoTest, ArgumentsAndUndecodableFilesFailWithTheirMessages) {
    writeWav(dir / "a.wav", sine(1600), false);
    const auto text = writeText("notes.txt", "this is not audio at all, just words\n");
    // The texts leave out the "error: " prefix and the newline, which the loop adds. The missing
    // file is given through "sub/..", yet the message names the shortened path, although this test
    // creates no "sub" folder.
    const struct {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"audio-info"}, "Usage: vantoril audio-info AUDIO [--require-signal] [--json]"},
        {{"audio-info", (dir / "a.wav").string(), (dir / "a.wav").string()},
         "Usage: vantoril audio-info AUDIO [--require-signal] [--json]"},
        {{"audio-info", (dir / "sub" / ".." / "missing.wav").string()},
         "File does not exist: " + (dir / "missing.wav").string()},
        {{"audio-info", text.string()}, "Audio inspection requires a decodable PCM file"},
    };
    for (const auto& c : cases) {
        const auto result = run(c.args);
        EXPECT_EQ(result.status, 2) << c.error;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "error: " + c.error + "\n");
    }
}

}  // namespace
}  // namespace vantoril::cli
