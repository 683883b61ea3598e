/*
 * Checks the messages that OpenAI speech errors show, and that key-like text is cut out of them.
 * The first test calls redactKeys directly; the second builds errors through their factories and
 * compares what(), so redaction is seen again inside finished messages. Both run a table of rows
 * in a loop.
 */
#include "cloud/openai/speech_error.h"

#include <gtest/gtest.h>

namespace vantoril::cloud {
namespace {

// A match is lowercase "sk-" plus at least six letters, digits, dots, stars, underscores or
// hyphens: "sk-abcde" has five and stays, "sk-abcdef!" is cut up to the "!". No word boundary is
// needed before it.
TEST(RedactKeysTest, ReplacesKeyLikeRuns) {
    const struct {
        const char* input;
        const char* expected;
    } cases[] = {
        {"bad key sk-abc123XYZ given", "bad key [redacted] given"},
        {"sk-proj-a.b*c_d-e9 end", "[redacted] end"},
        {"short sk-abcde stays", "short sk-abcde stays"},
        {"exactly six sk-abcdef!", "exactly six [redacted]!"},
        {"two sk-111111 and sk-222222", "two [redacted] and [redacted]"},
        {"upper SK-abcdefgh is not a key", "upper SK-abcdefgh is not a key"},
        {"glued xsk-abcdefgh", "glued x[redacted]"},
        {"no key here", "no key here"},
    };
    for (const auto& c : cases) EXPECT_EQ(redactKeys(c.input), c.expected) << c.input;
}

// An HTTP body gives its error.message or, failing that, "Unknown response"; an absent status
// prints as 0. Limits come in seconds and print as whole minutes rounded down, so 750 gives 12.
TEST(OpenAISpeechErrorTest, TextsOfEveryCase) {
    const struct {
        OpenAISpeechError error;
        const char* text;
    } cases[] = {
        {OpenAISpeechError::http(401, R"({"error":{"message":"Incorrect API key provided: sk-live1234567","code":1}})"),
         "OpenAI transcription failed (HTTP 401): Incorrect API key provided: [redacted]"},
        {OpenAISpeechError::http(502, "<html>Bad gateway</html>"),
         "OpenAI transcription failed (HTTP 502): Unknown response"},
        {OpenAISpeechError::http(400, R"({"error":{"code":"x"}})"),
         "OpenAI transcription failed (HTTP 400): Unknown response"},
        {OpenAISpeechError::http(std::nullopt, R"({"error":{"message":"m"}})"),
         "OpenAI transcription failed (HTTP 0): m"},
        {OpenAISpeechError::server("invalid key sk-secret99 for session"),
         "OpenAI realtime transcription failed: invalid key [redacted] for session"},
        {OpenAISpeechError::transport("file transcription", "Authorization: Bearer sk-abcdefghij rejected"),
         "OpenAI file transcription transport failed: Authorization: Bearer [redacted] rejected"},
        {OpenAISpeechError::timedOut(60), "OpenAI realtime transcription did not finalize within 60 seconds"},
        {OpenAISpeechError::durationLimit(7200), "OpenAI transcription is limited to 120 minutes per session"},
        {OpenAISpeechError::diarizationDurationLimit(750),
         "OpenAI speaker diarization is limited to 12 minutes per recording"},
        {OpenAISpeechError::disconnected(), "OpenAI realtime transcription disconnected before completion"},
    };
    // STREQ compares the characters; EXPECT_EQ on two C strings would compare their addresses.
    for (const auto& c : cases) EXPECT_STREQ(c.error.what(), c.text);
}

}  // namespace
}  // namespace vantoril::cloud
