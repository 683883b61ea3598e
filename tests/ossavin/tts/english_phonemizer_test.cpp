// The Kokoro English phonemizer: the order in which a word's sources are
// asked, over a small fixture lexicon with a recording fallback; its
// failures; and the real G2P model as the fallback.

#include "ossavin/tts/kokoro/g2p/english/roveru_zed_english_phonemizer.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <stop_token>

#include "base/concurrency/cancellation.h"
#include "base/log/capture_log_sink.h"
#include "base/log/log_sink.h"
#include "cancel_during_work.h"
#include "english_phonemizer_fixture.h"
#include "g2p_fixture.h"
#include "ossavin/tts/g2p/g2p_model.h"
#include "ossavin/tts/kokoro/roveru_zed_error.h"
#include "support/common/temp_dir.h"

namespace ossavin {
namespace {

class EnglishPhonemizerTest : public ::testing::Test {
protected:
    RoveruZedEnglishPhonemizer phonemizer(bool withLetterI = true) const {
        return RoveruZedEnglishPhonemizer(testing::englishFixtureLexicons(withLetterI),
                                          testing::englishFixtureCustomLexicon(), testing::englishFixturePunctuation());
    }
    // Spells "[key]"; nothing for "zzz"; fails for "fail". Records each key.
    RoveruZedEnglishPhonemizer::Fallback recording() {
        return [this](const std::string& key) -> std::optional<std::vector<std::string>> {
            asked_.push_back(key);
            if (key == "zzz") return std::nullopt;
            if (key == "fail") throw std::runtime_error("boom");
            return std::vector<std::string>{"[", key, "]"};
        };
    }

    std::vector<std::string> asked_;
    std::shared_ptr<base::CaptureLogSink> sink_ = std::make_shared<base::CaptureLogSink>();
    base::ScopedLogSinks sinks_{{sink_}};
};

TEST_F(EnglishPhonemizerTest, EachWordTakesTheFirstSourceThatAnswers) {
    struct Case {
        const char* text;
        const char* expected;
        std::vector<std::string> asked;  // what reached the fallback
    };
    const std::vector<Case> cases = {
        // Punctuation the model knows sticks to the word before it.
        {"Hello, world!", "həlO, wɜɹld!", {}},
        {"\"hello", "\" həlO", {}},
        {"'hello'", "' həlO'", {}},
        {"hello @ world", "həlO wɜɹld", {}},
        // The custom lexicon first: by the word as written, then by its key.
        {"tomato TOMATO Polish polish", "təmˈɑtO təmˈɑtO CUSTOM pɑlɪʃ", {}},
        // AI and US by their letter names, though the lexicon knows "ai" and "us".
        {"AI US us", "ˈA ˈI ju ɛs ʌs", {}},
        // Capitals: a lexicon entry first, letter names for 2 to 5 of them.
        {"NASA NATO", "næsə ɛn ˈA ti O", {}},
        {"NASAWORLD", "[nasaworld]", {"nasaworld"}},
        // Keys: lower case, letters, digits and apostrophes only.
        {"Co-op don\u2019t 'Tis", "kOʊp dOnt tɪz", {}},
        // Possessives from their stems, never from the neural model.
        {"cat's bus's dog's", "kæts bʌsᵻz dɔɡz", {}},
        {"son-in-law's", "sʌnɪnlɔz", {}},
        {"mother-in-law's", "mʌðəɹ ɪn lɔz", {}},
        {"blorp's", "[blorp's]", {"blorp's"}},
        // Compounds part by part, each part allowed the fallback.
        {"blorp-cat", "[blorp] kæt", {"blorp"}},
        // An entry whose tokens were all filtered away resolves to nothing there.
        {"empty", "[empty]", {"empty"}},
        // The first entry found decides, even an empty one: "Muted" never
        // reaches the lower-case "muted".
        {"Muted muted", "[muted] mjutɪd", {"muted"}},
        // Dashes alone have an empty key and never reach the fallback.
        {"-- hello", "həlO", {}},
        {"zzz hello", "həlO", {"zzz"}},
    };
    const auto english = phonemizer();
    for (const auto& c : cases) {
        asked_.clear();
        EXPECT_EQ(english.phonemize(c.text, recording()), c.expected) << c.text;
        EXPECT_EQ(asked_, c.asked) << c.text;
    }
}

TEST_F(EnglishPhonemizerTest, StopsWhenItsTaskIsCancelled) {
    std::stop_source stop;
    stop.request_stop();
    const base::StopTokenScope scope(stop.get_token());
    EXPECT_THROW(phonemizer().phonemize("hello world", recording()), base::CancellationError);
}

// A mebibyte of words, contractions, quotes and punctuation: cutting
// it into words stops soon after a cancel that comes while it runs.
TEST_F(EnglishPhonemizerTest, SplittingStopsSoonAfterACancelOnALongText) {
    std::string text;
    while (text.size() < (1u << 20)) text += "don't \u2018stop\u2019, 'tis 66 well-known. ";
    testing::expectStopsSoonAfterACancel([&] { (void)RoveruZedEnglishPhonemizer::splitWords(text); });
}

// One word of a mebibyte that no lexicon knows, given to a fallback that
// never checks for a stop: what is done to the word after it has been cut
// from the text (its case, its key, its characters counted) and the joining
// of the result are cut short by a stop too.
TEST_F(EnglishPhonemizerTest, StopsSoonAfterACancelOnOneLongWord) {
    const std::string word(1u << 20, 'q');
    const auto english = phonemizer();
    const RoveruZedEnglishPhonemizer::Fallback deaf = [](const std::string&) {
        return std::optional<std::vector<std::string>>(std::vector<std::string>{"k"});
    };
    testing::expectStopsSoonAfterACancel([&] { (void)english.phonemize(word, deaf); });
}

TEST_F(EnglishPhonemizerTest, AnUnspellableLetterNameOverrideFallsBackToTheLexicon) {
    EXPECT_EQ(phonemizer(false).phonemize("AI", recording()), "aɪ");
    EXPECT_TRUE(
        sink_->contains("Letter-name override 'AI' unspellable (missing per-letter lexicon entries); "
                        "falling back to the bundled pronunciation"));
}

TEST_F(EnglishPhonemizerTest, FailuresOfTheTextAndOfTheFallback) {
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {" \n\t ", "RoveruZed input processing failed: (empty input)"},
        {" @#$ ", "RoveruZed input processing failed: produced no phonemes for input '@#$'"},
        {"zzz", "RoveruZed input processing failed: produced no phonemes for input 'zzz'"},
    };
    const auto english = phonemizer();
    for (const auto& c : cases) {
        try {
            english.phonemize(c.text, recording());
            ADD_FAILURE() << c.text << ": no error";
        } catch (const RoveruZedError& error) {
            EXPECT_EQ(error.kind(), RoveruZedError::Kind::inputProcessingFailed);
            EXPECT_STREQ(error.what(), c.message);
        }
    }
    EXPECT_TRUE(sink_->contains("G2P returned nil for word 'zzz' — skipping"));

