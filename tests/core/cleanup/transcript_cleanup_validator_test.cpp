/*
 * Checks of the gate that decides whether a cleaned-up transcript may replace its source. validate
 * takes both texts and returns a verdict, a reason when it rejects, and counts from aligning the
 * two token sequences. Deleted tokens are tolerated when they can be explained as filler,
 * repetition or false start; inserted tokens and the overall length have limits of their own.
 * Empty texts, prompt markers and altered critical tokens are rejected with all counts left at
 * zero. The last test fixes the JSON form of the result and its round trip.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/cleanup/transcript_cleanup_validator.h"

namespace vantoril::core {
namespace {

using Reason = TranscriptCleanupRejectionReason;
using Metrics = TranscriptCleanupEditMetrics;

// Joins count numbered tokens with single spaces: words(3) gives "w0 w1 w2", and zero gives an
// empty string. The numbers keep the tokens distinct, so none of them can pass for a repetition of
// another.
std::string words(int count, const std::string& prefix = "w") {
    std::string out;
    for (int i = 0; i < count; ++i) out += (i ? " " : "") + prefix + std::to_string(i);
    return out;
}

TEST(TranscriptCleanupValidator, VerdictsWithReasonsAndMetrics) {
    struct Row {
        const char* name;
        std::string source;
        std::string candidate;
        std::optional<Reason> reason;  // none: accepted
        // The counts add up in each row: source tokens are retained plus deleted, and deleted
        // tokens are the three classified kinds plus the unclassified ones. The false start shows
        // it with 7 = 4 + 3. Fields not named in a row stay zero.
        Metrics metrics;
    };
    const Row rows[] = {
        {"repetition",
         "we should we should ship it",
         "we should ship it",
         std::nullopt,
         {.sourceTokens = 6, .retainedTokens = 4, .deletedTokens = 2, .classifiedRepetitionDeletions = 2}},
        {"delimited discourse phrase",
         "I mean, the build is green.",
         "The build is green.",
         std::nullopt,
         {.sourceTokens = 6, .retainedTokens = 4, .deletedTokens = 2, .classifiedFillerDeletions = 2}},
        {"undelimited phrase",
         "I like the new build",
         "I the new build",
         Reason::unclassifiedDeletion,
         {.sourceTokens = 5, .retainedTokens = 4, .deletedTokens = 1, .unclassifiedDeletions = 1}},
        {"false start",
         "Send it to Tom, actually to Anna.",
         "Send it to Anna.",
         std::nullopt,
         {.sourceTokens = 7, .retainedTokens = 4, .deletedTokens = 3, .classifiedFalseStartDeletions = 3}},
        {"short but only false starts",
         "Tuesday, actually Wednesday.",
         "Wednesday.",
         std::nullopt,
         {.sourceTokens = 3, .retainedTokens = 1, .deletedTokens = 2, .classifiedFalseStartDeletions = 2}},
        {"short after six false-start deletions",
         "two three four five six actually Wednesday.",
         "Wednesday.",
         std::nullopt,
         {.sourceTokens = 7, .retainedTokens = 1, .deletedTokens = 6, .classifiedFalseStartDeletions = 6}},
        {"short after seven false-start deletions",
         "one two three four five six actually Wednesday.",
         "Wednesday.",
         Reason::length,
         {.sourceTokens = 8, .retainedTokens = 1, .deletedTokens = 7, .classifiedFalseStartDeletions = 7}},
        {"short with a plain deletion",
         "We ship the build on Friday.",
         "Friday.",
         Reason::length,
         {.sourceTokens = 6, .retainedTokens = 1, .deletedTokens = 5, .unclassifiedDeletions = 5}},
        {"discourse phrase at the end",
         "We can go, you know.",
         "We can go.",
         std::nullopt,
         {.sourceTokens = 5, .retainedTokens = 3, .deletedTokens = 2, .classifiedFillerDeletions = 2}},
        {"repetition across a comma is none",
         "I, I think so",
         "I think so",
         Reason::unclassifiedDeletion,
         {.sourceTokens = 4, .retainedTokens = 3, .deletedTokens = 1, .unclassifiedDeletions = 1}},
        // On a tie the walk back deletes the later source token: "so", not the
        // delimited "well".
        {"ties delete from the end of the source",
         "Well, so.",
         "So well.",
         Reason::unclassifiedDeletion,
         {.sourceTokens = 2, .retainedTokens = 1, .insertedTokens = 1, .deletedTokens = 1, .unclassifiedDeletions = 1}},
        {"case and punctuation only",
         "hello world how are you",
         "Hello, world! How are you?",
         std::nullopt,
         {.sourceTokens = 5, .retainedTokens = 5}},
        {"time rewritten", "Meet at 10:30 on 3/4", "Meet at 10.30 on 3/4", Reason::criticalTokens, {}},
        {"web address changed",
         "see https://a.example/x now",
         "see https://a.example/y now",
         Reason::criticalTokens,
         {}},
        {"e-mail re-cased",
         "write to Ann@Example.com today",
         "write to ann@example.com today",
         Reason::criticalTokens,
         {}},
        {"hyphenated word joined", "send the e-mail", "send the email", Reason::criticalTokens, {}},
        {"code span dropped", "run `make test` now", "run make test now", Reason::criticalTokens, {}},
        {"path changed", "open /usr/local/bin", "open /usr/local", Reason::criticalTokens, {}},
        {"prompt marker in any case", "hi", "hi vantoril dictated text" + std::string(50, '!'), Reason::promptLeak, {}},
        {"empty source", " \n", "hello", Reason::emptyCandidate, {}},
        {"empty candidate", "hello", "\t", Reason::emptyCandidate, {}},
    };
    for (const Row& row : rows) {
        // Names the row in a failure of any of the three comparisons below.
        SCOPED_TRACE(row.name);
        const TranscriptCleanupValidation v = TranscriptCleanupValidator::validate(row.source, row.candidate);
        // A row without a reason must be accepted and one with a reason rejected, so the two
        // fields can't disagree.
        EXPECT_EQ(v.accepted, !row.reason.has_value());
        EXPECT_EQ(v.rejectionReason, row.reason);
        EXPECT_EQ(v.metrics, row.metrics);
    }
}

// One insertion is allowed for 10 source tokens and still for 49, two for 100: the allowance grows
// with the source but leaves room for one token in a short text.
TEST(TranscriptCleanupValidator, InsertionAllowance) {
    struct Row {
        int sourceTokens;
        int inserted;
        bool accepted;
    };
    for (const Row row : {Row{10, 1, true}, Row{10, 2, false}, Row{49, 1, true}, Row{49, 2, false}, Row{100, 2, true},
                          Row{100, 3, false}}) {
        const std::string source = words(row.sourceTokens);
        // The prefix "n" keeps the added tokens from matching any source token, so each counts as
        // inserted. They are also short enough to stay within the length limit: for ten tokens, "
        // n0 n1" adds 6 characters where 16 are allowed. A rejection can therefore come only from
        // the insertion count.
        const std::string candidate = source + " " + words(row.inserted, "n");
        const auto v = TranscriptCleanupValidator::validate(source, candidate);
        EXPECT_EQ(v.accepted, row.accepted) << row.sourceTokens << " + " << row.inserted;
        if (!row.accepted) EXPECT_EQ(v.rejectionReason, Reason::tooManyInsertions);
        // The count is reported for accepted candidates too.
        EXPECT_EQ(v.metrics.insertedTokens, row.inserted);
    }
}

TEST(TranscriptCleanupValidator, LengthBounds) {
    // Upper bound: the larger of 1.25 S and S + 16 characters.
    EXPECT_TRUE(TranscriptCleanupValidator::validate("ab", "ab " + std::string(15, 'x')).accepted);
    // For two characters the limit is the larger of 2.5 and 18. "ab " with 15 letters has exactly
    // 18 and passes; the sixteenth makes 19. The added run is a single token, so the insertion
    // allowance is not what decides.
    EXPECT_EQ(TranscriptCleanupValidator::validate("ab", "ab " + std::string(16, 'x')).rejectionReason, Reason::length);
    // words(18) has 44 characters in its tokens and 17 spaces, 61 in all; a space and 38 letters
    // fill it up to 100. At this size the factor 1.25 gives the larger limit, 125 against 116, and
    // the next two checks land on 125 and 126.
    const std::string hundred = words(18) + " " + std::string(38, 'x');  // 100 characters
    ASSERT_EQ(hundred.size(), 100u);
    EXPECT_TRUE(TranscriptCleanupValidator::validate(hundred, hundred + " " + std::string(24, 'y')).accepted);
    EXPECT_EQ(TranscriptCleanupValidator::validate(hundred, hundred + " " + std::string(25, 'y')).rejectionReason,
              Reason::length);
    // Characters, not bytes: "é" written as "e" + U+0301 counts once.
    std::string accented;
    for (int i = 0; i < 17; ++i) accented += "e\u0301";
    // Each accented letter takes three bytes, so cutting at 15 * 3 splits none of them. The
    // candidate then has 18 characters, just at the limit, but 48 bytes, which would be rejected
    // if bytes were counted.
    EXPECT_TRUE(TranscriptCleanupValidator::validate("ab", "ab " + accented.substr(0, 15 * 3)).accepted);
    // Lower bound: half the source, at least one character.
    EXPECT_EQ(TranscriptCleanupValidator::validate("aaaa bbbb cccc", "aaaa").rejectionReason, Reason::length);
}

// Source and candidate are identical, so nothing but their size can cause the rejection. The two
// sizes place the limit somewhere between 1500 and 3000 such words.
TEST(TranscriptCleanupValidator, OversizedTextsAreRejectedNotAligned) {
    const std::string huge = words(3000);
    const auto v = TranscriptCleanupValidator::validate(huge, huge);
    EXPECT_FALSE(v.accepted);
    EXPECT_EQ(v.rejectionReason, Reason::length);
    EXPECT_TRUE(TranscriptCleanupValidator::validate(words(1500), words(1500)).accepted);
}

TEST(TranscriptCleanupValidator, JsonForm) {
    const auto accepted = TranscriptCleanupValidator::validate("we should we should go", "we should go");
    const std::string json = base::json::encode(accepted);
    EXPECT_EQ(json.find("rejectionReason"), std::string::npos);
    // The exact string also fixes the order of the keys and that counters are written when they
    // are zero. Only the missing reason is left out.
    EXPECT_EQ(json, R"({"accepted":true,"metrics":{"sourceTokens":5,"retainedTokens":3,"insertedTokens":0,)"
                    R"("deletedTokens":2,"classifiedFillerDeletions":0,"classifiedRepetitionDeletions":2,)"
                    R"("classifiedFalseStartDeletions":0,"unclassifiedDeletions":0}})");
    EXPECT_EQ(base::json::decode<TranscriptCleanupValidation>(json), accepted);

    const auto rejected = TranscriptCleanupValidator::validate("I like it", "I it");
    const std::string rejectedJson = base::json::encode(rejected);
    EXPECT_NE(rejectedJson.find(R"("rejectionReason":"unclassifiedDeletion")"), std::string::npos);
    EXPECT_EQ(base::json::decode<TranscriptCleanupValidation>(rejectedJson), rejected);
    // Only the reason may be absent when decoding. A result without metrics, or metrics without
    // all their counters, is an error and is not filled up with zeros.
    EXPECT_THROW(base::json::decode<TranscriptCleanupValidation>(R"({"accepted":true})"), base::json::DecodingError);
    EXPECT_THROW(base::json::decode<TranscriptCleanupEditMetrics>(R"({"sourceTokens":1})"), base::json::DecodingError);
}

}  // namespace
}  // namespace vantoril::core
