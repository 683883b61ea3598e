// Chunking text to a model's input length, and the NeMo placeholder.

#include <gtest/gtest.h>

#include "cancel_during_work.h"
#include "ossavin/tts/phoneme_chunker.h"
#include "ossavin/tts/tts_error.h"

namespace ossavin {
namespace {

// Each row isolates one cutting rule. In "ab, cd ef" with length 8 the window is "ab, cd e"; its
// last boundary is the blank after "cd", so the comma is passed over. In the accent row a letter
// and its combining mark count as one character, so two of them fill a length of 2.
TEST(PhonemeChunkerTest, Chunks) {
    // An empty set is not the same as null: it switches punctuation cuts off, whereas null selects
    // the overload with the default set.
    const std::unordered_set<std::string> none;
    const struct {
        const char* name;
        const char* text;
        std::ptrdiff_t maxLength;
        const std::unordered_set<std::string>* punctuation;  // null: the default set
        std::vector<std::string> chunks;
    } cases[] = {
        {"empty", "", 4, nullptr, {}},
        {"blanks only", "   \n ", 2, nullptr, {}},
        {"short text trimmed", "  ab \n", 10, nullptr, {"ab"}},
        {"rightmost boundary wins over an earlier comma", "ab, cd ef", 8, nullptr, {"ab, cd", "ef"}},
        {"punctuation stays with the chunk before", "a,b c", 3, nullptr, {"a,", "b c"}},
        {"no punctuation: blanks only", "a,b c", 3, &none, {"a,b", "c"}},
        {"hard cut inside a word", "abcdefgh", 3, nullptr, {"abc", "def", "gh"}},
        {"boundary at the window start is no cut", ",abcd", 3, nullptr, {",ab", "cd"}},
        {"leading blanks skipped", "   abc def", 4, nullptr, {"abc", "def"}},
        {"ellipsis and em dash", "ab\u2026cd\u2014ef", 4, nullptr, {"ab\u2026", "cd\u2014", "ef"}},
        {"characters, not bytes", "e\u0301e\u0301 e\u0301", 2, nullptr, {"e\u0301e\u0301", "e\u0301"}},
        {"length one", "ab c", 1, nullptr, {"a", "b", "c"}},
    };
    for (const auto& c : cases) {
        const auto chunks = c.punctuation ? PhonemeChunker::chunk(c.text, c.maxLength, *c.punctuation)
                                          : PhonemeChunker::chunk(c.text, c.maxLength);
        EXPECT_EQ(chunks, c.chunks) << c.name;
    }
}

TEST(PhonemeChunkerTest, RefusesALengthBelowOne) {
    // Zero is the nearest refused value, next to the length of 1 that the table above accepts.
    for (std::ptrdiff_t length : {0, -1}) {
        try {
            PhonemeChunker::chunk("abc", length);
            // Reached only if chunk returns, so a missing exception fails the test instead of
            // passing unnoticed.
            ADD_FAILURE() << length << " accepted";
        } catch (const TTSError& e) {
            EXPECT_EQ(e.kind(), TTSError::Kind::processingFailed);
            EXPECT_EQ(std::string(e.what()), "Processing failed: a chunk must be at least 1 character long; got " +
                                                 std::to_string(length) + ".");
        }
    }
}

// A mebibyte of phonemes, cut at blanks and punctuation or, without any,
// hard: chunking stops soon after a cancel that comes while it runs.
TEST(PhonemeChunkerTest, StopsSoonAfterACancelOnALongText) {
    for (const std::string_view piece : {"h\u0259l\u02C8o\u028A w\u02C8\u025C\u02D0ld, ", "\u0251b"}) {
        // Built before the timed call, so only chunking is measured. The size is in bytes but
        // chunk counts characters: the second piece has 3 bytes and 2 characters, which makes
        // about 699,000 characters and some 2,900 chunks of 240.
        std::string text;
        while (text.size() < (1u << 20)) text += piece;
        SCOPED_TRACE(piece);
        testing::expectStopsSoonAfterACancel([&] { (void)PhonemeChunker::chunk(text, 240); });
    }
}

TEST(NemoTextNormalizerTest, PlaceholderKeepsTextForEveryLanguage) {
    using L = NemoTextNormalizer::Language;
    const struct {
        L language;
        const char* code;
    } cases[] = {{L::english, "en"}, {L::mandarin, "zh"}, {L::japanese, "ja"}, {L::french, "fr"},
                 {L::spanish, "es"}, {L::german, "de"},   {L::hindi, "hi"}};
    // Checking both directions catches a code that is mapped correctly one way only. The sample
    // holds a number and an abbreviation, which a working normalizer would be expected to spell
    // out.
    for (const auto& c : cases) {
        EXPECT_EQ(NemoTextNormalizer::rawValue(c.language), c.code);
        EXPECT_EQ(NemoTextNormalizer::languageFromRawValue(c.code), c.language);
        EXPECT_EQ(NemoTextNormalizer::normalize("12 Dr. Smith", c.language), "12 Dr. Smith");
    }
    // The lookup is case-sensitive, and an unknown code gives an empty optional, not a default
    // language.
    EXPECT_EQ(NemoTextNormalizer::languageFromRawValue("EN"), std::nullopt);
    EXPECT_FALSE(NemoTextNormalizer::isAvailable);
}

}  // namespace
}  // namespace ossavin
