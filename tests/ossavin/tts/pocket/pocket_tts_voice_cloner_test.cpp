/*
 * Exercises voice cloning from raw samples or an audio file through to a voice saved on disk and
 * loaded again. Encoder models are written into temporary folders, and cloning runs 24 kHz audio
 * through them, keeps the frames the recording fills and can reproject them. Saving and loading
 * share one limit, 1 to 125 frames of 1024 floats. Failures arrive as PocketTTSError, which one
 * helper turns into text that the tests compare.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>

#include "mlrt/array/half.h"
#include "ossavin/shared/audio_wav.h"
#include "ossavin/tts/pocket/pocket_tts_voice_cloner.h"
#include "pocket_fixture.h"
#include "support/mlrt/model_folder.h"

namespace ossavin {
namespace {

namespace fs = std::filesystem;
namespace cloner = PocketTtsVoiceCloner;

// Samples whose value is their index scaled, so a frame's values tell which
// samples the encoder saw.
std::vector<float> ramp(std::size_t n) {
    std::vector<float> samples(n);
    // The modulo keeps values in [0, 1) and restarts the ramp after 100000 samples, so a value
    // identifies its position only within one such run.
    for (std::size_t i = 0; i < n; ++i) samples[i] = float(i % 100000) / 100000.0f;
    return samples;
}

std::shared_ptr<mlrt::Model> encoder(const mlrt::testing::TempDir& dir, int frames, int width, bool rank3 = true) {
    // The model folder name is fixed, so a test that needs a second encoder with another shape
    // gives it a TempDir of its own.
    return mlrt::Model::load(
        testing::writeCompiledModel(dir.path() / "enc.mlmodelc", testing::mimiEncoderProgram(frames, width, rank3)));
}

// Runs the call and returns the payload of the PocketTTSError it throws. A wrong kind is reported
// but the payload is still returned; other exception types pass through and fail the test. A call
// that does not throw yields "no error", which matches none of the expected messages.
std::string processingFailure(const std::function<void()>& run) {
    try {
        run();
    } catch (const PocketTTSError& error) {
        EXPECT_EQ(error.kind(), TTSError::Kind::processingFailed);
        return error.payload();
    }
    return "no error";
}

TEST(PocketTtsVoiceCloner, KeepsTheFramesTheRecordingFills) {
    mlrt::testing::TempDir dir;
    const auto model = encoder(dir, 125, 1024);
    // 24000 samples are exactly one second at 24 kHz, the shortest recording accepted; 23999 is
    // refused in a later test.
    const auto samples = ramp(24000);
    const auto voice = cloner::cloneVoice(std::span<const float>(samples), *model, std::nullopt);
    EXPECT_EQ(voice.promptLength, 13);  // ceil(24000 / 1920)
    ASSERT_EQ(voice.audioPrompt.size(), 13u * 1024);
    // The test encoder puts the first samples of each 1920-sample step into the matching frame, so
    // value 5 of frame 1 is sample 1925.
    EXPECT_EQ(voice.audioPrompt[1024 + 5], samples[1920 + 5]);
    // Frame 12 starts at sample 12 * 1920 = 23040, so its value 1023 is sample 24063, beyond the
    // 24000 given. It must read as zero, not as leftover data.
    EXPECT_EQ(voice.audioPrompt[12 * 1024 + 1023], 0.0f);  // padding past the recording
    EXPECT_EQ(voice.cacheSnapshot, std::nullopt);

    // Ten seconds and one sample more give the same voice; 15 s is cut.
    const auto ten = ramp(240000), more = ramp(240001), fifteen = ramp(360000);
    // 240000 / 1920 = 125, so ten seconds fill the frame limit exactly, without padding.
    const auto full = cloner::cloneVoice(std::span<const float>(ten), *model, std::nullopt);
    EXPECT_EQ(full.promptLength, 125);
    EXPECT_EQ(cloner::cloneVoice(std::span<const float>(more), *model, std::nullopt), full);
    EXPECT_EQ(cloner::cloneVoice(std::span<const float>(fifteen), *model, std::nullopt), full);

    // An encoder with fewer frames limits the voice to them.
    mlrt::testing::TempDir small;
    // The recording would fill 125 frames, but the prompt length must not exceed the 40 the model
    // returns.
    EXPECT_EQ(cloner::cloneVoice(std::span<const float>(ten), *encoder(small, 40, 1024), std::nullopt).promptLength,
              40);
}

TEST(PocketTtsVoiceCloner, ClonesFromAnAudioFileAtAnotherRate) {
    // Two seconds of a constant level at 48 kHz arrive as 24 kHz samples of
    // that level: 25 frames.
    mlrt::testing::TempDir dir;
    // 96000 samples at 48 kHz become 48000 at 24 kHz, and 48000 / 1920 = 25. Without the rate
    // conversion the count would be 50.
    const std::vector<float> level(96000, 0.5f);
    const auto wav = AudioWAV::data(level, 48000, false);
    const auto file = dir.path() / "reference.wav";
    testing::writeFile(file, std::string(wav.begin(), wav.end()));
    const auto voice = cloner::cloneVoice(file, *encoder(dir, 125, 1024), std::nullopt);
    EXPECT_EQ(voice.promptLength, 25);
    // Frame 10 lies well inside the recording, away from edge effects of resampling; the tolerance
    // leaves room for rounding in the file format and the conversion.
    EXPECT_NEAR(voice.audioPrompt[10 * 1024 + 7], 0.5f, 1e-3f);
}

TEST(PocketTtsVoiceCloner, RefusesShortRecordingsAndUnreadableEncoderOutputs) {
    mlrt::testing::TempDir dir;
    const auto model = encoder(dir, 125, 1024);
    // One sample below the minimum: 23999 / 24000 s prints as 1.0 with one decimal, so the message
    // shows the same figure twice although the check itself works on a finer scale.
    const auto shortRecording = ramp(23999);
    EXPECT_EQ(
        processingFailure([&] { cloner::cloneVoice(std::span<const float>(shortRecording), *model, std::nullopt); }),
        "Audio too short for voice cloning: 1.0s (minimum 1.0s required)");

    // A rank-2 output cannot be read as [1, frames, width].
    mlrt::testing::TempDir flat;
    const auto samples = ramp(48000);
    EXPECT_EQ(processingFailure([&] {
                  cloner::cloneVoice(std::span<const float>(samples), *encoder(flat, 125, 1024, false), std::nullopt);
              }),
              "Encoder conditioning output has 2 dimensions, expected [1, frames, width]");

    // A projection needs 1024-wide frames.
    mlrt::testing::TempDir narrow;
    // 32768 is 1024 * 32, the size of both matrices. Zeros are enough here because the frame width
    // is refused before the contents matter.
    const cloner::SpeakerProjection projection{std::vector<float>(32768), std::vector<float>(32768)};
    // Only part of the message is compared. If nothing were thrown, "no error" would lack that
    // part and the check would fail too.
    EXPECT_NE(processingFailure([&] {
                  cloner::cloneVoice(std::span<const float>(samples), *encoder(narrow, 125, 512), projection);
              }).find("Speaker reprojection needs frames of 1024 values"),
              std::string::npos);
    const auto file = dir.path() / "empty.wav";
    // An empty file exists but holds no audio, so the failure comes from reading it, not from a
    // missing path. Just the prefix is fixed, leaving the reader's own detail open.
    testing::writeFile(file, "");
    EXPECT_TRUE(processingFailure([&] {
                    cloner::cloneVoice(file, *model, std::nullopt);
                }).starts_with("Failed to load audio file: "));
}

TEST(PocketTtsVoiceCloner, ReprojectsThroughThePseudoInverseThenTheTransposedTarget) {
    // pinv picks value d = k into latent k (times 2); targetProj writes latent
    // k to value n = k + 1 (times 3): value n of the result is 6 × value n - 1.
    cloner::SpeakerProjection projection{std::vector<float>(32768), std::vector<float>(32768)};
    for (int k = 0; k < 32; ++k) {
        // Both matrices are stored as 1024 rows of 32: the row is the frame value, the column the
        // latent. Reading either one transposed would move these entries and change the results
        // below.
        projection.encoderRecoverPinv[k * 32 + k] = 2;
        projection.targetProj[(k + 1) * 32 + k] = 3;
    }
    std::vector<float> conditioning(2 * 1024);
    // Value d of either frame is d + 1, so no input is zero and a zero in the result can only come
    // from the matrices.
    for (std::size_t i = 0; i < conditioning.size(); ++i) conditioning[i] = float(i % 1024) + 1;
    const auto result = cloner::reproject(conditioning, 2, projection);
    ASSERT_EQ(result.size(), 2u * 1024);
    // Row 0 of targetProj is empty, so value 0 gets nothing. Value 32 takes latent 31, which holds
    // 2 * 32, and times 3 gives 192. Value 33 is past the last filled row and stays zero.
    EXPECT_EQ(result[0], 0);
    EXPECT_EQ(result[1], 6 * 1);
    EXPECT_EQ(result[1024 + 32], 6 * 32);
    EXPECT_EQ(result[1024 + 33], 0);
    // Three frames are claimed for a buffer that holds two; the mismatch must be refused instead
    // of read past the end.
    EXPECT_NE(processingFailure([&] { cloner::reproject(conditioning, 3, projection); }), "no error");
}

TEST(PocketTtsVoiceCloner, ReadsStridedHalfPrecisionOutputsLikeContiguousOnes) {
    // [1, 3, 4] values v = f * 10 + j, once contiguous and once with a frame
    // stride of 8 and a value stride of 2.
    mlrt::MultiArray contiguous({1, 3, 4}, mlrt::MultiArrayDataType::Float16);
    // Element [0, f, j] sits at 8f + 2j: value 11 is at offset 10 here and at 5 in the contiguous
    // array. A plain copy would pick up the gaps between values.
    mlrt::MultiArray strided({1, 3, 4}, mlrt::MultiArrayDataType::Float16, {24, 8, 2});
    for (int f = 0; f < 3; ++f)
        for (int j = 0; j < 4; ++j) {
            contiguous.setValue({0, f, j}, f * 10 + j);
            strided.setValue({0, f, j}, f * 10 + j);
        }
    // Two of the three frames are requested, so the values 20 to 23 must be left out.
    const auto expected = cloner::extractConditioning(contiguous, 2, 4);
    EXPECT_EQ(expected, (std::vector<float>{0, 1, 2, 3, 10, 11, 12, 13}));
    EXPECT_EQ(cloner::extractConditioning(strided, 2, 4), expected);
    EXPECT_EQ(processingFailure([] {
                  cloner::extractConditioning(mlrt::MultiArray({3, 4}, mlrt::MultiArrayDataType::Float32), 1, 4);
              }),
              "Encoder conditioning output has 2 dimensions, expected [1, frames, width]");
}

TEST(PocketTtsVoiceCloner, SavedVoicesLoadBackBitForBit) {
    mlrt::testing::TempDir dir;
    std::vector<float> prompt(2 * 1024);
    for (std::size_t i = 0; i < prompt.size(); ++i) prompt[i] = float(i) * 0.001f - 1;
    const auto file = dir.path() / "voice.bin";
    cloner::saveVoice({prompt, 2, std::nullopt}, file);
    // The file is bare float data without a header: 2 frames * 1024 values * 4 bytes = 8192.
    // Loading can therefore derive the frame count from the size alone.
    EXPECT_EQ(fs::file_size(file), 2u * 4096);
    const auto loaded = cloner::loadVoice(file);
    EXPECT_EQ(loaded.audioPrompt, prompt);
    EXPECT_EQ(loaded.promptLength, 2);
    EXPECT_EQ(loaded.cacheSnapshot, std::nullopt);
}

TEST(PocketTtsVoiceCloner, SavingRefusesPartialFramesAndReplacesTheTargetWhole) {
    mlrt::testing::TempDir dir;
    const auto file = dir.path() / "voice.bin";
    // An empty voice, a partial frame and one frame too many. The message counts the values in the
    // vector, and the refusal must come before anything appears at the target path.
    for (std::size_t count : {std::size_t(0), std::size_t(1000), std::size_t(126 * 1024)}) {
        EXPECT_EQ(processingFailure([&] {
                      cloner::saveVoice({std::vector<float>(count), 0, std::nullopt}, file);
                  }),
                  "Voice prompt of " + std::to_string(count) + " values is not 1 to 125 whole frames of 1024 values");
        EXPECT_FALSE(fs::exists(file)) << count;
    }
    // The target is a link to another file: the new voice takes the link's
    // place, the other file stays as it was.
    const auto other = dir.path() / "other.bin";
    testing::writeFile(other, "keep");
    fs::create_symlink(other, file);
    cloner::saveVoice({std::vector<float>(1024, 1.0f), 1, std::nullopt}, file);
    EXPECT_FALSE(fs::is_symlink(file));
    EXPECT_EQ(fs::file_size(file), 4096u);
    // Still the 4 bytes of "keep"; writing through the link would have made this 4096.
    EXPECT_EQ(fs::file_size(other), 4u);
}

TEST(PocketTtsVoiceCloner, LoadingChecksTheFileSizeFirst) {
    struct Case {
        std::uintmax_t bytes;
        std::string failure;  // empty: loads
        std::int64_t frames;
    };
    const std::string invalid = "Invalid voice file size: ";
    // Sizes around the frame boundaries. No bytes at all gets the divisibility message, 4097 still
    // loads as one frame, and 4100 is refused because it holds 1025 whole floats. 2^30 / 4096
    // gives the 262144 frames of the last message.
    const Case cases[] = {
        {0, invalid + "0 bytes (not divisible by embedding dim 1024)", 0},
        {4096, "", 1},
        {4097, "", 1},
        {4100, invalid + "4100 bytes (not divisible by embedding dim 1024)", 0},
        {125 * 4096, "", 125},
        {126 * 4096, "Voice file too large: 126 frames (max 125)", 0},
        // A file of a gigabyte is refused by its size, never read.
        {std::uintmax_t(1) << 30, "Voice file too large: 262144 frames (max 125)", 0},
    };
    for (const auto& c : cases) {
        mlrt::testing::TempDir dir;
        const auto file = dir.path() / "voice.bin";
        testing::writeFile(file, "");
        // Growing the empty file fills it with zeros, which are finite floats, so the accepted
        // sizes also get past the check on values.
        fs::resize_file(file, c.bytes);
        if (c.failure.empty())
            EXPECT_EQ(cloner::loadVoice(file).promptLength, c.frames) << c.bytes;
        else
            EXPECT_EQ(processingFailure([&] { cloner::loadVoice(file); }), c.failure) << c.bytes;
    }
}

// A value that is not finite anywhere in the frames refuses the file; the
// largest finite values load.
TEST(PocketTtsVoiceCloner, LoadingRefusesValuesThatAreNotFinite) {
    struct Case {
        std::size_t at;
        float value;
        std::string failure;  // empty: loads
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float infinity = std::numeric_limits<float>::infinity();
    const std::string refused = " holds a value that is not finite";
    // The message names the frame counted from 0: index 2047 is the last value of frame 1, and
    // 1500 / 1024 is also 1. The first and last positions show that the scan covers both ends.
    const Case cases[] = {
        {0, nan, "Invalid voice file: frame 0" + refused},
        {1024 + 1023, infinity, "Invalid voice file: frame 1" + refused},
        {1500, -infinity, "Invalid voice file: frame 1" + refused},
        {2047, std::numeric_limits<float>::max(), ""},
        {0, std::numeric_limits<float>::denorm_min(), ""},
    };
    for (const auto& c : cases) {
        mlrt::testing::TempDir dir;
        const auto file = dir.path() / "voice.bin";
        std::vector<float> prompt(2048, 0.5f);
        prompt[c.at] = c.value;
        std::string bytes(prompt.size() * 4, '\0');
        // Copying raw bytes keeps the exact bit patterns, including NaN and the smallest denormal,
        // which a conversion through text could change.
        std::memcpy(bytes.data(), prompt.data(), bytes.size());  // little-endian, as saved
        testing::writeFile(file, bytes);
        if (c.failure.empty())
            EXPECT_EQ(cloner::loadVoice(file).audioPrompt, prompt) << c.at;
        else
            EXPECT_EQ(processingFailure([&] { cloner::loadVoice(file); }), c.failure) << c.at;
    }
}

}  // namespace
}  // namespace ossavin