    asked_.clear();
    try {
        english.phonemize("hello fail world", recording());
        ADD_FAILURE() << "the fallback's error was swallowed";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "boom");
    }
    EXPECT_EQ(asked_, std::vector<std::string>{"fail"});
    EXPECT_TRUE(sink_->contains("G2P failed on word 'fail': boom"));
}

TEST_F(EnglishPhonemizerTest, TheG2PModelSpellsWhatNoLexiconKnows) {
    test_support::TempDir dir;
    testing::writeG2PFolder(dir.path());
    G2PModel g2p(G2PModelOptions{.folder = dir.path()});
    const auto fallback = [&g2p](const std::string& word) { return g2p.phonemize(word); };
    EXPECT_EQ(phonemizer().phonemize("Hello qxz, cat's blorp-dog.", fallback), "həlO qxz, kæts blorp dɔɡ.");
}

TEST_F(EnglishPhonemizerTest, WordsLeftOutWithoutG2PAssetsAreNamed) {
    // Where CI is set, missing assets make the model answer nothing.
    test_support::TempDir dir;
    G2PModel g2p(G2PModelOptions{.folder = dir.path(), .environment = base::fs::Environment::fromMap({{"CI", "1"}})});
    const auto fallback = [&g2p](const std::string& word) { return g2p.phonemize(word); };
    EXPECT_EQ(phonemizer().phonemize("hello zyx, world qwv", fallback), "həlO, wɜɹld");
    EXPECT_TRUE(sink_->contains("Left out 2 words that no lexicon or G2P model could pronounce: 'zyx', 'qwv'"));
}

TEST_F(EnglishPhonemizerTest, SplittingKeepsWordsApostrophesAndHyphens) {
    struct Case {
        const char* text;
        std::vector<std::string> tokens;
    };
    const Case cases[] = {
        {"don't stop", {"don't", "stop"}},
        {"'Tis 'hello'", {"'Tis", "'", "hello", "'"}},
        {"'em cats' toys", {"'em", "cats", "'", "toys"}},
        {"well--known -- x", {"well--known", "--", "x"}},
        {"a,b", {"a", ",", "b"}},
        {"\u2018quoted\u2019", {"'", "quoted", "'"}},
        {"route 66", {"route", "66"}},
    };
    for (const auto& c : cases) EXPECT_EQ(RoveruZedEnglishPhonemizer::splitWords(c.text), c.tokens) << c.text;
}

}  // namespace
}  // namespace ossavin
