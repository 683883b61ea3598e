// The StyleTTS2 error texts, the symbol table and the English phonemizer
// over a small lexicon and a scripted neural fallback.

#include <gtest/gtest.h>

#include <stdexcept>

#include "base/concurrency/cancellation.h"
#include "base/log/capture_log_sink.h"
#include "base/log/log_sink.h"
#include "cancel_during_work.h"
#include "ossavin/tts/styletts2/styletts2_error.h"
#include "ossavin/tts/styletts2/styletts2_phonemizer.h"

namespace ossavin {
namespace {

using Phonemes = std::optional<std::vector<std::string>>;

TEST(StyleTTS2Error, EachCaseHasItsFixedText) {
    struct Case {
        StyleTTS2Error error;
        std::string text;
    };
    const std::vector<Case> cases{
        {StyleTTS2Error::modelFileNotFound("bert_fp16_t128.mlmodelc"),
         "StyleTTS2 model file not found: bert_fp16_t128.mlmodelc"},
        {StyleTTS2Error::corruptedModel("x.mlmodelc", "bad"), "StyleTTS2 model appears corrupted: x.mlmodelc (bad)"},
        {StyleTTS2Error::downloadFailed("m"), "StyleTTS2 download failed: m"},
        {StyleTTS2Error::unsupportedReferenceAudio("m"), "StyleTTS2 reference audio could not be loaded: m"},
        {StyleTTS2Error::textTooLong(300, 256), "Text produced 300 tokens; StyleTTS2 max bucket holds 256."},
        {StyleTTS2Error::noBucketAvailable(301), "No StyleTTS2 token-axis bucket fits 301 tokens (max bucket = 256)."},
        {StyleTTS2Error::phonemizationFailed("m"), "StyleTTS2 phonemization failed: m"},
        {StyleTTS2Error::inferenceFailed("bert", "u"), "StyleTTS2 bert inference failed: u"},
        {StyleTTS2Error::invalidTensorShape("bert.d_en", "[1, C, 64]", "[1, 512, 63]"),
         "StyleTTS2 bert.d_en tensor shape mismatch: expected [1, C, 64], got [1, 512, 63]"},
        {StyleTTS2Error::notInitialized(), "StyleTTS2 manager has not been initialized. Call initialize() first."},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(cases[i].error.what(), cases[i].text);
        EXPECT_EQ(cases[i].error.code(), static_cast<int>(i));
    }
    EXPECT_EQ(StyleTTS2Constants::maxPhonemeChunkChars, 255);
}

TEST(StyleTTS2TextCleaner, SymbolTableIndicesAndEncoding) {
    EXPECT_EQ(StyleTTS2TextCleaner::vocabularySize(), 177u);
    struct Case {
        std::string symbol;
        std::int32_t id;
    };
    const auto& table = StyleTTS2TextCleaner::dictionary();
    for (const Case& c : std::vector<Case>{{"$", 0},
                                           {";", 1},
                                           {" ", 16},
                                           {"A", 17},
                                           {"a", 43},
                                           {"z", 68},
                                           {"ɑ", 69},
                                           {"ə", 83},
                                           {"ɪ", 102},
                                           {"ʊ", 135},
                                           {"ˈ", 156},
                                           {"ˌ", 157},
                                           {"ː", 158},
                                           {"'\u0329", 174},
                                           {"'", 175},
                                           {"\u1D7B", 176}}) {
        SCOPED_TRACE(c.symbol);
        ASSERT_TRUE(table.contains(c.symbol));
        EXPECT_EQ(table.at(c.symbol), c.id);
    }
    // The pad first; unknown clusters (a digit, a letter with a combining
    // mark) dropped whole; the apostrophe with U+0329 one symbol.
    EXPECT_EQ(StyleTTS2TextCleaner::encode("a 7e\u0301'\u0329ᵻ", true),
              (std::vector<std::int32_t>{0, 43, 16, 174, 176}));
    EXPECT_EQ(StyleTTS2TextCleaner::encode("ɑ", false), (std::vector<std::int32_t>{69}));
}

class StyleTTS2PhonemizerTest : public ::testing::Test {
protected:
    static EnglishLexicons lexicons(bool caseSensitive = true) {
        EnglishLexicons l;
        l.word = std::make_shared<const PhonemeLexicon>(PhonemeLexicon{{"hello", {"h", "ə", "l", "ˈ", "O"}},
                                                                       {"world", {"w", "ˈ", "ɜ", "ː", "l", "d"}},
                                                                       {"ai", {"ˈ", "A"}},
                                                                       {"empty", {}}});
        if (caseSensitive) {
            l.caseSensitive = std::make_shared<const PhonemeLexicon>(PhonemeLexicon{{"A", {"ˈ", "A"}},
                                                                                    {"I", {"ˈ", "I"}},
                                                                                    {"N", {"ˈ", "ɛ", "n"}},
                                                                                    {"S", {"ˈ", "ɛ", "s"}},
                                                                                    {"F", {"ˈ", "ɛ", "f"}},
                                                                                    {"Bob", {"b", "ˈ", "ɑ", "b"}}});
        }
        return l;
    }
    // Records the words the fallback is asked for; answers "g" + word for
    // words in `known`, throws for "boom".
    StyleTTS2Phonemizer::Fallback fallback(std::set<std::string> known = {}) {
        return [this, known](const std::string& word) -> Phonemes {
            asked_.push_back(word);
            if (word == "boom") throw std::runtime_error("model broke");
            if (known.contains(word)) return std::vector<std::string>{"ɡ", "W"};
            return std::nullopt;
        };
    }

