// The offline recogniser: window plan, merging of overlapping windows over a
// recording longer than one window, token timings and its streaming form.

#include "ossavin/unified/unified_asr_manager.h"

#include <gtest/gtest.h>

#include "../shared/test_support.h"
#include "ossavin/asr/parakeet/asr_error.h"
#include "ossavin/download/model_names.h"
#include "unified_fixture.h"

namespace ossavin {
namespace {

namespace U = ModelNames::ParakeetUnified;
// The U+2581 mark at the front of a piece comes back as a space in a timing's token, so this piece
// is expected as " w" there.
const std::string kWordStart = "\u2581w";

TEST(UnifiedBatchLayoutTest, WindowPlan) {
    const UnifiedBatchLayout layout{UnifiedConfig::standard(70, 13, 13)};
    // A window is a whole number of 1280-sample frames: 239360 = 187 × 1280. The stride is the
    // window less the overlap, 239360 − 32000 = 207360, which is again whole frames (162).
    EXPECT_EQ(layout.windowSamples(), 239360);
    EXPECT_EQ(layout.overlapSamples(), 32000);
    EXPECT_EQ(layout.strideSamples(), 207360);
    struct Case {
        std::int64_t total;
        std::vector<std::int64_t> starts;
    };
    // Another window starts only while the last one stops short of the end. One sample past 239360
    // needs a second start at 207360; that window reaches 446720, so it covers 400000 samples but
    // not 500000, which need a third at 414720.
    const std::vector<Case> cases = {
        {0, {}},
        {1, {0}},
        {207360, {0}},
        {230000, {0}},  // 207360 + 32000 does not reach past the end
        {239360, {0}},
        {239361, {0, 207360}},
        {400000, {0, 207360}},
        {500000, {0, 207360, 414720}},
    };
    for (const auto& c : cases) EXPECT_EQ(layout.chunkStarts(c.total), c.starts) << c.total;
}

TEST(UnifiedTokenTimingsTest, OneFrameEachUnlessTheNextStartsEarlier) {
    const Vocabulary vocabulary{{7, kWordStart}, {8, "ord"}, {10, "\u2581x"}};
    const double p = 0.08;
    // A token starts at its frame times the frame length, 10 × 0.08 = 0.8. It ends at the earliest
    // of one frame later, the next token's start and the clip's end, here 1.65, but not before its
    // own start.
    auto timings = UnifiedAsrManager::tokenTimings(
        {{7, 10, 0.9f, 0}, {9, 11, 0.5f, 0}, {8, 12, 0.8f, 0}, {10, 12, 0.7f, 0}, {7, 20, 0.6f, 0}}, p, vocabulary,
        1.65);
    ASSERT_EQ(timings.size(), 4u);  // id 9 has no piece
    EXPECT_EQ(timings[0].token, " w");
    EXPECT_DOUBLE_EQ(timings[0].startTime, 0.8);
    EXPECT_DOUBLE_EQ(timings[0].endTime, 0.88);
    // Two tokens on one frame: the first becomes zero-length.
    EXPECT_DOUBLE_EQ(timings[1].startTime, 0.96);
    EXPECT_DOUBLE_EQ(timings[1].endTime, 0.96);
    EXPECT_DOUBLE_EQ(timings[2].endTime, 0.96 + p);
    // The last one ends at the clip, not past it.
    EXPECT_DOUBLE_EQ(timings[3].startTime, 1.6);
    EXPECT_DOUBLE_EQ(timings[3].endTime, 1.65);
    EXPECT_FLOAT_EQ(timings[3].confidence, 0.6f);
    // A clip shorter than the last start never ends a token before it starts.
    auto clipped = UnifiedAsrManager::tokenTimings({{7, 20, 1, 0}}, p, vocabulary, 1.0);
    EXPECT_DOUBLE_EQ(clipped[0].endTime, 1.6);
}

class UnifiedOfflineTest : public ::testing::Test {
protected:
    // The model set and the speech are built once for the suite and only read by its tests; a test
    // that needs a damaged set writes its own folder.
    static void SetUpTestSuite() {
        dir_ = new testing::TempDir();
        folder_ = dir_->path() / "parakeet-unified-en-0.6b";
        // No streaming geometry is listed, so only the offline encoders are written.
        testing::writeUnifiedModelSet(folder_, {{}, true});
        // About 33 s: three windows.
        std::vector<std::string> spoken;
        for (int i = 0; i < 24; ++i) spoken.push_back(i % 3 == 0 ? "seven" : i % 3 == 1 ? "yellow" : "boats");
        speech_ = new std::vector<float>(testing::spokenWords(spoken, 0.7));
    }
    static void TearDownTestSuite() {
        delete speech_;
        delete dir_;
    }
    void SetUp() override {
        if (speech_->empty()) GTEST_SKIP() << "espeak-ng or sox is missing";
    }
    static inline testing::TempDir* dir_ = nullptr;
    static inline std::filesystem::path folder_;
    static inline std::vector<float>* speech_ = nullptr;
};

TEST_F(UnifiedOfflineTest, WindowsMergeIntoOneTranscript) {
    UnifiedAsrManager manager(std::nullopt, UnifiedConfig::standard(70, 13, 13));
    EXPECT_EQ(manager.displayName(), "Parakeet Unified 0.6B (offline 15s batch)");
    EXPECT_THROW(manager.transcribe(*speech_), ASRError);
    manager.loadModels(folder_);
    // Fewer than three windows would leave the merge of the overlaps largely untried, so the test
    // stops here if the speech length does not give them.
    ASSERT_EQ(manager.layout().chunkStarts(static_cast<std::int64_t>(speech_->size())).size(), 3u);

    const auto result = manager.transcribeWithTimings(*speech_);
    std::string expected;
    // The fixture models turn each spoken word into "word" whatever was said; a word heard twice
    // in an overlap and not merged would add a 25th.
    for (int i = 0; i < 24; ++i) expected += i ? " word" : "word";
    EXPECT_EQ(result.text, expected);
    // Two tokens per word, "▁w" and "ord": 24 × 2 = 48, in strict alternation.
    ASSERT_EQ(result.tokenTimings.size(), 48u);
    for (std::size_t i = 1; i < result.tokenTimings.size(); ++i) {
        EXPECT_LE(result.tokenTimings[i - 1].endTime, result.tokenTimings[i].startTime + 1e-9);
        EXPECT_EQ(result.tokenTimings[i].token, i % 2 ? "ord" : " w");
    }
    EXPECT_EQ(manager.transcribe(std::vector<float>{}), "");
}

TEST_F(UnifiedOfflineTest, StreamingContractTranscribesTheBufferAtFinish) {
    UnifiedAsrManager manager(std::nullopt, UnifiedConfig::standard(70, 13, 13));
    EXPECT_THROW(manager.finish(), ASRError);
    manager.loadModels(folder_);
    std::vector<std::string> told;
    manager.setPartialTranscriptCallback([&](const std::string& text) { told.push_back(text); });
    EXPECT_EQ(manager.finish(), "");  // empty buffer: "" is still stored and told
    EXPECT_EQ(told, std::vector<std::string>{""});

    const std::vector<float> part(speech_->begin(), speech_->begin() + 8 * 16000);
    manager.appendSamples(part);
    manager.processBufferedAudio();
    EXPECT_EQ(manager.getPartialTranscript(), "");  // nothing before finish
    const std::string text = manager.finish();
    EXPECT_EQ(text, manager.transcribe(part));
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(manager.getPartialTranscript(), text);
    EXPECT_EQ(told.back(), text);
    EXPECT_EQ(manager.finish(), "");  // the buffer was consumed

    manager.appendSamples(part);
    manager.reset();
    EXPECT_EQ(manager.getPartialTranscript(), "");
    EXPECT_EQ(manager.finish(), "");

    manager.cleanup();
    // After cleanup transcribe throws until loadModels runs again, and the same object then gives
    // the same text as before.
    EXPECT_THROW(manager.transcribe(part), ASRError);
    manager.loadModels(folder_);
    EXPECT_EQ(manager.transcribe(part), text);
}

TEST_F(UnifiedOfflineTest, AFailedLoadKeepsThePreviousModelSetWhole) {
    auto broken = dir_->path() / "broken";
    testing::writeUnifiedModelSet(broken, {{}, true, 1e9f});  // an encoder that hears nothing
    // The encoder on disk is complete and only the vocabulary is missing. Had the load swapped in
    // the deaf encoder before failing, the last transcript would be empty instead of matching the
    // first.
    std::filesystem::remove(broken / U::vocab);
    UnifiedAsrManager manager(std::nullopt, UnifiedConfig::standard(70, 13, 13));
    manager.loadModels(folder_);
    const std::vector<float> part(speech_->begin(), speech_->begin() + 8 * 16000);
    const std::string text = manager.transcribe(part);
    EXPECT_ANY_THROW(manager.loadModels(broken));
    EXPECT_EQ(manager.transcribe(part), text);
}

}  // namespace
}  // namespace ossavin
