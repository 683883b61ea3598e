// The SenseVoice recogniser over tiny models of our own: CTC collapse, tags,
// short and long audio (windows, not truncation), the model folder and
// failures of model outputs.

#include <gtest/gtest.h>

#include <algorithm>

#include "../canary/canary_fixture.h"
#include "../paraformer/paraformer_fixture.h"
#include "ossavin/asr/parakeet/asr_error.h"
#include "ossavin/asr/sensevoice/sensevoice_manager.h"
#include "sensevoice_fixture.h"
#include "support/mlrt/model_folder.h"

namespace ossavin {
namespace {

namespace fs = std::filesystem;
using testing::appendBurst;
using testing::appendSilence;
using Tags = std::vector<std::string>;

// The tests below compare the complete message, including the "ASR processing failed: " prefix, so
// a change of wording shows up here.
std::string messageOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

// 300 frames move up to the bucket of 512, and 2000 are held at 1800. Precision names are
// case-sensitive here too.
TEST(SenseVoiceTest, BucketsPrecisionsAndCollapse) {
    const std::pair<std::int64_t, std::int64_t> buckets[] = {{0, 128}, {300, 512}, {1800, 1800}, {2000, 1800}};
    for (const auto& [frames, bucket] : buckets) EXPECT_EQ(SenseVoiceConfig::pickBucket(frames), bucket);
    EXPECT_EQ(senseVoicePrecisionFromRawValue("fp32"), SenseVoiceEncoderPrecision::fp32);
    EXPECT_FALSE(senseVoicePrecisionFromRawValue("Int8"));

    // Runs are merged before the blanks (0) are dropped: 5 5 0 5 gives two 5s, because the blank
    // between them ends the first run. Dropping blanks first would leave a single 5.
    EXPECT_EQ(SenseVoiceManager::collapse({0, 5, 5, 0, 5, 7, 7}), (std::vector<std::int32_t>{5, 5, 7}));
    EXPECT_TRUE(SenseVoiceManager::collapse({0, 0}).empty());
}

// The language is not simply the first tag: "Speech" leads the first case, yet "en" is chosen,
// while a lone "HAPPY" is reported as the language. Text is trimmed at its ends but not inside, so
// removing a tag between two spaces leaves "a  b". A name with a bar in it is no tag and stays in
// the text. "<||>" is an empty tag, whose language is "" and not nullopt.
TEST(SenseVoiceTest, TagsAreSplitFromTheText) {
    const struct {
        std::string raw;
        SenseVoiceTranscription expected;
    } cases[] = {
        {"<|Speech|><|en|><|withitn|>hello world", {"hello world", "en", {"Speech", "en", "withitn"}}},
        {"<|HAPPY|> hi", {"hi", "HAPPY", {"HAPPY"}}},
        {"a <|zh|> b<|x|>", {"a  b", "zh", {"zh", "x"}}},
        {"plain < |x| > <|a|b|>", {"plain < |x| > <|a|b|>", std::nullopt, {}}},
        {"<||>", {"", "", {""}}},
        {"", {"", std::nullopt, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(SenseVoiceManager::splitTags(c.raw), c.expected);
    }
}

class SenseVoiceModelTest : public ::testing::Test {
protected:
    // The defaults, language 0 and text normalisation 15, make the tiny encoder write "zh" and
    // "withitn". Each call gets a folder of its own, so one test can build several recognisers.
    SenseVoiceManager manager(const testing::SenseVoiceFixtureOptions& options = {}, std::int32_t language = 0,
                              std::int32_t textNorm = 15) {
        const fs::path folder = dir.path() / ("set" + std::to_string(++sets));
        testing::writeSenseVoiceModelSet(folder, options);
        return SenseVoiceManager(SenseVoiceModels::load(folder, options.precision), language, textNorm);
    }

    mlrt::testing::TempDir dir;
    int sets = 0;
};

TEST_F(SenseVoiceModelTest, TranscribesWordsAndTags) {
    // 18 s: 300 frames, so bucket 512 (the encoder accepts only buckets).
    std::vector<float> audio;
    appendSilence(audio, 3.0);
    appendBurst(audio, 0.09f, 0.3);
    // Follows the first burst without a gap: a change of level alone starts a new word.
    appendBurst(audio, 0.15f, 0.12);
    appendSilence(audio, 0.6);
    // Same level as the first burst, so it must come out as a second "dog" and not be merged with
    // an earlier one.
    appendBurst(audio, 0.09f, 0.3);
    // Fills up to 18 s from the samples present so far, so the total stays at 300 whole frames if
    // a burst above changes.
    appendSilence(audio, 18.0 - static_cast<double>(audio.size()) / 16000);
    ASSERT_EQ(audio.size(), 300u * 960);
    EXPECT_EQ(testing::senseVoiceReferenceText(audio), "dog sun dog");

    EXPECT_EQ(manager().transcribeDetailed(audio),
              (SenseVoiceTranscription{"dog sun dog", "zh", {"zh", "NEUTRAL", "Speech", "withitn"}}));
    // Language 1 and a normalisation other than 15 switch the first and last tags; the words must
    // not depend on either.
    EXPECT_EQ(manager({}, 1, 14).transcribeDetailed(audio),
              (SenseVoiceTranscription{"dog sun dog", "en", {"en", "NEUTRAL", "Speech", "woitn"}}));
}

TEST_F(SenseVoiceModelTest, LongAudioIsDecodedInWindowsNotTruncated) {
    // 250 s of bursts: three windows of at most 108 s, each with its tags.
    std::vector<float> audio;
    const float levels[] = {0.03f, 0.09f, 0.15f, 0.25f};
    // A step is 1.2 s, or 20 frames, so the loop stops after 209 steps at 250.8 s. That is 4180
    // frames, more than two windows of 1800 and fewer than three.
    for (int i = 0; audio.size() < 250u * 16000; ++i) {
        appendBurst(audio, levels[i % 4], 0.3);
        appendSilence(audio, 0.9);
    }
    const auto result = manager().transcribeDetailed(audio);
    EXPECT_EQ(result.text, testing::senseVoiceReferenceText(audio));
    // Three windows with four tags each. They are gathered in the result and must not leak into
    // the text, which is compared with the words alone.
    EXPECT_EQ(result.tags.size(), 12u);
    EXPECT_EQ(result.language, "zh");
}

TEST_F(SenseVoiceModelTest, SpokenAudioBeyondOnePassIsTranscribedWhole) {
    const auto speech = testing::spokenAudio(
        "The quick brown fox jumps over the lazy dog while the river keeps running to the sea", 250.0);
    if (speech.empty()) GTEST_SKIP() << "espeak-ng or sox is missing";
    // A frame whose level lies on a threshold may round either way inside
    // the model and split or join a word, so the counts may differ by a
    // few; truncation to one pass of 108 s would lose over half.
    const auto words = [](const std::string& text) {
        // Counts the spaces and adds one, which holds because words are joined by single spaces;
        // empty text has no words.
        return static_cast<double>(std::count(text.begin(), text.end(), ' ') + (text.empty() ? 0 : 1));
    };
    const double expected = words(testing::senseVoiceReferenceText(speech));
    // Keeps the comparison below meaningful: at 200 words the tolerance is 12, small beside the
    // loss that truncation would cause.
    ASSERT_GT(expected, 200);
    const auto result = manager().transcribeDetailed(speech);
    EXPECT_NEAR(words(result.text), expected, expected * 0.05 + 2);
    EXPECT_EQ(result.tags.size(), 12u);  // three windows
}

// The set is written with the default precision, fp16, whose encoder file has no suffix, so a
// request for fp32 finds nothing under its own name. After the rename, the package is reported by
// its path and not as missing.
TEST_F(SenseVoiceModelTest, FolderAndOutputFailures) {
    const fs::path folder = dir.path() / "sensevoice-small";
    testing::writeSenseVoiceModelSet(folder);
    EXPECT_TRUE(SenseVoiceModels::modelsExist(folder, SenseVoiceEncoderPrecision::fp16));
    EXPECT_FALSE(SenseVoiceModels::modelsExist(folder, SenseVoiceEncoderPrecision::fp32));
    EXPECT_EQ(messageOf([&] { SenseVoiceModels::load(folder, SenseVoiceEncoderPrecision::fp32); }),
              "ASR processing failed: SenseVoice model not found: SenseVoiceSmall_fp32");
    fs::rename(folder / "SenseVoiceSmall.mlmodelc", folder / "SenseVoiceSmall.mlpackage");
    EXPECT_EQ(messageOf([&] { SenseVoiceModels::load(folder, SenseVoiceEncoderPrecision::fp16); }),
              "ASR processing failed: compiled model required; packages cannot be compiled on this system: " +
                  (folder / "SenseVoiceSmall.mlpackage").string());

    std::vector<float> audio;
    appendBurst(audio, 0.15f, 0.3);
    // Position 0 is the first tag's, so the check covers the query positions as well as the audio
    // frames. The recogniser is built inside the lambda, so a loading error would appear here as a
    // different message.
    EXPECT_EQ(messageOf([&] { manager({.nanLogits = true}).transcribe(audio); }),
              "ASR processing failed: SenseVoice `ctc_logits` holds only NaN at position 0");
    EXPECT_EQ(messageOf([&] { manager({.logitsName = "scores"}).transcribe(audio); }),
              "ASR processing failed: SenseVoice encoder produced no `ctc_logits`");
}

}  // namespace
}  // namespace ossavin
