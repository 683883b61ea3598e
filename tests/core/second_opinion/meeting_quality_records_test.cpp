/*
 * Checks that the meeting review's records survive being written to JSON and read back, that their
 * keys and enum strings keep a fixed spelling and order, and that malformed text raises a typed
 * error. The builders at the top supply nested sample values, and the round-trip helper sends them
 * through encoder and decoder. Those comparisons rest on the records' own equality, which a later
 * test probes together with hashing.
 */
#include "core/second_opinion/meeting_quality_records.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

#include "base/json/json.h"

namespace vantoril::core {
namespace {

using base::json::DecodingError;

const SpeechModelID kPrimary{"local.parakeet-tdt-v3-es-batch"};
const SpeechModelID kSecondary{"local.nemotron-multilingual-full-1120"};

// The decode range stays the same for any index, so index 1 spans 60 to 120 while its decode end
// is 62.5. The records carry such values as plain data, and 62.5 shows a fraction in the JSON next
// to whole numbers.
MeetingQualityUnit unitAt(std::int64_t index) {
    return {.index = index,
            .startTime = 60.0 * index,
            .endTime = 60.0 * index + 60,
            .decodeStartTime = 0,
            .decodeEndTime = 62.5};
}

// Holds both shapes of a decision: a kept span with no replacement words and a repaired one with
// two. One word has a confidence and the other has none, so a round trip covers the optional field
// in both states. A new object is built on each call, which the hashing test relies on.
MeetingQualityUnitReview repairedReview() {
    const TranscriptWord hola{
        .text = "hola", .startTime = 3.5, .endTime = 3.9, .confidence = 0.75, .sourceModelID = kSecondary};
    const TranscriptWord amigo{
        .text = "amigo", .startTime = 4.0, .endTime = 4.5, .confidence = std::nullopt, .sourceModelID = kSecondary};
    return {
        .unit = unitAt(0),
        .decisions =
            {
                {.startTime = 1,
                 .endTime = 3,
                 .action = MeetingQualityAction::keptPrimary,
                 .originalWordCount = 4,
                 .replacementWords = {}},
                {.startTime = 3.5,
                 .endTime = 4.5,
                 .action = MeetingQualityAction::languageRepair,
                 .originalWordCount = 3,
                 .replacementWords = {hola, amigo}},
            },
        .unstable = false,
        .processingTime = 1.5,
    };
}

template <class T>
T roundTrip(const T& value) {
    // The type has to be named for `decode`, since it can't be deduced from the text. A decoding
    // failure throws and so fails the calling test.
    return base::json::decode<T>(base::json::encode(value));
}

TEST(MeetingQualityRecords, EveryRecordReadsBackEqual) {
    const auto review = repairedReview();
    EXPECT_EQ(roundTrip(review), review);
    const MeetingQualityUnitReview empty{.unit = unitAt(3), .decisions = {}, .unstable = true, .processingTime = 0};
    EXPECT_EQ(roundTrip(empty), empty);
    // The empty list must be written out as `[]`, because the reader refuses a unit review that
    // lacks its decisions.
    EXPECT_NE(base::json::encode(empty).find("\"decisions\":[]"), std::string::npos);

    const MeetingQualityCandidate candidate{.modelID = kSecondary,
                                            .words = review.decisions[1].replacementWords,
                                            .detectedLanguages = {SpeechLanguage::spanish}};
    EXPECT_EQ(roundTrip(candidate), candidate);
    const MeetingQualityPreparation preparation{.units = {unitAt(0), unitAt(1)}, .secondaryModelID = kSecondary};
    EXPECT_EQ(roundTrip(preparation), preparation);

    // The repair, recovery and kept counts differ (2, 3 and 141), so a reader that took one of
    // them from another's key would break the equality.
    const MeetingQualityReport report{.state = MeetingQualityReviewState::improved,
                                      .skipReason = MeetingQualitySkipReason::none,
                                      .unitCount = 12,
                                      .reviewedUnitCount = 12,
                                      .languageRepairCount = 2,
                                      .deletionRecoveryCount = 3,
                                      .keptSpanCount = 141,
                                      .processingTime = 212.4};
    EXPECT_EQ(roundTrip(report), report);
}

TEST(MeetingQualityRecords, JsonKeysAreTheFieldNamesInOrder) {
    const auto review = repairedReview();
    // Comparing the whole text pins key order as well as spelling. Whole-valued doubles appear
    // without a decimal part, so 1.0 is written as 1.
    EXPECT_EQ(base::json::encode(review.decisions[0]),
              R"({"startTime":1,"endTime":3,"action":"keptPrimary","originalWordCount":4,"replacementWords":[]})");
    EXPECT_EQ(base::json::encode(unitAt(1)),
              R"({"index":1,"startTime":60,"endTime":120,"decodeStartTime":0,"decodeEndTime":62.5})");
    // Fields left unset here are still written, with zero as their default, so a reader finds all
    // the keys it requires.
    const MeetingQualityReport report{.state = MeetingQualityReviewState::keptPrimary,
                                      .skipReason = MeetingQualitySkipReason::unstable};
    EXPECT_EQ(base::json::encode(report),
              R"({"state":"keptPrimary","skipReason":"unstable","unitCount":0,"reviewedUnitCount":0,)"
              R"("languageRepairCount":0,"deletionRecoveryCount":0,"keptSpanCount":0,"processingTime":0})");
}

// The string "none" has to read back as the enumerator of that name, not as a missing value or an
// error.
TEST(MeetingQualityRecords, NoneIsACaseNotAnAbsence) {
    const auto report = base::json::decode<MeetingQualityReport>(
        R"({"state":"keptPrimary","skipReason":"none","unitCount":1,"reviewedUnitCount":1,)"
        R"("languageRepairCount":0,"deletionRecoveryCount":0,"keptSpanCount":2,"processingTime":0.5})");
    EXPECT_EQ(report.skipReason, MeetingQualitySkipReason::none);
}

TEST(MeetingQualityRecords, ReadingFailsWithTheDecodersTypedError) {
    const std::string valid =
        R"({"state":"improved","skipReason":"none","unitCount":1,"reviewedUnitCount":1,)"
        R"("languageRepairCount":1,"deletionRecoveryCount":0,"keptSpanCount":2,"processingTime":0.5})";
    // Proves the unedited text is readable first, so that a failure in the rows below comes from
    // the row's single edit.
    ASSERT_NO_THROW(base::json::decode<MeetingQualityReport>(valid));
    struct Row {
        const char* label;
        std::string from;
        std::string to;
        DecodingError::Kind kind;
    };
    // The opening quote in the `"unitCount"` patterns keeps them from matching inside
    // `"reviewedUnitCount"`. The missing-key row also removes the trailing comma, which leaves
    // well-formed JSON; otherwise the row would exercise a syntax error rather than an absent key.
    const Row rows[] = {
        {"state differs in letter case", R"("improved")", R"("Improved")", DecodingError::Kind::dataCorrupted},
        {"unknown skip reason", R"("none")", R"("absent")", DecodingError::Kind::dataCorrupted},
        {"missing key", R"("unitCount":1,)", "", DecodingError::Kind::keyNotFound},
        {"count of the wrong type", R"("unitCount":1)", R"("unitCount":"1")", DecodingError::Kind::typeMismatch},
        {"null is no value", R"("processingTime":0.5)", R"("processingTime":null)", DecodingError::Kind::valueNotFound},
    };
    for (const auto& row : rows) {
        std::string text = valid;
        // If a pattern is not found, `find` returns `npos` and `replace` throws
        // `std::out_of_range`. It stands outside the `try`, so a stale pattern fails the test
        // instead of passing unnoticed.
        text.replace(text.find(row.from), row.from.size(), row.to);
        try {
            base::json::decode<MeetingQualityReport>(text);
            // Reached when the decoder accepted the bad text. It records a failure without leaving
            // the loop, so the remaining rows still run.
            ADD_FAILURE() << row.label << " was read";
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.kind(), row.kind) << row.label << ": " << error.what();
        }
    }

