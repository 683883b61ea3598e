/*
 * Checks how a HistoryEntry is written to and read from JSON, and how entries compare, hash and
 * take a meeting review. The JSON tests start from minimalEntry's text or a fixture entry, pass it
 * through the decoder or encoder, and mostly compare whole entries, so a field lost on the way
 * shows as inequality. minimalEntry and the fixtures' entry 1 describe the same values and have to
 * change together.
 */
#include "app/history/history_entry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include "base/json/json.h"
#include "history_fixtures.h"

namespace {

using namespace vantoril::app;
using vantoril::core::SpeechLanguage;

// Dates travel as ISO 8601 text in both directions. Sorted keys make the written text
// deterministic, which the tests need when they compare it or search it for neighbouring keys.
const base::json::DecodeOptions kRead{.dateDecoding = base::json::DateDecodingStrategy::iso8601};
const base::json::EncodeOptions kWrite{.sortedKeys = true, .dateEncoding = base::json::DateEncodingStrategy::iso8601};

// The required keys of entry 1, as JSON text, optionally without one key.
std::string minimalEntry(std::string_view without = "") {
    const std::map<std::string, std::string> fields = {
        {"audioDuration", "2"},
        {"createdAt", R"("2023-11-14T22:13:21Z")"},
        {"id", R"("00000000-0000-4000-8000-000000000001")"},
        {"languages", R"(["en"])"},
        {"mode", R"("dictation")"},
        {"modelID", R"("local.parakeet-tdt-v3")"},
        {"processingTime", "0.5"},
        {"rawText", R"("hello world")"},
        {"text", R"("hello world")"},
    };
    std::string text = "{";
    for (const auto& [key, value] : fields) {
        if (key == without) continue;
        // A length above 1 means a field already follows the brace, so the comma is right
        // whichever key is left out. Without audioDuration, the first in map order, the text
        // starts with createdAt and no stray comma.
        if (text.size() > 1) text += ",";
        text += "\"" + key + "\":" + value;
    }
    return text + "}";
}

TEST(HistoryEntryJSON, AbsentListsReadEmptyAndAreAlwaysWrittenWhileAbsentOptionalsAreNot) {
    HistoryEntry read = base::json::decode<HistoryEntry>(minimalEntry(), kRead);
    EXPECT_EQ(read, history_test::entry(1));
    EXPECT_EQ(base::json::encode(read, kWrite),
              R"({"audioDuration":2,"createdAt":"2023-11-14T22:13:21Z","detectedLanguages":[],)"
              R"("id":"00000000-0000-4000-8000-000000000001","languages":["en"],"mode":"dictation",)"
              R"("modelID":"local.parakeet-tdt-v3","processingTime":0.5,"rawText":"hello world","segments":[],)"
              R"("text":"hello world","words":[]})");
}

TEST(HistoryEntryJSON, NullReadsAsAbsentAndUnknownKeysAreIgnored) {
    std::string text = minimalEntry();
    // Position 1 is just behind the opening brace, and the inserted text ends in a comma because
    // the required keys follow it. The unknown key holds an object, so ignoring it means skipping
    // a nested value too.
    text.insert(1, R"("detectedLanguages":null,"segments":null,"words":null,"applicationName":null,)"
                   R"("recordingPath":null,"modelConfidence":null,"meetingQualityReport":null,"future":{"x":1},)");
    EXPECT_EQ(base::json::decode<HistoryEntry>(text, kRead), history_test::entry(1));
}

TEST(HistoryEntryJSON, EveryRequiredKeyIsRequired) {
    for (const char* key :
         {"id", "createdAt", "text", "rawText", "modelID", "mode", "languages", "audioDuration", "processingTime"}) {
        SCOPED_TRACE(key);
        EXPECT_THROW(base::json::decode<HistoryEntry>(minimalEntry(key), kRead), base::json::DecodingError);
    }
}

TEST(HistoryEntryJSON, OptionalsRoundTripAndSlashesAreEscapedButReadEitherWay) {
    HistoryEntry full = history_test::entry(2);
    full.originalRawText = "first";
    full.applicationName = "Editor";
    full.bundleIdentifier = "org.example.editor";
    full.recordingPath = "/home/u/Recordings/A.wav";
    full.modelConfidence = 0.75;
    full.detectedLanguages = {SpeechLanguage::german};
    // Filled by position. The counts all differ, so swapped fields would show in the text searched
    // for below: 4 is unitCount, 3 reviewedUnitCount, 2 languageRepairCount, 1
    // deletionRecoveryCount and 5 keptSpanCount.
    full.meetingQualityReport =
        MeetingQualityReport{MeetingQualityReviewState::improved, MeetingQualitySkipReason::none, 4, 3, 2, 1, 5, 1.5};
    std::string text = base::json::encode(full, kWrite);
    EXPECT_NE(text.find(R"("recordingPath":"\/home\/u\/Recordings\/A.wav")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("meetingQualityReport":{"deletionRecoveryCount":1,"keptSpanCount":5,)"
                        R"("languageRepairCount":2,"processingTime":1.5,"reviewedUnitCount":3,"skipReason":"none",)"
                        R"("state":"improved","unitCount":4})"),
              std::string::npos)
        << text;
    EXPECT_EQ(base::json::decode<HistoryEntry>(text, kRead), full);
    std::string plain = text;
    // Erasing one character at the match drops the backslash and keeps the slash. Each pass
    // removes one escape, so the loop ends once find returns npos.
    for (std::size_t at; (at = plain.find("\\/")) != std::string::npos;) plain.erase(at, 1);
    EXPECT_EQ(base::json::decode<HistoryEntry>(plain, kRead), full);
}

TEST(HistoryEntryJSON, ValuesThatAreNotFiniteAreWrittenAsZeroOrLeftOut) {
    HistoryEntry broken = history_test::entry(3);
    // JSON has no notation for infinity or NaN. The two durations are required keys, so they need
    // some number and come back as 0; the optional confidence can be missing and comes back empty.
    broken.audioDuration = std::numeric_limits<double>::infinity();
    broken.processingTime = std::nan("");
    broken.modelConfidence = std::nan("");
    HistoryEntry read = base::json::decode<HistoryEntry>(base::json::encode(broken, kWrite), kRead);
    EXPECT_EQ(read.audioDuration, 0);
    EXPECT_EQ(read.processingTime, 0);
    EXPECT_FALSE(read.modelConfidence);
}

TEST(HistoryEntry, EqualEntriesHashAlikeAndEveryKindOfFieldCounts) {
    const std::hash<HistoryEntry> hash;
    HistoryEntry base = history_test::entry(5);
    base.segments = {{base::UUID(), "a", 0.0, 1.0, "Ana", {}}};
    EXPECT_EQ(hash(base), hash(HistoryEntry(base)));
    std::vector<HistoryEntry> changed(6, base);
    changed[0].createdAt += std::chrono::seconds(1);
    changed[1].originalRawText = "";
    changed[2].detectedLanguages = {SpeechLanguage::english};
    changed[3].segments[0].speaker = "Bo";
    changed[4].meetingQualityReport = MeetingQualityReport{};
    changed[5].modelConfidence = 0.5;
    for (const HistoryEntry& other : changed) {
        EXPECT_NE(other, base);
        // std::hash allows unequal values to share a hash, so this holds for these fixed inputs,
        // not for entries in general. It shows that each changed field takes part in the hash.
        EXPECT_NE(hash(other), hash(base));
    }
}

TEST(HistoryEntry, ApplyingAMeetingReviewKeepsIdentityAndTakesTheResult) {
    HistoryEntry original = history_test::entry(4);
    original.mode = vantoril::core::TranscriptionMode::meeting;
    original.applicationName = "Call";
    original.recordingPath = "/r/4.wav";
    original.modelConfidence = 0.5;
    vantoril::core::TranscriptionResult result;
    result.text = "reviewed";
    result.rawText = "reviewed raw";
    result.modelID = "local.other";
    result.detectedLanguages = {SpeechLanguage::french};
    result.metrics.audioDuration = 9;
    result.metrics.processingTime = 3;
    MeetingQualityReport report{MeetingQualityReviewState::improved};
    HistoryEntry reviewed = original.applyingMeetingReview(result, report, "hello world");

    // Copying the original states what a review leaves alone, such as id, creation time, mode,
    // languages and recording path; the assignments below are what it replaces.
    HistoryEntry expected = original;
    expected.text = "reviewed";
    expected.rawText = "reviewed raw";
    expected.modelID = "local.other";
    expected.detectedLanguages = {SpeechLanguage::french};
    expected.audioDuration = 9;
    expected.processingTime = 3;
    expected.modelConfidence.reset();  // the result had none
    expected.originalRawText = "hello world";
    expected.meetingQualityReport = report;
    EXPECT_EQ(reviewed, expected);
}

}  // namespace
