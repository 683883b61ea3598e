#include "cloud/openai/transcription_response.h"

#include <gtest/gtest.h>

#include "base/json/coding_error.h"

namespace vantoril::cloud {
namespace {

using core::SpeechLanguage;
using Usage = OpenAITranscriptionResponse::Usage;

TEST(TranscriptionResponseTest, DecodesStrictlyAndIgnoresUnknownKeys) {
    const auto full = OpenAITranscriptionResponse::decode(R"({
        "text": "hi", "extra": [1, 2],
        "languages": [{"code": "en_US"}],
        "segments": [{"text": "a", "start": 1.5, "speaker": "A"}, {"text": "b", "end": null}],
        "usage": {"type": "tokens", "input_tokens": 3, "input_token_details": {"audio_tokens": 2}}})");
    EXPECT_EQ(full.text, "hi");
    ASSERT_TRUE(full.segments);
    EXPECT_EQ((*full.segments)[0], (OpenAITranscriptionResponse::Segment{"a", 1.5, std::nullopt, "A"}));
    EXPECT_FALSE((*full.segments)[1].end);
    ASSERT_TRUE(full.usage);
    EXPECT_EQ(full.usage->inputTokenDetails->audioTokens, 2);
    // Encoding leaves absent fields out and reads back to the same record.
    const auto encoded = full.toJSON();
    EXPECT_FALSE(encoded.find("segments")->asArray()[0].find("end"));
    EXPECT_EQ(OpenAITranscriptionResponse::fromJSON(encoded), full);

    for (const char* bad : {R"({"segments": []})", R"({"text": 5})", R"({"text": "x", "segments": [{"start": 1}]})",
                            R"({"text": "x", "usage": {"input_tokens": "3"}})", "not json"}) {
        EXPECT_THROW(OpenAITranscriptionResponse::decode(bad), base::json::DecodingError) << bad;
    }
}

TEST(UsageAccumulatorTest, SumsReportedFiguresAndMarksMixedTypes) {
    OpenAIProviderUsageAccumulator none;
    none.add(std::nullopt);
    EXPECT_FALSE(none.result());

    OpenAIProviderUsageAccumulator empty;
    empty.add(Usage{});
    ASSERT_TRUE(empty.result());
    EXPECT_EQ(*empty.result(), core::TranscriptionProviderUsage{});

    OpenAIProviderUsageAccumulator sum;
    sum.add(Usage{"tokens", std::nullopt, 10, Usage::InputTokenDetails{4, 6}, 5, 15});
    sum.add(std::nullopt);
    sum.add(Usage{std::nullopt, 2.5, 1, std::nullopt, std::nullopt, std::nullopt});
    auto result = sum.result();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->type, "tokens");
    EXPECT_EQ(result->reportedAudioSeconds, 2.5);
    EXPECT_EQ(result->inputTokens, 11);
    EXPECT_EQ(result->textInputTokens, 4);
    EXPECT_EQ(result->audioInputTokens, 6);
    EXPECT_EQ(result->outputTokens, 5);

    sum.add(Usage{"duration"});
    EXPECT_EQ(sum.result()->type, "mixed");
}

TEST(SpeechLanguageMappingTest, MapsServiceCodes) {
    const struct {
        const char* code;
        std::optional<SpeechLanguage> expected;
    } cases[] = {
        {"en_US", SpeechLanguage::english},
        {"EN", SpeechLanguage::english},
        {"zh", SpeechLanguage::chineseSimplified},
        {"cmn", SpeechLanguage::chineseSimplified},
        {"yue", SpeechLanguage::chineseTraditional},
        {"zh_HK", SpeechLanguage::chineseTraditional},
        {"zh-TW", SpeechLanguage::chineseTraditional},
        {"pt-BR", SpeechLanguage::portuguese},
        {"zh-sg", std::nullopt},
        {"english", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(speechLanguage(c.code), c.expected) << c.code;
}

}  // namespace
}  // namespace vantoril::cloud
