// The shared recognition steps: language choice, the short-utterance
// trimmer, token timings to words, bias terms, the disk-backed decision,
// window merging and keeping timed words in step with a corrected text.

#include "local_engine/transcription/transcription_helpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/engines/speech_engine_error.h"
#include "local_engine/transcription/local_transcript_merger.h"
#include "local_engine/transcription/transcript_word_alignment.h"

namespace vantoril::local {
namespace {

using core::SpeechLanguage;
using L = SpeechLanguage;

// Nothing, anything containing automatic, or two different languages yields nullopt. A repeated
// language counts once, so {english, english} still gives english.
TEST(ParakeetLanguageTest, ChoosesOneExplicitLanguageOrAutomatic) {
    struct Case {
        std::vector<SpeechLanguage> requested;
        std::optional<ossavin::Language> expected;
    };
    const std::vector<Case> cases = {
        {{}, std::nullopt},
        {{L::automatic, L::english}, std::nullopt},
        {{L::english, L::spanish}, std::nullopt},
        {{L::english, L::english}, ossavin::Language::english},
        {{L::german}, ossavin::Language::german},
    };
    for (const auto& c : cases) EXPECT_EQ(parakeetLanguage(c.requested), c.expected) << c.requested.size();
}

TEST(ParakeetLanguageTest, RefusesALanguageTheModelLacks) {
    try {
        parakeetLanguage({L::japanese});
        // FAIL() returns from the test at once, so a call that does not throw is reported here.
        // The refusal must be an error and not a quiet fall back to nullopt, which would mean
        // automatic choice.
        FAIL() << "Japanese was accepted";
    } catch (const core::SpeechEngineError& error) {
        EXPECT_EQ(error.kind(), core::SpeechEngineError::Kind::unavailable);
        EXPECT_EQ(std::string(error.what()), "Parakeet v3 does not support Japanese");
    }
}

// Every sample holds the same level instead of a wave, so any window inside it has that level
// whether measured as peak or as RMS.
std::vector<float> tone(std::size_t count, float level = 0.1f) { return std::vector<float>(count, level); }

TEST(ShortUtteranceEndpointTrimmerTest, KeepsLeadInAndTailAroundSpeech) {
    // 0.5 s silence, 1 s speech, 0.5 s silence.
    std::vector<float> samples(8000, 0.0f);
    const auto speech = tone(16000);
    samples.insert(samples.end(), speech.begin(), speech.end());
    samples.insert(samples.end(), 8000, 0.0f);
    // Speech occupies samples 8000 to 24000. The cut keeps 1280 samples (80 ms) before it and 1920
    // (120 ms) after it, so it runs from 6720 to 25920, which is 19200 samples.
    const auto trimmed = ShortUtteranceEndpointTrimmer::trim(samples, 16000);
    ASSERT_TRUE(trimmed);
    EXPECT_EQ(trimmed->size(), 1280u + 16000u + 1920u);
    // These two samples pin the place of the cut and not just its length: index 1279 is the last
    // of the lead-in silence and 1280 the first of the speech.
    EXPECT_EQ((*trimmed)[1279], 0.0f);
    EXPECT_EQ((*trimmed)[1280], 0.1f);
}

// A nullopt result tells the caller to use the audio as it is; it is not an error. Too long, no
// speech found and nothing to remove all end that way.
TEST(ShortUtteranceEndpointTrimmerTest, LeavesLongSilentAndEdgeToEdgeAudioAlone) {
    std::vector<float> longer(56000, 0.0f);  // 3.5 s with a burst in the middle
    std::fill(longer.begin() + 20000, longer.begin() + 30000, 0.2f);
    EXPECT_EQ(ShortUtteranceEndpointTrimmer::trim(longer, 16000), std::nullopt);
    const std::vector<float> silent(16000, 0.0f);
    EXPECT_EQ(ShortUtteranceEndpointTrimmer::trim(silent, 16000), std::nullopt);
    // Speech from the first sample to the last leaves nothing to cut.
    EXPECT_EQ(ShortUtteranceEndpointTrimmer::trim(tone(16000), 16000), std::nullopt);
    // Exactly 3 s is still trimmed.
    std::vector<float> three(48000, 0.0f);
    // The burst is 1600 samples, 0.1 s, in the middle of the 3 s, so plenty of silence remains to
    // be cut on both sides.
    std::fill(three.begin() + 24000, three.begin() + 25600, 0.2f);
    const auto cut = ShortUtteranceEndpointTrimmer::trim(three, 16000);
    ASSERT_TRUE(cut);
    EXPECT_LT(cut->size(), three.size());
    // Not-a-number samples take no part in a window's level.
    std::vector<float> odd(16000, std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(ShortUtteranceEndpointTrimmer::trim(odd, 16000), std::nullopt);
}

TEST(TranscriptWordsTest, JoinsPiecesShiftsAndClampsTimes) {
    const core::SpeechModelID model{"local.parakeet-tdt-v3-es-batch"};
    // The mark U+2581 opens a new word and a piece without it joins the word before, so "he" and
    // "llo" become "hello". The first start time lies below zero to exercise the clamp.
    const std::vector<ossavin::TokenTiming> timings = {
        {"\u2581he", 1, -0.05, 0.1, 0.9f},
        {"llo", 2, 0.1, 0.2, 0.9f},
        {"\u2581world", 3, 0.5, 0.9, 0.9f},
    };
    const auto words = transcriptWords(timings, model, 0);
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[0].text, "hello");
    EXPECT_EQ(words[0].startTime, 0);
    EXPECT_EQ(words[1].sourceModelID, model);
    // The tokens carry a confidence of 0.9, but the words are expected to leave theirs unset.
    EXPECT_FALSE(words[1].confidence);
    // The shift is added before clamping: 0.5 - 0.32 gives 0.18 for "world", while -0.05 - 0.32
    // gives -0.37, which is raised to 0. The comparison allows a tolerance because these decimals
    // have no exact binary form.
    const auto shifted = transcriptWords(timings, model, -0.32);
    EXPECT_EQ(shifted[0].startTime, 0);
    EXPECT_NEAR(shifted[1].startTime, 0.18, 1e-9);
}

TEST(CustomVocabularyTermsTest, DropsEmptyTextsAndEmptyAliasLists) {
    const core::VocabularyBiasTerm empty("", {});
    const core::VocabularyBiasTerm plain("Vantoril", {});
    const core::VocabularyBiasTerm aliased("Ossavin", {"oh savin"});
    // A term without text vanishes, so later terms move up one place. An empty alias list becomes
    // an absent one, which keeps "no aliases" in a single form.
    const auto terms = customVocabularyTerms({empty, plain, aliased});
    ASSERT_EQ(terms.size(), 2u);
    EXPECT_EQ(terms[0].text, "Vantoril");
    EXPECT_FALSE(terms[0].aliases);
    EXPECT_EQ(terms[1].aliases, std::vector<std::string>{"oh savin"});
    EXPECT_FALSE(terms[1].ctcTokenIds);
}

TEST(DiskBackedDecisionTest, SplitsAtThirtySecondsAtSixteenKilohertz) {
    struct Case {
        std::int64_t frames;
        double rate;
        bool diskBacked;
    };
    // The rule is a duration strictly over 30 s: 480000 / 16000 is exactly 30 and stays in memory,
    // and one more frame moves it to disk. A zero, negative or not-a-number rate gives no usable
    // duration and answers false however many frames there are.
    const std::vector<Case> cases = {
        {480000, 16000, false}, {480001, 16000, true},    {1323000, 44100, false},
        {1323001, 44100, true}, {10000000, 0, false},     {10000000, std::numeric_limits<double>::quiet_NaN(), false},
        {0, 16000, false},      {10000000, -8000, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(usesDiskBackedFile(c.frames, c.rate), c.diskBacked) << c.frames << " " << c.rate;
}

TEST(DiskBackedDecisionTest, FilesOfMoreThanADayAreRefused) {
    // The product is 4147200000, more than a signed 32-bit integer holds, so the LL suffix is
    // needed to multiply in 64 bits. Exactly one day passes, and one more frame is refused.
    EXPECT_NO_THROW(checkFileLength(24LL * 3600 * 48000, 48000));
    EXPECT_NO_THROW(checkFileLength(0, 0));
    try {
        checkFileLength(24LL * 3600 * 48000 + 1, 48000);
        FAIL() << "a file of more than a day was accepted";
    } catch (const core::SpeechEngineError& error) {
        EXPECT_EQ(error.kind(), core::SpeechEngineError::Kind::invalidAudio);
    }
}

TEST(LocalTranscriptMergerTest, DropsTheLongestSharedRunAtTheSeam) {
    struct Case {
        std::string a, b, merged;
    };
    // A run shared by the end of a and the start of b is dropped from b, so the spelling of a
    // survives: "in ZURICH," matches "in Zürich" despite case, accent and comma. A single shared
    // word stays twice, as in "there there". The longest run wins: "a b a b" goes, not just "a b".
    // Line breaks already in a are kept, while those in b become single spaces.
    const std::vector<Case> cases = {
        {"", "hello world", "hello world"},
        {"hello world", "   ", "hello world"},
        {"the quick brown fox", "brown fox jumps over", "the quick brown fox jumps over"},
        {"we met in Z\u00fcrich", "in ZURICH, then left", "we met in Z\u00fcrich then left"},
        {"and so \u2014 we left", "\u2014 we left early", "and so \u2014 we left early"},
        {"a b", "a b", "a b"},
        {"hello there", "there you are", "hello there there you are"},
        {"line one\nline two", "new\ttext\n\nhere", "line one\nline two new text here"},
        {"x a b a b", "a b a b y", "x a b a b y"},
    };
    for (const auto& c : cases) EXPECT_EQ(LocalTranscriptMerger::merge(c.a, c.b), c.merged) << c.a << " | " << c.b;
}

TEST(LocalTranscriptMergerTest, LooksNoFurtherThanThirtyTwoWords) {
    std::string run;
    // All forty words differ, so a shared run can only be found at its full length of 40. The last
    // 32 words of the first text are w8 to w39 and the first 32 of the second are w0 to w31, which
    // do not match, so both copies stay.
    for (int i = 0; i < 40; ++i) run += "w" + std::to_string(i) + " ";
    EXPECT_EQ(LocalTranscriptMerger::merge("start " + run, run + "end"),
              "start " + run.substr(0, run.size() - 1) + " " + run + "end");
}

core::TranscriptWord word(const std::string& text, double start, double end) {
    return {text, start, end, std::nullopt, core::SpeechModelID{"m"}};
}

TEST(WordsFollowingTextTest, KeptWordsKeepTimesAndReplacementsTakeTheirSpan) {
    const std::vector<core::TranscriptWord> words = {word("call", 0.0, 0.3), word("van", 0.4, 0.6),
                                                     word("tor", 0.6, 0.8), word("rill", 0.8, 1.0),
                                                     word("today.", 1.1, 1.5)};
    // "call" matches "Call" regardless of case and keeps its times but takes the new spelling.
    // "van", "tor" and "rill" give way to one word that runs from the start of the first, 0.4, to
    // the end of the last, 1.0.
    const auto out = wordsFollowingText(words, "Call Vantoril today.");
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].text, "Call");
    EXPECT_EQ(out[0].startTime, 0.0);
    EXPECT_EQ(out[1].text, "Vantoril");
    EXPECT_EQ(out[1].startTime, 0.4);
    EXPECT_EQ(out[1].endTime, 1.0);
    EXPECT_EQ(out[2].text, "today.");
    EXPECT_EQ(out[2].startTime, 1.1);
    EXPECT_EQ(out[2].sourceModelID, core::SpeechModelID{"m"});

    // Two words in place of one share its span; a word added where nothing
    // was replaced sits at the end of the previous word.
    const auto split = wordsFollowingText({word("alpha", 0, 1), word("omega", 2, 3)}, "alpha beta gamma omega");
    ASSERT_EQ(split.size(), 4u);
    EXPECT_EQ(split[1].startTime, 1.0);
    EXPECT_EQ(split[1].endTime, 1.0);
    // "too" covers 1 to 3, and its two replacements divide those two seconds evenly, 1 to 2 and 2
    // to 3.
    const auto replaced = wordsFollowingText({word("one", 0, 1), word("too", 1, 3)}, "one two three");
    ASSERT_EQ(replaced.size(), 3u);
    EXPECT_EQ(replaced[1].startTime, 1.0);
    EXPECT_EQ(replaced[1].endTime, 2.0);
    EXPECT_EQ(replaced[2].startTime, 2.0);
    EXPECT_EQ(replaced[2].endTime, 3.0);
}

}  // namespace
}  // namespace vantoril::local
