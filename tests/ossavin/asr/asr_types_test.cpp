// Recognition records: configuration limits, word timings, JSON form, errors.

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "ossavin/asr/parakeet/asr_error.h"
#include "ossavin/asr/parakeet/asr_types.h"
#include "ossavin/asr/parakeet/tdt_decoder_state.h"
#include "ossavin/asr/parakeet/tdt_decoder_v2.h"

namespace ossavin {
namespace {

// The token id and the confidence are fixed, because the expected words carry only a text, a start
// and an end.
TokenTiming tt(std::string token, double start, double end) { return TokenTiming{std::move(token), 0, start, end, 1}; }

// A piece with a leading marker or space opens a new word, and other pieces extend the current
// one. "Hel", "lo" and "," thus give "Hello," from 0.0 to 0.24, and the marked "world" starts
// afresh at 0.40. A blank inside a word is passed over: "ab", blank, "cd" becomes "abcd" ending at
// 3. A marker standing alone adds no time, so "abc" starts at 1 and not at 0.
TEST(BuildWordTimings, GroupsPiecesIntoWords) {
    struct Case {
        const char* name;
        std::vector<TokenTiming> tokens;
        std::vector<WordTiming> words;
    };
    const Case cases[] = {
        {"empty", {}, {}},
        {"only skipped", {tt("<blank>", 0, 1), tt("<pad>", 1, 2), tt("", 2, 3)}, {}},
        {"punctuation attaches",
         {tt("\u2581Hel", 0.0, 0.08), tt("lo", 0.08, 0.16), tt(",", 0.16, 0.24), tt("\u2581world", 0.40, 0.56)},
         {{"Hello,", 0.0, 0.24}, {"world", 0.40, 0.56}}},
        {"unmarked first piece and space marker", {tt("lo", 0, 1), tt(" to", 1, 2)}, {{"lo", 0, 1}, {"to", 1, 2}}},
        {"lone marker loses its start", {tt("\u2581", 0, 1), tt("abc", 1, 2)}, {{"abc", 1, 2}}},
        {"blank inside a word", {tt("\u2581ab", 0, 1), tt("<blank>", 1, 2), tt("cd", 2, 3)}, {{"abcd", 0, 3}}},
        {"word of spaces dropped", {tt("\u2581  ", 0, 1), tt("\u2581x", 1, 2)}, {{"x", 1, 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(buildWordTimings(c.tokens), c.words);
    }
}

TEST(ASRConfigTest, LimitsAndDerivedValues) {
    const TdtConfig& d = TdtConfig::defaultConfig();
    EXPECT_EQ(d, (TdtConfig{true, 10, {0, 1, 2, 3, 4}, 8192, 20, 150, 5}));
    // Only the three settings with limits or derived values vary; the other arguments stay fixed
    // for every call.
    auto make = [&](std::int64_t chunks, double gap, std::optional<bool> mel) {
        return ASRConfig::make(16000, d, 1024, chunks, true, 480000, mel, false, true, gap);
    };
    // The number of parallel chunks is raised to at least 1, so 0 gives 1 while 7 passes
    // unchanged.
    EXPECT_EQ(make(0, 1.5, {}).parallelChunkConcurrency, 1);
    EXPECT_EQ(make(1, 1.5, {}).parallelChunkConcurrency, 1);
    EXPECT_EQ(make(7, 1.5, {}).parallelChunkConcurrency, 7);
    // The smallest gap worth repairing has a floor of half a second: 0.2 becomes 0.5, while 2.0 is
    // kept.
    EXPECT_EQ(make(4, 0.2, {}).seamGapRepairMinGapSeconds, 0.5);
    EXPECT_EQ(make(4, 2.0, {}).seamGapRepairMinGapSeconds, 2.0);
    // An override that is not set reads as on here, and an explicit false turns it off.
    EXPECT_TRUE(make(4, 1.5, {}).melChunkContext());
    EXPECT_FALSE(make(4, 1.5, false).melChunkContext());
    EXPECT_EQ(ASRConfig::defaultConfig().streamingThreshold, 480000);

    ASRConfig c;
    TdtDecoderV2 v2(c);
    // The version 2 decoder works with blank 1024, although the default TDT settings checked above
    // use 8192.
    EXPECT_EQ(v2.config.tdtConfig.blankId, 1024);
    EXPECT_EQ(v2.config.tdtConfig.maxTokensPerChunk, 150);
    EXPECT_EQ(v2.config.encoderHiddenSize, 1024);
}

TEST(ASRResultTest, JsonKeysRtfxAndRescoring) {
    ASRResult r{"hi", 0.5f, 10, 2, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    // The real-time factor is audio length over processing time, here 10 / 2 = 5.
    EXPECT_FLOAT_EQ(r.rtfx(), 5.0f);
    std::string json = base::json::encode(r);
    // Optionals without a value are left out of the JSON instead of being written as null. Reading
    // accepts both forms, but a missing required key such as the duration is an error.
    EXPECT_EQ(json, R"({"text":"hi","confidence":0.5,"duration":10,"processingTime":2})");
    ASRResult back = base::json::decode<ASRResult>(json);
    EXPECT_EQ(back, r);
    EXPECT_THROW(base::json::decode<ASRResult>(R"({"text":"hi","confidence":0.5,"processingTime":2})"),
                 base::json::DecodingError);
    ASRResult nulls = base::json::decode<ASRResult>(
        R"({"text":"a","confidence":1,"duration":1,"processingTime":1,"tokenTimings":null})");
    EXPECT_FALSE(nulls.tokenTimings.has_value());

    r.tokenTimings = std::vector<TokenTiming>{{"\u2581hi", 5, 0.0, 0.08, 0.9f}};
    EXPECT_EQ(base::json::decode<ASRResult>(base::json::encode(r)), r);
    // Rescoring replaces the text and keeps the token timings, so the timings still describe the
    // tokens as they were decoded.
    auto rescored = r.withRescoring("Hi", std::vector<std::string>{"Hi"}, std::nullopt);
    EXPECT_EQ(rescored.text, "Hi");
    EXPECT_EQ(rescored.tokenTimings, r.tokenTimings);
    EXPECT_FALSE(rescored.ctcAppliedTerms.has_value());
}

TEST(ASRErrorTest, Descriptions) {
    // The cause travels as an exception pointer, and its own text is appended to the message of
    // the error that wraps it.
    auto cause = std::make_exception_ptr(std::runtime_error("No such file"));
    EXPECT_STREQ(ASRError::fileAccessFailed("/tmp/a.wav", cause).what(),
                 "Failed to access audio file at /tmp/a.wav: No such file");
    EXPECT_STREQ(ASRError::unsupportedPlatform("x").what(), "x");
    EXPECT_STREQ(ASRError::processingFailed("boom").what(), "ASR processing failed: boom");
    EXPECT_STREQ(ASRError::notInitialized().what(), "AsrManager not initialized. Call initialize() first.");
    EXPECT_STREQ(ASRError::invalidAudioData().what(),
                 "Invalid audio data provided. Must be at least 300ms of 16kHz audio.");
    EXPECT_STREQ(ASRError::streamingConversionFailed(cause).what(), "Streaming audio conversion failed: No such file");
}

TEST(TdtDecoderStateTest, FreshCopyUpdateAndDurationBins) {
    auto state = TdtDecoderState::make(2);
    EXPECT_EQ(state.hiddenState.shape(), (mlrt::Shape{2, 1, 640}));
    // The two arrays must not share memory, or a write to the hidden state would change the cell
    // state too.
    EXPECT_FALSE(state.hiddenState.sharesStorageWith(state.cellState));
    EXPECT_FALSE(state.lastToken || state.predictorOutput || state.timeJump);

    state.hiddenState.setValue(std::int64_t{5}, 3.0);
    state.lastToken = 7;
    state.timeJump = 2;
    // The cached predictor output is filled in so that the copy has something to leave behind:
    // copy() carries over the token and the time jump but not this cache.
    state.predictorOutput = mlrt::MultiArray({1, 640, 1}, mlrt::MultiArrayDataType::Float32);
    TdtDecoderState copy = state.copy();
    EXPECT_EQ(copy.hiddenState.value(5), 3.0);
    EXPECT_EQ(copy.lastToken, 7);
    EXPECT_EQ(copy.timeJump, 2);
    EXPECT_FALSE(copy.predictorOutput.has_value());
    // A write to the copy must not reach the original, which still reads 3.0 at the same flat
    // index.
    copy.hiddenState.setValue(std::int64_t{5}, 9.0);
    EXPECT_EQ(state.hiddenState.value(5), 3.0);

    mlrt::DictionaryFeatureProvider out;
    mlrt::MultiArray h({2, 1, 640}, mlrt::MultiArrayDataType::Float32);
    out.set("h_out", h);
    mlrt::MultiArray cellBefore = state.cellState;
    // The provider holds only "h_out". The state takes over that array without copying its values,
    // and with no cell output present it keeps the cell array it had.
    state.update(out);
    EXPECT_TRUE(state.hiddenState.sharesStorageWith(h));
    EXPECT_TRUE(state.cellState.sharesStorageWith(cellBefore));

    EXPECT_EQ(TdtDurationMapping::mapDurationBin(4, {0, 1, 2, 3, 4}), 4);
    // Five bins allow the indices 0 to 4, so 5 is the first one past the end and -1 the first one
    // below.
    for (int bad : {5, -1}) {
        try {
            TdtDurationMapping::mapDurationBin(bad, {0, 1, 2, 3, 4});
            FAIL();
        } catch (const ASRError& e) {
            EXPECT_EQ(e.message(), "Duration bin index out of range: " + std::to_string(bad));
        }
    }
}

TEST(TdtDecoderStateTest, AllocationFailureIsAnErrorNotAnAbort) {
    for (int layers : {0, -3}) {
        try {
            (void)TdtDecoderState::make(layers);
            FAIL();
        } catch (const ASRError& e) {
            EXPECT_EQ(e.kind(), ASRError::Kind::processingFailed);
            // Only the beginning of the message is fixed; the text after the colon is left open.
            EXPECT_EQ(e.message().rfind("Failed to allocate decoder state: ", 0), 0u);
        }
    }
}

}  // namespace
}  // namespace ossavin