    // A unit review without its decisions is refused, not read as empty.
    EXPECT_THROW(base::json::decode<MeetingQualityUnitReview>(
                     R"({"unit":{"index":0,"startTime":0,"endTime":60,"decodeStartTime":0,"decodeEndTime":62},)"
                     R"("unstable":false,"processingTime":1})"),
                 DecodingError);
    EXPECT_THROW(base::json::decode<MeetingQualitySpanDecision>(
                     R"({"startTime":1,"endTime":3,"action":"rewrite","originalWordCount":4,"replacementWords":[]})"),
                 DecodingError);
}

// One variant differs in a top-level number and the other in a string nested inside a decision's
// replacement words, so both equality and the set must look below the top level.
TEST(MeetingQualityRecords, EqualityAndHashingCoverEveryField) {
    const auto review = repairedReview();
    auto slower = review;
    slower.processingTime += 0.25;
    EXPECT_NE(slower, review);
    auto otherWord = review;
    otherWord.decisions[1].replacementWords[0].text = "hola!";
    EXPECT_NE(otherWord, review);

    // Four values go in and the repeated `review` collapses, leaving three. The lookup below uses
    // a separately built object, which is found only if equal records also hash equally.
    std::unordered_set<MeetingQualityUnitReview> reviews{review, slower, otherWord, review};
    EXPECT_EQ(reviews.size(), 3u);
    EXPECT_TRUE(reviews.contains(repairedReview()));
}

// Matching is case-sensitive. An unknown string gives an empty optional here, whereas the JSON
// reader reports it as corrupted data.
TEST(MeetingQualityRecords, RawStringsEqualCaseNames) {
    EXPECT_EQ(toString(MeetingQualityAction::deletionRecovery), "deletionRecovery");
    EXPECT_EQ(fromString<MeetingQualityAction>("languageRepair"), MeetingQualityAction::languageRepair);
    EXPECT_EQ(fromString<MeetingQualityAction>("LanguageRepair"), std::nullopt);
}

}  // namespace
}  // namespace vantoril::core
