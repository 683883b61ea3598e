// Rescoring a transcript against vocabulary terms on synthetic CTC
// log-probabilities: word timings, arbitration and the written result.

#include <gtest/gtest.h>

#include "rescorer_fixture.h"

namespace ossavin {
namespace {

using VocabularyRescorerTest = testing::RescorerFixture;
// Runs ctcTokenRescore as a whole on recorded tokens and log-probabilities, then tests its stages
// one by one. buildWordTimings joins tokens into words, and tokenRange maps a span of words back
// to tokens. arbitratePendingReplacements chooses between candidates that claim the same words,
// and finalizeReplacements writes the chosen ones into the transcript. Word indices link the
// stages: the spans of a pending replacement count positions in the list of words, not characters
// or tokens.
constexpr double frameSeconds = testing::RescorerFixture::frameSeconds;

// The tests vary just the text and the times; the other two fields are fixed.
TokenTiming token(const std::string& text, double start, double end) { return TokenTiming{text, 0, start, end, 1}; }

TEST_F(VocabularyRescorerTest, RunTogetherWordsBecomeTheTermAndStopwordsStay) {
    const std::string transcript = "Use a hash map,  for the cache.";
    // The log-probabilities favour a term in two places, at "hash map," and at "the". The second
    // is there to show that a stopword stays even when the audio speaks for the term.
    const auto r = record({"Use", "a", "hash", "map,", "for", "the", "cache."}, {{2, "hashmap"}, {5, "thea"}});
    const auto output = rescorer({term("Hashmap"), term("Thea")})
                            .ctcTokenRescore(transcript, r.tokens, r.logProbs, frameSeconds, 3.0f, 0.5, 0.52f);
    ASSERT_TRUE(output.wasModified);
    // The comma and the double space of the transcript survive.
    EXPECT_EQ(output.text, "Use a Hashmap,  for the cache.");
    ASSERT_EQ(output.replacements.size(), 1u);
    // The replaced phrase is recorded with its comma and the term without one, so the comma in the
    // text above was carried over when the result was written.
    EXPECT_EQ(output.replacements[0].originalWord, "hash map,");
    EXPECT_EQ(output.replacements[0].replacementWord, "Hashmap");
}

TEST_F(VocabularyRescorerTest, AudioThatSaysTheWordsKeepsThemWhateverTheBoost) {
    const auto r = record({"a", "hash", "map"}, {{1, "hash map"}});
    // The boost runs from none to far above the 3.0 used elsewhere. The evidence is the same in
    // each round, so a change of result could come from the boost alone.
    for (const float cbw : {0.0f, 3.0f, 4.5f, 20.0f}) {
        const auto output = rescorer({term("Hashmap")})
                                .ctcTokenRescore("a hash map", r.tokens, r.logProbs, frameSeconds, cbw, 0.5, 0.52f);
        EXPECT_FALSE(output.wasModified) << cbw;
        EXPECT_EQ(output.text, "a hash map") << cbw;
    }
}

TEST_F(VocabularyRescorerTest, EmptyInputLeavesTheTranscript) {
    // This recording speaks for the term. The unchanged text below is thus due to the missing
    // tokens or log-probabilities, not to weak evidence.
    const auto r = record({"hash", "map"}, {{0, "hashmap"}});
    const auto hashmap = rescorer({term("Hashmap")});
    EXPECT_EQ(hashmap.ctcTokenRescore("hash map", {}, r.logProbs, frameSeconds, 3, 0.5, 0.52f).text, "hash map");
    EXPECT_EQ(hashmap.ctcTokenRescore("hash map", r.tokens, {}, frameSeconds, 3, 0.5, 0.52f).text, "hash map");
    EXPECT_FALSE(hashmap.ctcTokenRescore("hash map", r.tokens, {}, frameSeconds, 3, 0.5, 0.52f).wasModified);
}

TEST(RescorerWordTimingsTest, BuildsWordsFromTokens) {
    using Range = std::optional<TokenIndexRange>;
    // Token ranges are half-open, so tokens 0 and 1 give {0, 2}. In "gap" a filler lies between
    // the two parts of the word: the times still run from 0 to 3, but no contiguous range exists
    // and it is absent. A mark on its own adds neither text nor time, so "cat" starts at 1 with
    // token 1. Fillers alone produce no word.
    const struct {
        const char* name;
        std::vector<TokenTiming> tokens;
        std::vector<std::tuple<std::string, double, double, Range>> words;
    } cases[] = {
        {"empty", {}, {}},
        {"only fillers", {token("<blank>", 0, 1), token("<pad>", 1, 2), token("", 2, 3)}, {}},
        {"contiguous", {token("\u2581new", 0, 1), token("s", 1, 2)}, {{"news", 0, 2, TokenIndexRange{0, 2}}}},
        {"gap", {token("\u2581new", 0, 1), token("<blank>", 1, 2), token("s", 2, 3)}, {{"news", 0, 3, std::nullopt}}},
        {"lone mark", {token("\u2581", 0, 1), token("cat", 1, 2)}, {{"cat", 1, 2, TokenIndexRange{1, 2}}}},
        {"space start",
         {token(" hello", 0, 1), token("\u2581you", 1, 2)},
         {{"hello", 0, 1, TokenIndexRange{0, 1}}, {"you", 1, 2, TokenIndexRange{1, 2}}}},
        {"first without a mark", {token("hi", 0, 1)}, {{"hi", 0, 1, TokenIndexRange{0, 1}}}},
    };
    for (const auto& c : cases) {
        const auto words = VocabularyRescorer::buildWordTimings(c.tokens);
        ASSERT_EQ(words.size(), c.words.size()) << c.name;
        for (std::size_t i = 0; i < words.size(); ++i) {
            const auto& [text, start, end, range] = c.words[i];
            EXPECT_EQ(words[i].word, text) << c.name;
            EXPECT_EQ(words[i].startTime, start) << c.name;
            EXPECT_EQ(words[i].endTime, end) << c.name;
            EXPECT_EQ(words[i].tokenRange, range) << c.name;
        }
    }
    // "a" and "b" meet at token 1, token 3 belongs to no word, and "d" has no range.
    const std::vector<RescorerWordTiming> words{{"a", 0, 1, TokenIndexRange{0, 1}},
                                                {"b", 1, 2, TokenIndexRange{1, 3}},
                                                {"c", 2, 3, TokenIndexRange{4, 5}},
                                                {"d", 3, 4, std::nullopt}};
    // The ranges [0, 1) and [1, 3) join to [0, 3).
    EXPECT_EQ(VocabularyRescorer::tokenRange({0, 1}, words), (TokenIndexRange{0, 3}));
    EXPECT_EQ(VocabularyRescorer::tokenRange({1, 2}, words), std::nullopt);  // tokens 3 skipped
    EXPECT_EQ(VocabularyRescorer::tokenRange({0, 2}, words), std::nullopt);  // words not consecutive
    // A word without a range, an empty span and an index past the end all give no range instead of
    // failing.
    EXPECT_EQ(VocabularyRescorer::tokenRange({3}, words), std::nullopt);
    EXPECT_EQ(VocabularyRescorer::tokenRange({}, words), std::nullopt);
    EXPECT_EQ(VocabularyRescorer::tokenRange({9}, words), std::nullopt);
}

// Builds a replacement with just the fields that arbitration and finalisation are tested on. The
// original phrase is a dummy "x", so expected texts must come from the list of words.
PendingReplacement pending(int id, std::vector<int> span, float similarity, const std::string& replacement) {
    PendingReplacement p;
    p.candidateID = id;
    p.candidate.spanIndices = span;
    // Derived from the indices so that the two cannot disagree; arbitration prefers shorter spans.
    p.candidate.spanLength = static_cast<int>(span.size());
    p.candidate.originalPhrase = "x";
    p.result.replacement = replacement;
    p.result.shouldReplace = true;
    p.similarity = similarity;
    return p;
}

TEST(ReplacementArbitrationTest, OrdersByBucketThenShorterSpan) {
    // The bucket numbers fit the similarity times 20, rounded: 0.91 gives 18.2 and 0.89 gives
    // 17.8, both 18, while 0.95 gives 19. With equal bucket and span the higher raw similarity
    // decides, 0.89 over 0.88. Accepted entries come best first, not in text order, hence {1, 0}
    // for the disjoint pair. A word that is already occupied beats even the better candidate.
    const struct {
        const char* name;
        std::vector<PendingReplacement> pending;
        std::set<int> occupied;
        std::vector<int> acceptedIDs;
        std::set<int> superseded;
    } cases[] = {
        // 0.91 and 0.89 share bucket 18: the shorter span wins.
        {"same bucket", {pending(0, {1, 2}, 0.91f, "A"), pending(1, {2}, 0.89f, "B")}, {}, {1}, {0}},
        // 0.95 is bucket 19: the longer span wins.
        {"higher bucket", {pending(0, {1, 2}, 0.95f, "A"), pending(1, {2}, 0.89f, "B")}, {}, {0}, {1}},
        {"same bucket and span", {pending(0, {1}, 0.88f, "A"), pending(1, {1}, 0.89f, "B")}, {}, {1}, {0}},
        {"disjoint", {pending(0, {0}, 0.6f, "A"), pending(1, {1}, 0.9f, "B")}, {}, {1, 0}, {}},
        {"occupied", {pending(0, {0}, 0.6f, "A"), pending(1, {1}, 0.9f, "B")}, {1}, {0}, {1}},
    };
    for (const auto& c : cases) {
        const auto result = VocabularyRescorer::arbitratePendingReplacements(c.pending, c.occupied);
        std::vector<int> ids;
        for (const auto& p : result.accepted) ids.push_back(*p.candidateID);
        EXPECT_EQ(ids, c.acceptedIDs) << c.name;
        EXPECT_EQ(result.supersededCandidateIDs, c.superseded) << c.name;
    }
}

TEST(ReplacementFinalizationTest, KeepsPunctuationAndSpacing) {
    // Times are all the same and ranges absent, because placement in the transcript goes by the
    // words.
    const auto words = [](std::vector<std::string> texts) {
        std::vector<RescorerWordTiming> out;
        for (auto& t : texts) out.push_back({t, 0, 1, std::nullopt});
        return out;
    };
    // Punctuation at the outer edges of a span is kept: "(new york city)" gives its "(" from the
    // first word and its ")" from the last. Indices refer to the original words, so "Gamma" lands
    // on "c d" although "Alpha" has already changed the length of the text. In "unplaced" the
    // transcript is given up and the text is rebuilt from the words.
    const struct {
        const char* name;
        std::string transcript;
        std::vector<std::string> words;
        std::vector<PendingReplacement> pending;
        std::string expected;
    } cases[] = {
        {"trailing comma",
         "I said hash,  then",
         {"I", "said", "hash,", "then"},
         {pending(0, {2}, 0.9f, "Hashmap")},
         "I said Hashmap,  then"},
        {"three words to one",
         "(new york city) rocks",
         {"(new", "york", "city)", "rocks"},
         {pending(0, {0, 1, 2}, 0.9f, "NYC")},
         "(NYC) rocks"},
        {"two spans",
         "a b c d",
         {"a", "b", "c", "d"},
         {pending(0, {0}, 0.9f, "Alpha"), pending(1, {2, 3}, 0.9f, "Gamma")},
         "Alpha b Gamma"},
        {"nothing replaced", "keep  this.", {"keep", "this."}, {}, "keep  this."},
        // Words that do not match the transcript: joined by single spaces,
        // still with the span's punctuation.
        {"unplaced",
         "something else",
         {"(hash", "map,", "now"},
         {pending(0, {0, 1}, 0.9f, "Hashmap")},
         "(Hashmap, now"},
    };
    for (const auto& c : cases) {
        const auto output = VocabularyRescorer::finalizeReplacements(c.transcript, words(c.words), c.pending);
        EXPECT_EQ(output.text, c.expected) << c.name;
        // An empty list must report no modification, and each accepted replacement must be listed
        // in the output.
        EXPECT_EQ(output.wasModified, !c.pending.empty()) << c.name;
        EXPECT_EQ(output.replacements.size(), c.pending.size()) << c.name;
    }
}

}  // namespace
}  // namespace ossavin
