/*
 * Checks the JSON form of the delivery metrics in both directions. A partly filled sample is
 * encoded with sorted keys and ISO 8601 dates, compared with a literal string, and decoded back to
 * an equal value. The same encoded string is then damaged one fragment at a time to show what
 * decoding refuses, and given an extra key to show what it tolerates.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "app/delivery/dictation_delivery_metrics.h"
#include "base/json/json.h"

namespace vantoril::app {
namespace {

// The fractions are sums of powers of two, so they are exact in binary and survive the round trip
// under plain equality. Fields left unset show their defaults, 0 or false, in the expected JSON,
// while the unset optionals do not appear.
DictationDeliveryMetrics sample() {
    DictationDeliveryMetrics m;
    // 1,800,000,000 seconds after the Unix epoch is 2027-01-15T08:00:00Z, the date in the expected
    // JSON.
    m.createdAt = base::Date(std::chrono::seconds(1'800'000'000));
    m.modelID = core::SpeechModelID("local.parakeet-tdt-v3");
    m.audioDuration = 3.5;
    m.modelProcessingTime = 0.25;
    m.captureStopTime = 0.125;
    m.deterministicRemovedFillers = 2;
    m.smartCleanupOutcome = DictationCleanupOutcome::skippedMode;
    m.smartInsertedTokens = 1;
    m.releaseToDeliveryTime = 0.5;
    m.releaseToIdleTime = 0.75;
    m.hadUsableSignal = true;
    m.outcome = DictationDeliveryOutcome::noSpeech;
    return m;
}

// Sorted keys give the output one fixed order, which the literal comparison needs. The date
// strategy must match the one in isoDecoding, or the round trip fails on createdAt.
base::json::EncodeOptions isoSorted() {
    return {.sortedKeys = true, .dateEncoding = base::json::DateEncodingStrategy::iso8601};
}
base::json::DecodeOptions isoDecoding() { return {.dateDecoding = base::json::DateDecodingStrategy::iso8601}; }

TEST(DictationDeliveryMetrics, WritesEveryFieldAndOmitsAbsentOptionals) {
    DictationDeliveryMetrics m = sample();
    // The order shows in the last two keys: ignoring case, "transcriptionWallTime" precedes
    // "transcriptWasEmpty" because i sorts before w, whereas byte order would put the capital W
    // first.
    std::string json = base::json::encode(m, isoSorted());
    // Sorted as the system's JSON writer sorts keys: case-insensitively.
    EXPECT_EQ(json,
              "{\"audioDuration\":3.5,\"captureDeviceStopTime\":0,\"captureStopDispatchTime\":0,"
              "\"captureStopTime\":0.125,\"captureStreamDrainTime\":0,\"captureWriterFinishTime\":0,"
              "\"createdAt\":\"2027-01-15T08:00:00Z\",\"deterministicCleanupTime\":0,"
              "\"deterministicRemovedFillers\":2,\"hadUsableSignal\":true,\"historyPersistenceTime\":0,"
              "\"modelID\":\"local.parakeet-tdt-v3\",\"modelProcessingTime\":0.25,\"outcome\":\"noSpeech\","
              "\"releaseToDeliveryTime\":0.5,\"releaseToIdleTime\":0.75,\"smartCleanupOutcome\":\"skippedMode\","
              "\"smartCleanupTime\":0,\"smartDeletedTokens\":0,\"smartInsertedTokens\":1,"
              "\"transcriptionWallTime\":0,\"transcriptWasEmpty\":false}");
    EXPECT_EQ(base::json::decode<DictationDeliveryMetrics>(json, isoDecoding()), m);

    // With both optionals set, their keys must appear and survive decoding.
    m.insertionCallTime = 0.0625;
    m.smartRejectionReason = core::TranscriptCleanupRejectionReason::tooManyInsertions;
    json = base::json::encode(m, isoSorted());
    EXPECT_NE(json.find("\"insertionCallTime\":0.0625"), std::string::npos);
    EXPECT_NE(json.find("\"smartRejectionReason\":\"tooManyInsertions\""), std::string::npos);
    EXPECT_EQ(base::json::decode<DictationDeliveryMetrics>(json, isoDecoding()), m);
}

TEST(DictationDeliveryMetrics, RefusesMissingKeysWrongTypesAndUnknownCases) {
    std::string good = base::json::encode(sample(), isoSorted());
    struct Case {
        const char* name;
        std::string from;
        std::string to;
    };
    // Each edit leaves well-formed JSON, so the refusal comes from the metrics' own rules rather
    // than from the parser. That is why the first case removes the trailing comma together with
    // the key.
    const Case cases[] = {
        {"missing hadUsableSignal", "\"hadUsableSignal\":true,", ""},
        {"outcome with other capitals", "\"noSpeech\"", "\"nospeech\""},
        {"unknown clean-up outcome", "\"skippedMode\"", "\"skipped\""},
        {"count as text", "\"deterministicRemovedFillers\":2", "\"deterministicRemovedFillers\":\"2\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bad = good;
        std::size_t at = bad.find(c.from);
        // A fragment that no longer occurs in the encoded sample stops the test here; otherwise
        // replace would throw std::out_of_range for the npos position.
        ASSERT_NE(at, std::string::npos);
        bad.replace(at, c.from.size(), c.to);
        EXPECT_THROW(base::json::decode<DictationDeliveryMetrics>(bad, isoDecoding()), base::json::DecodingError);
    }
    // Dropping the first character removes the opening brace, which the new prefix supplies again
    // along with an unknown key.
    std::string extra = "{\"unknown\":1," + good.substr(1);
    EXPECT_EQ(base::json::decode<DictationDeliveryMetrics>(extra, isoDecoding()), sample());
}

}  // namespace
}  // namespace vantoril::app
