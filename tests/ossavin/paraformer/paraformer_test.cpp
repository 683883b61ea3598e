// The Paraformer recogniser over tiny models of our own: configuration,
// model folder and vocabulary, integrate-and-fire, transcription of short
// and long audio (windows, not truncation), and failures of model outputs.

#include <gtest/gtest.h>

#include <fstream>

#include "ossavin/asr/encoder_decoder/piece_vocabulary.h"
#include "ossavin/asr/paraformer/paraformer_cif.h"
#include "ossavin/asr/paraformer/paraformer_manager.h"
#include "ossavin/asr/parakeet/asr_error.h"
#include "../canary/canary_fixture.h"
#include "paraformer_fixture.h"
#include "platform/audio/audio_file_writer.h"
#include "support/mlrt/model_folder.h"

namespace ossavin {
namespace {

namespace fs = std::filesystem;
using testing::appendBurst;
using testing::appendSilence;

// Returns the text of the std::exception the call throws, so a test can compare the exact wording.
// A call that succeeds gives "no error", which turns a missing failure into a readable mismatch.
std::string messageOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

// A frame count goes to the smallest bucket that holds it: 128 stays in 128, 129 moves up to 256.
// Zero frames still take the smallest bucket, and 5000 is held at the largest, 1800. Precision
// names are case-sensitive.
TEST(ParaformerConfigTest, BucketsAndPrecisions) {
    const std::pair<std::int64_t, std::int64_t> buckets[] = {{0, 128},     {1, 128},     {128, 128},  {129, 256},
                                                             {1025, 1800}, {1800, 1800}, {5000, 1800}};
    for (const auto& [frames, bucket] : buckets) EXPECT_EQ(ParaformerConfig::pickEncoderBucket(frames), bucket);
    EXPECT_EQ(paraformerPrecisionFromRawValue("int8"), ParaformerPrecision::int8);
    EXPECT_EQ(paraformerPrecisionFromRawValue("fp16"), ParaformerPrecision::fp16);
    EXPECT_FALSE(paraformerPrecisionFromRawValue("INT8"));
}

// A null `error` marks a case that must parse. Array pieces take their index as id; object keys
// are read as integers, so "+4" gives id 4 and the key "x" is skipped. A piece that is not a
// string fails the whole file, with the same message as broken JSON.
TEST(PieceVocabularyTest, ArrayOrObjectOfPieces) {
    mlrt::testing::TempDir dir;
    const struct {
        const char* json;
        std::map<int, std::string> expected;
        const char* error;
    } cases[] = {
        {R"(["a", "b", "c", "d"])", {{0, "a"}, {1, "b"}, {2, "c"}, {3, "d"}}, nullptr},
        {R"({"3": "x", "x": "y", "+4": "z"})", {{3, "x"}, {4, "z"}}, nullptr},
        {R"(["a", 1, "c"])", {}, "ASR processing failed: Failed to parse vocab.json (expected array or dict)"},
        {"42", {}, "ASR processing failed: Failed to parse vocab.json (expected array or dict)"},
        {R"({"3": 4})", {}, "ASR processing failed: Failed to parse vocab.json (expected array or dict)"},
        {"[\"a\"", {}, "ASR processing failed: Failed to parse vocab.json (expected array or dict)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        // The temporary stream is destroyed at the semicolon, which flushes and closes the file
        // before it is read back; opening it also truncates the previous case's text.
        std::ofstream(dir.path() / "vocab.json") << c.json;
        if (c.error)
            EXPECT_EQ(messageOf([&] { readPieceVocabulary(dir.path()); }), c.error);
        else
            EXPECT_EQ(readPieceVocabulary(dir.path()), c.expected);
    }
    // The text is 15 bytes with three entries, so it exceeds a limit of 8 bytes and, separately,
    // one of 2 entries.
    std::ofstream(dir.path() / "vocab.json") << R"(["a", "b", "c"])";
    EXPECT_THROW(readPieceVocabulary(dir.path(), {.maximumFileBytes = 8}), ASRError);
    EXPECT_THROW(readPieceVocabulary(dir.path(), {.maximumEntries = 2}), ASRError);
    fs::remove(dir.path() / "vocab.json");
    EXPECT_THROW(readPieceVocabulary(dir.path()), base::Error);
}

// Weights 0.6 and 0.6 pass 1 at frame 1, which gives 0.4 of its row: 0.6 · 1 + 0.4 · 2 = 1.4 in
// the first dimension. Weights 0.3 and 0.3 add up to 0.6, yet fire at frame 2, one past the last
// row: the tail step adds weight but nothing to the embedding, which stays 0.9. A fire frame can
// therefore equal the row count.
TEST(ParaformerCifTest, FiresOncePerWholeWeight) {
    const std::vector<float> r0{1.0f, 10.0f};
    const std::vector<float> r1{2.0f, 20.0f};
    const struct {
        const char* name;
        std::vector<float> alphas;
        std::vector<std::vector<float>> embeds;
        std::vector<int> frames;
    } cases[] = {
        {"fires inside the rows", {0.6f, 0.6f}, {{0.6f * 1 + 0.4f * 2, 0.6f * 10 + 0.4f * 20}}, {1}},
        {"fires at the tail step", {0.3f, 0.3f}, {{0.3f * 1 + 0.3f * 2, 0.3f * 10 + 0.3f * 20}}, {2}},
        // The second firing's used part is 0 - 0.5: 1.5 · r0 - 0.5 · r1.
        {"a large weight fires again at the next step", {2.5f, 0.0f}, {{1.0f, 10.0f}, {0.5f, 5.0f}}, {0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = ParaformerCif::integrateAndFireWithFireFrames({r0, r1}, c.alphas);
        ASSERT_EQ(result.embeds.size(), c.embeds.size());
        for (std::size_t i = 0; i < c.embeds.size(); ++i)
            for (std::size_t d = 0; d < 2; ++d) EXPECT_NEAR(result.embeds[i][d], c.embeds[i][d], 1e-5);
        EXPECT_EQ(result.fireFrames, c.frames);
    }
    EXPECT_TRUE(ParaformerCif::integrateAndFireWithFireFrames({}, {}).embeds.empty());
    // One weight for two rows, rows of widths 2 and 1, and a NaN weight are refused instead of
    // being integrated.
    EXPECT_THROW(ParaformerCif::integrateAndFireWithFireFrames({r0, r1}, {0.5f}), ASRError);
    EXPECT_THROW(ParaformerCif::integrateAndFireWithFireFrames({r0, {1.0f}}, {0.5f, 0.5f}), ASRError);
    EXPECT_THROW(ParaformerCif::integrateAndFireWithFireFrames({r0}, {NAN}), ASRError);
}

class ParaformerModelTest : public ::testing::Test {
protected:
    // Loads the set with the precision it was written in, since the encoder's file name depends on
    // it. Tests ask for faulty outputs through the options.
    ParaformerManager manager(const testing::ParaformerFixtureOptions& options = {}) {
        const fs::path folder = dir.path() / ("set" + std::to_string(++sets));
        testing::writeParaformerModelSet(folder, options);
        return ParaformerManager(ParaformerModels::load(folder, options.precision));
    }

    mlrt::testing::TempDir dir;
    // Raised before use, so folders are set1, set2 and so on, and several recognisers in one test
    // don't write over each other's models.
    int sets = 0;
};

// An int8 set doesn't satisfy a request for fp16: the encoders differ in file name, and the error
// names the encoder.
TEST_F(ParaformerModelTest, FolderChecksAndLoadErrors) {
    const fs::path folder = dir.path() / "paraformer-large-zh";
    testing::writeParaformerModelSet(folder, {.precision = ParaformerPrecision::int8});
    EXPECT_TRUE(ParaformerModels::modelsExist(folder, ParaformerPrecision::int8));
    EXPECT_FALSE(ParaformerModels::modelsExist(folder, ParaformerPrecision::fp16));
    EXPECT_EQ(messageOf([&] { ParaformerModels::load(folder, ParaformerPrecision::fp16); }),
              "ASR processing failed: Paraformer model not found: ParaformerEncoder");

    // Puts a package where the compiled encoder was. The folder no longer counts as complete, and
    // loading reports the package's path instead of "not found".
    fs::rename(folder / "ParaformerEncoder_int8.mlmodelc", folder / "ParaformerEncoder_int8.mlpackage");
    EXPECT_FALSE(ParaformerModels::modelsExist(folder, ParaformerPrecision::int8));
    EXPECT_EQ(messageOf([&] { ParaformerModels::load(folder, ParaformerPrecision::int8); }),
              "ASR processing failed: compiled model required; packages cannot be compiled on this system: " +
                  (folder / "ParaformerEncoder_int8.mlpackage").string());
}

// The lengths are multiples of 960 samples (0.06 s), and a voiced frame yields one token: 0.12 s
// at 0.09 gives 文 twice, 0.18 s at 0.25 gives 音 three times, 0.06 s at 0.03 gives 中 once. Repeated
// tokens are kept, unlike after a CTC collapse.
TEST_F(ParaformerModelTest, TranscribesBurstsAsTheirTokens) {
    const auto paraformer = manager();
    std::vector<float> audio;
    appendSilence(audio, 0.48);
    appendBurst(audio, 0.09f, 0.12);
    appendSilence(audio, 0.48);
    appendBurst(audio, 0.25f, 0.18);
    appendBurst(audio, 0.03f, 0.06);
    appendSilence(audio, 0.3);
    EXPECT_EQ(testing::paraformerReferenceText(audio), "文文音音音中");
    EXPECT_EQ(paraformer.transcribe(audio), "文文音音音中");

    std::vector<float> silence;
    appendSilence(silence, 1.0);
    EXPECT_EQ(paraformer.transcribe(silence), "");
    EXPECT_TRUE(paraformer.transcribeWithTimestamps(silence).empty());
    EXPECT_EQ(paraformer.transcribe(std::vector<float>{}), "");

    // A 16 kHz mono file gives the same samples, so the same results.
    const fs::path file = dir.path() / "bursts.wav";
    // Float samples at 16 kHz survive the file without rounding, which lets the segments below be
    // compared with == instead of a tolerance.
    platform::AudioFileWriter writer(file, platform::AudioContainer::wav, platform::AudioEncoding::float32, 16000, 1);
    writer.writeInterleaved(audio.data(), audio.size());
    writer.close();
    EXPECT_EQ(paraformer.transcribe(file), "文文音音音中");
    EXPECT_EQ(paraformer.transcribeWithTimestamps(file), paraformer.transcribeWithTimestamps(audio));
    EXPECT_EQ(paraformer.transcribeWithTimestamps(audio).size(), 6u);
}

// 75 s of one-frame bursts about a second apart, each of a level that
// cycles through the four tokens: far beyond one pass of 512 frames
// (30.72 s).
std::vector<float> longBursts(std::vector<double>* burstStarts) {
    std::vector<float> audio;
    const float levels[] = {0.03f, 0.09f, 0.15f, 0.25f};
    for (int i = 0; i < 75; ++i) {
        // Taken before the burst is appended, so it is the time of the burst's first sample.
        // Callers that need just the audio pass null.
        if (burstStarts) burstStarts->push_back(static_cast<double>(audio.size()) / 16000);
        appendBurst(audio, levels[i % 4], 0.06);
        // Burst and gap make 1.02 s, or 17 whole frames, so each burst starts on a frame boundary
        // and fills exactly one frame. The total is 76.5 s, or 1275 frames.
        appendSilence(audio, 0.96);
    }
    return audio;
}

// 1275 frames need at least three passes of 512. Because the levels cycle, a burst lost or doubled
// at a window boundary would change the text.
TEST_F(ParaformerModelTest, LongAudioIsDecodedInWindowsNotTruncated) {
    const auto paraformer = manager();
    const auto audio = longBursts(nullptr);
    const auto reference = testing::paraformerReferenceText(audio);
    ASSERT_EQ(reference.size(), 75u * 3);  // one frame per burst, three bytes per character
    EXPECT_EQ(paraformer.transcribe(audio), reference);
}

TEST_F(ParaformerModelTest, SpokenAudioBeyondOnePassIsTranscribedWhole) {
    const auto speech = testing::spokenAudio(
        "The quick brown fox jumps over the lazy dog while the river keeps running to the sea", 75.0);
    if (speech.empty()) GTEST_SKIP() << "espeak-ng or sox is missing";
    // Every token is one three-byte character. A frame whose level lies on
    // the voicing threshold may round either way inside the model, so the
    // count may differ by a few; truncation to one pass would lose over half.
    const auto expected = static_cast<double>(testing::paraformerReferenceText(speech).size() / 3);
    ASSERT_GT(expected, 100);
    const auto text = manager().transcribe(speech);
    // One percent plus one token: for 400 expected tokens, up to 5 may differ.
    EXPECT_NEAR(static_cast<double>(text.size() / 3), expected, expected * 0.01 + 1);
}

// 200 frames fit in one pass of 512, so windows play no part and the load falls on the number of
// tokens. A dropped or repeated batch would change the length of the text.
TEST_F(ParaformerModelTest, MoreTokensThanOneDecoderCallAreAllScored) {
    // 12 s of voice: 200 frames, each firing one embedding.
    std::vector<float> audio;
    for (int i = 0; i < 50; ++i) {
        appendBurst(audio, 0.09f, 0.12);
        appendBurst(audio, 0.15f, 0.12);
    }
    const auto reference = testing::paraformerReferenceText(audio);
    ASSERT_EQ(reference.size(), 200u * 3);
    EXPECT_EQ(manager().transcribe(audio), reference);
}

// Times count from the start of the whole audio, not of a window: the burst at index 40 starts at
// 40 · 1.02 = 40.8 s, beyond the first pass of 30.72 s, and its segment must start within 11 ms of
// that.
TEST_F(ParaformerModelTest, TimestampsFollowTheBurstsAcrossWindows) {
    const auto paraformer = manager();
    std::vector<double> starts;
    const auto audio = longBursts(&starts);
    const auto segments = paraformer.transcribeWithTimestamps(audio);
    ASSERT_EQ(segments.size(), 75u);
    const double duration = static_cast<double>(audio.size()) / 16000;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        SCOPED_TRACE(i);
        // Each token takes its burst's voiced stretch, widened by one 10 ms
        // step on each side by the smoothing.
        EXPECT_NEAR(segments[i].startTime, starts[i], 0.011);
        EXPECT_NEAR(segments[i].endTime, starts[i] + 0.06, 0.011);
        EXPECT_LE(segments[i].endTime, duration);
    }
}

// `manager` is called outside `messageOf`, so these faulty models must still load; the failure has
// to come from transcribing.
TEST_F(ParaformerModelTest, UnusableOutputsFailTheCall) {
    std::vector<float> audio;
    appendBurst(audio, 0.15f, 0.3);
    const struct {
        const char* name;
        testing::ParaformerFixtureOptions options;
        const char* message;
    } cases[] = {
        {"all NaN scores", {.nanLogits = true}, "ASR processing failed: Paraformer decoder `logits` holds only NaN"},
        {"fewer weights than frames", {.shortAlphas = true}, "ASR processing failed: Paraformer `alphas` holds 1"},
        {"missing output", {.logitsName = "scores"}, "ASR processing failed: Paraformer decoder produced no `logits`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto paraformer = manager(c.options);
        // `rfind` from position 0 can match at the very start alone, so this is a prefix test, and
        // the details after "holds 1", for example, are left open.
        EXPECT_EQ(messageOf([&] { paraformer.transcribe(audio); }).rfind(c.message, 0), 0u)
            << messageOf([&] { paraformer.transcribe(audio); });
    }
}

}  // namespace
}  // namespace ossavin
