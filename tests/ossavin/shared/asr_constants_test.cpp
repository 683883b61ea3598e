/*
 * Checks the arithmetic and text rules that need no model: sample and frame counts, the choice of
 * punctuation tokens, and the matching of vocabulary pieces to a script. The filter tests build on
 * the matching: first single strings are judged, then a list of scored candidates is narrowed to
 * those whose piece fits. The language table at the end ties codes to languages and languages to
 * those scripts. The cases share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "ossavin/shared/asr_constants.h"
#include "ossavin/shared/token_language_filter.h"

namespace ossavin {
namespace {

// Frames are rounded up: 1280 samples are one frame, 1281 are two, and 240000 / 1280 = 187.5 gives
// 188. The minimum length is 0.3 s at the given rate, for example 44100 · 0.3 = 13230.
TEST(ASRConstants, Computations) {
    const std::pair<long long, int> frames[] = {{0, 0}, {1, 1}, {1280, 1}, {1281, 2}, {240000, 188}};
    for (const auto& [samples, expected] : frames)
        EXPECT_EQ(ASRConstants::calculateEncoderFrames(samples), expected) << samples;
    const std::pair<int, int> minimum[] = {{16000, 4800}, {44100, 13230}, {22050, 6615}};
    for (const auto& [rate, expected] : minimum)
        EXPECT_EQ(ASRConstants::minimumRequiredSamples(rate), expected) << rate;
    EXPECT_EQ(ASRConstants::samplesPerEncoderFrame, ASRConstants::melHopSize * ASRConstants::encoderSubsampling);
    EXPECT_EQ(ASRConstants::sentencePieceWordBoundary, "\xE2\x96\x81");
}

// A piece counts when it is one sentence-ending sign, optionally after a single boundary mark or
// space. Commas, a doubled full stop and a doubled boundary mark are left out.
TEST(ASRConstants, PunctuationTokenIds) {
    const std::unordered_map<int, std::string> vocabulary = {
        {1, "\u2581."},       {2, "\u3002"}, {3, "\uFF01"}, {4, "\u2581?"},  {5, ","},  {6, " ?"},
        {7, "\u2581\u2581."}, {8, ".."},     {9, "\u2581"}, {10, "\u2581,"}, {11, "!"},
    };
    EXPECT_EQ(ASRConstants::punctuationTokenIds(vocabulary), (std::set<int>{1, 2, 3, 4, 6, 11}));
    EXPECT_TRUE(ASRConstants::punctuationTokenIds({}).empty());
}

// Digits, spaces and ASCII punctuation don't spoil a Cyrillic match, but one Latin letter does.
// The combining accent U+0301 passes for Latin and Greek and not for Cyrillic. Empty text matches,
// while a tab or an invalid UTF-8 byte fails for Latin.
TEST(TokenLanguageFilter, ScriptMatching) {
    struct Case {
        const char* text;
        Script script;
        bool matches;
    };
    const Case cases[] = {
        {"hello", Script::latin, true},
        {"\u043F\u0440\u0438\u0432\u0435\u0442", Script::latin, false},
        {"\u043F\u0440\u0438\u0432\u0435\u0442", Script::cyrillic, true},
        {"\u043F\u0440\u0438\u0432\u0435\u0442, 42!", Script::cyrillic, true},
        {"\u043F\u0440\u0438a", Script::cyrillic, false},
        {"e\u0301", Script::latin, true},
        {"\u03B1\u0301", Script::greek, true},
        {"\u0438\u0301", Script::cyrillic, false},
        {"tab\there", Script::latin, false},
        {"\u00C5ngstr\u00F6m", Script::latin, true},
        {"", Script::greek, true},
        {"\xFF", Script::latin, false},
    };
    for (const Case& c : cases) EXPECT_EQ(TokenLanguageFilter::matches(c.text, c.script), c.matches) << c.text;
}

TEST(TokenLanguageFilter, RepicksWithinTheScript) {
    const std::unordered_map<int, std::string> vocabulary = {
        {10, "\u043F\u0440\u0438"},
        {20, "\u2581hello"},
        {30, "\u2581world"},
        {40, "\u2581"},
    };
    // A Cyrillic word outranks the English one; the English one is chosen
    // with its softmax probability over both.
    const int ids[] = {10, 20};
    // The probability still counts the rejected candidate: e / (e³ + e) is about 0.12, not 1, so a
    // re-picked token shows how weak it was.
    const float logits[] = {3.0f, 1.0f};
    const auto choice = TokenLanguageFilter::filterTopK(ids, logits, vocabulary, Script::latin);
    ASSERT_TRUE(choice);
    EXPECT_EQ(choice->tokenId, 20);
    EXPECT_NEAR(choice->probability, std::exp(1.0f) / (std::exp(3.0f) + std::exp(1.0f)), 1e-6);

    // Equal logits keep the earlier candidate; lists are cut to the shorter.
    const int tie[] = {30, 20, 10};
    const float tieLogits[] = {2.0f, 2.0f};
    EXPECT_EQ(TokenLanguageFilter::filterTopK(tie, tieLogits, vocabulary, Script::latin)->tokenId, 30);

    // A piece of boundary marks only matches any script.
    const int boundary[] = {10, 40};
    const float boundaryLogits[] = {5.0f, 0.0f};
    EXPECT_EQ(TokenLanguageFilter::filterTopK(boundary, boundaryLogits, vocabulary, Script::greek)->tokenId, 40);

    // Missing ids are skipped; nothing left gives none.
    const int unknown[] = {99, 98};
    EXPECT_FALSE(TokenLanguageFilter::filterTopK(unknown, tieLogits, vocabulary, Script::latin));
    EXPECT_FALSE(TokenLanguageFilter::filterTopK({}, {}, vocabulary, Script::latin));
    const int cyrillicOnly[] = {10};
    const float one[] = {1.0f};
    EXPECT_FALSE(TokenLanguageFilter::filterTopK(cyrillicOnly, one, vocabulary, Script::greek));

    // A NaN logit never wins and makes the probability 0.
    const int withNaN[] = {20, 30};
    const float nanLogits[] = {1.0f, std::nanf("")};
    const auto nanChoice = TokenLanguageFilter::filterTopK(withNaN, nanLogits, vocabulary, Script::latin);
    EXPECT_EQ(nanChoice->tokenId, 20);
    EXPECT_EQ(nanChoice->probability, 0.0f);
}

// The count and both ends of the list are fixed here, so adding a language means updating this
// test. Codes must match exactly, in lower case. Serbian maps to Cyrillic and Bosnian to Latin,
// and the loop checks that each language's code leads back to it.
TEST(Language, CodesAndScripts) {
    EXPECT_EQ(allLanguages().size(), 28u);
    EXPECT_EQ(allLanguages().front(), Language::english);
    EXPECT_EQ(allLanguages().back(), Language::greek);
    EXPECT_EQ(languageFromString("sr"), Language::serbian);
    EXPECT_EQ(scriptOf(Language::serbian), Script::cyrillic);
    EXPECT_EQ(scriptOf(Language::greek), Script::greek);
    EXPECT_EQ(scriptOf(Language::bosnian), Script::latin);
    EXPECT_FALSE(languageFromString("EN"));
    EXPECT_FALSE(languageFromString("eng"));
    for (Language language : allLanguages()) EXPECT_EQ(languageFromString(toString(language)), language);
}

}  // namespace
}  // namespace ossavin