    std::vector<std::string> asked_;
    std::shared_ptr<base::CaptureLogSink> sink_ = std::make_shared<base::CaptureLogSink>();
    base::ScopedLogSinks sinks_{{sink_}};
};

TEST_F(StyleTTS2PhonemizerTest, ResolvesWordsInRuleOrder) {
    struct Case {
        std::string text;
        std::string phonemes;
        std::vector<std::string> asked;
    };
    const std::vector<Case> cases{
        // Punctuation tokens are copied and spaced like words; shorthand expands.
        {"Hello, world.", "həlˈoʊ , wˈɜːld .", {}},
        // The key of a case-sensitive miss reaches the lower-case map.
        {"HELLO", "həlˈoʊ", {}},
        // "AI" is spelled by letter names even though the lexicon knows "ai".
        {"AI", "ˈeɪ ˈaɪ", {}},
        // Two to five capitals are spelled; six, one, mixed case go to the model.
        {"NSF", "ˈɛn ˈɛs ˈɛf", {}},
        {"NSFNSF.", "NSFNSF .", {"NSFNSF"}},
        {"NaSA.", "NaSA .", {"NaSA"}},
        // The exact case-sensitive entry wins.
        {"Bob", "bˈɑb", {}},
        // A parenthesis is no table punctuation: the model, then its letters.
        {"hello (", "həlˈoʊ (", {"("}},
        // The model's answer is expanded; an entry with no tokens goes on.
        {"zap empty", "ɡaʊ ɡaʊ", {"zap", "empty"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        asked_.clear();
        StyleTTS2Phonemizer phonemizer(lexicons(), fallback({"zap", "empty"}));
        EXPECT_EQ(phonemizer.phonemize(c.text), c.phonemes);
        EXPECT_EQ(asked_, c.asked);
    }
}

TEST_F(StyleTTS2PhonemizerTest, WithoutLetterNamesInitialismsFallThrough) {
    StyleTTS2Phonemizer phonemizer(lexicons(false), fallback());
    EXPECT_EQ(phonemizer.phonemize("AI"), "ˈeɪ");
    EXPECT_TRUE(sink_->contains("Letter-name override 'AI' unspellable"));
    EXPECT_TRUE(asked_.empty());
}

TEST_F(StyleTTS2PhonemizerTest, UnresolvedTextFailsAndBlankTextIsEmpty) {
    StyleTTS2Phonemizer phonemizer(lexicons(), fallback());
    EXPECT_EQ(phonemizer.phonemize(" \n\t "), "");
    EXPECT_TRUE(asked_.empty());
    try {
        phonemizer.phonemize("xyzzy");
        FAIL();
    } catch (const StyleTTS2Error& e) {
        EXPECT_EQ(e.kind(), StyleTTS2Error::Kind::phonemizationFailed);
        EXPECT_STREQ(e.what(), "StyleTTS2 phonemization failed: no words resolved by lexicon or G2P (input='xyzzy')");
    }
    EXPECT_EQ(phonemizer.phonemize("xyzzy."), "xyzzy .");
    // A failing model is a warning and the word's letters; the quote stops at 40 characters.
    const std::string longText = "boom " + std::string(60, 'q');
    try {
        phonemizer.phonemize(longText);
        FAIL();
    } catch (const StyleTTS2Error& e) {
        EXPECT_NE(std::string(e.what()).find("(input='" + longText.substr(0, 40) + "')"), std::string::npos);
    }
    EXPECT_TRUE(sink_->contains("G2P failed for 'boom': model broke; passing graphemes"));
}

TEST_F(StyleTTS2PhonemizerTest, SplitsWordsAndNormalisesNumbers) {
    EXPECT_EQ(StyleTTS2Phonemizer::splitWords("don't x-ray 2nd (ok)."),
              (std::vector<std::string>{"don't", "x-ray", "2nd", "(", "ok", ")", "."}));
    StyleTTS2Phonemizer phonemizer(lexicons(), fallback({"two"}));
    EXPECT_EQ(phonemizer.phonemize("2"), "ɡaʊ");
    EXPECT_EQ(phonemizer.encode("hello"), StyleTTS2TextCleaner::encode("həlˈoʊ", true));
}

// Half a mebibyte of initialisms read letter by letter, words the lexicon
// knows, words only the model knows and punctuation, on which reading word
// by word takes most of the call: it, and numbering the symbols, stop soon
// after a cancel that comes while they run. A cancel the model meets is the
// call's, not a word the model could not spell.
TEST_F(StyleTTS2PhonemizerTest, StopsSoonAfterACancelOnALongText) {
    const StyleTTS2Phonemizer phonemizer(lexicons(), [](const std::string&) -> Phonemes {
        return std::vector<std::string>{"z", "æ", "p"};
    });
    std::string text;
    while (text.size() < (1u << 19)) text += "AI NSF Hello world, zap. ";
    testing::expectStopsSoonAfterACancel([&] { (void)phonemizer.phonemize(text); });
    const std::string phonemes = phonemizer.phonemize(text);
    testing::expectStopsSoonAfterACancel([&] { (void)StyleTTS2TextCleaner::encode(phonemes, true); });

    const StyleTTS2Phonemizer cancelledInTheModel(
        lexicons(), [](const std::string&) -> Phonemes { throw base::CancellationError(); });
    EXPECT_THROW((void)cancelledInTheModel.phonemize("hello zap."), base::CancellationError);
}

}  // namespace
}  // namespace ossavin
