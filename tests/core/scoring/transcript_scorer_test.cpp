// The strict scorer: what counts as a word, how words align, and the
// character error rate.

#include "core/scoring/transcript_scorer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantoril::core {
namespace {

using Words = std::vector<std::string>;

TEST(TranscriptScorerTest, NormalisationSplitsAtEverythingButLettersMarksAndNumbers) {
    // Case and accents are folded away and compatibility characters expand. The one-half sign
    // becomes a 1, a fraction slash and a 2, and the slash separates the digits, whereas the
    // ligature in "fine" expands without a break. An apostrophe splits as well, which turns
    // "don't" into two words.
    const struct {
        const char* text;
        Words words;
    } cases[] = {
        {"Hello, World!", {"hello", "world"}},
        {"Ma\u00f1ana Caf\u00e9", {"manana", "cafe"}},
        {"don't", {"don", "t"}},
        {"3.5 e-mail x+y", {"3", "5", "e", "mail", "x", "y"}},
        {"\u00bd", {"1", "2"}},
        {"\ufb01ne", {"fine"}},
        {"STRASSE Stra\u00dfe", {"strasse", "strasse"}},
        {"  tab\there\nline\u00a0nbsp  ", {"tab", "here", "line", "nbsp"}},
        {"25 twenty five", {"25", "twenty", "five"}},
        {"", {}},
        {"?!  ...", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(TranscriptScorer::normalize(c.text), c.words) << c.text;
}

TEST(TranscriptScorerTest, WordScoresCountEachKindOfError) {
    const struct {
        const char* reference;
        const char* hypothesis;
        // Order: reference words, hypothesis words, substitutions, deletions, insertions. In each
        // row the hypothesis count equals the reference count minus deletions plus insertions, as
        // in 4 - 0 + 1 = 5 for the last.
        TranscriptScore expected;
        // Errors divided by reference words, without a cap: three errors against one word give
        // 3.0. With no reference words the rate is 0 if the hypothesis has none either and 1
        // otherwise, however many words were added.
        double wordErrorRate;
    } cases[] = {
        {"", "", {0, 0, 0, 0, 0}, 0.0},
        {"...", "!", {0, 0, 0, 0, 0}, 0.0},
        {"", "hello", {0, 1, 0, 0, 1}, 1.0},
        {"", "hello there friend", {0, 3, 0, 0, 3}, 1.0},
        {"hello world", "", {2, 0, 0, 2, 0}, 1.0},
        {"a", "b c d", {1, 3, 1, 0, 2}, 3.0},
        {"Hello, World!", "hello world", {2, 2, 0, 0, 0}, 0.0},
        {"Ma\u00f1ana", "manana", {1, 1, 0, 0, 0}, 0.0},
        {"don't", "dont", {2, 1, 1, 1, 0}, 1.0},
        // A shifted word is a deletion plus an insertion, never two substitutions.
        {"a b", "b c", {2, 2, 0, 1, 1}, 1.0},
        {"the cat sat on the mat", "the cat sat on mat", {6, 5, 0, 1, 0}, 1.0 / 6},
        {"one two three four", "one too three four five", {4, 5, 1, 0, 1}, 0.5},
    };
    for (const auto& c : cases) {
        const TranscriptScore score = TranscriptScorer::score(c.reference, c.hypothesis);
        EXPECT_EQ(score, c.expected) << c.reference << " | " << c.hypothesis;
        EXPECT_DOUBLE_EQ(score.wordErrorRate(), c.wordErrorRate) << c.reference << " | " << c.hypothesis;
    }
}

TEST(TranscriptScorerTest, CharacterErrorRateIgnoresSpacesAndPunctuationButNotSymbols) {
    const struct {
        const char* reference;
        const char* hypothesis;
        // Edits per reference character. "$5" against "5" loses one of two characters, giving 0.5,
        // because the dollar sign counts. Like the word rate it can exceed 1.
        double rate;
    } cases[] = {
        {"", "", 0.0},          {"", "a", 1.0},    {"a, b", "ab", 0.0},
        {"$5", "5", 0.5},       {"a", "abc", 2.0}, {"Caf\u00e9", "cafe", 0.0},
        {"abcd", "abxd", 0.25}, {"...", "", 0.0},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(TranscriptScorer::characterErrorRate(c.reference, c.hypothesis), c.rate)
            << c.reference << " | " << c.hypothesis;
}

TEST(TranscriptScorerTest, ScoreReadsAndWritesItsFiveCounts) {
    const TranscriptScore score{6, 5, 1, 1, 0};
    // Sorted keys fix the order of the fields so that the text can be compared.
    const std::string json = base::json::encode(score, {.sortedKeys = true});
    EXPECT_EQ(json,
              "{\"deletions\":1,\"hypothesisWordCount\":5,\"insertions\":0,\"referenceWordCount\":6,"
              "\"substitutions\":1}");
    EXPECT_EQ(base::json::decode<TranscriptScore>(json), score);
    // A missing count is an error, not a zero.
    EXPECT_THROW(base::json::decode<TranscriptScore>("{\"deletions\":1}"), base::json::DecodingError);
}

}  // namespace
}  // namespace vantoril::core
