// Vocabulary boosting of the streaming recogniser end to end: the companion
// CTC model of the boosting tests reads its logits from the first samples of
// every 1280-sample frame, so the test writes into the speech what the
// companion "hears"; the Unified model set hears the speech itself.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "../custom_vocabulary/ctc_fixture.h"
#include "../shared/test_support.h"
#include "support/common/poll.h"
#include "ossavin/unified/streaming_unified_asr_manager.h"
#include "unified_fixture.h"

namespace ossavin {
namespace {

const char* const letters = R"({
  "model": {"type": "BPE",
            "vocab": {"<unk>": 0, "▁": 1, "w": 2, "a": 3, "r": 4, "d": 5, "o": 6},
            "merges": []},
  "added_tokens": []
})";
constexpr int kClasses = 8;  // seven pieces and the blank
constexpr int kBlank = 7;

class StreamingUnifiedBoostingTest : public ::testing::Test {
protected:
    void SetUp() override {
        speech_ = testing::spokenWords({"hello", "there", "general", "speech", "tests", "are", "fun", "today", "again",
                                        "and", "more", "words", "please"});
        if (speech_.empty()) GTEST_SKIP() << "espeak-ng or sox is missing";
        unified_ = dir_.path() / "parakeet-unified-en-0.6b";
        testing::writeUnifiedModelSet(unified_, {{geometry_}, false});
        companion_ = dir_.path() / "parakeet-ctc-110m-coreml";
        testing::writeCompanionModels(companion_, {.classes = kClasses});
        std::map<int, std::string> table;
        for (int id = 0; id < kBlank; ++id) table[id] = "t" + std::to_string(id);
        testing::writeTokenTable(companion_, table);
        testing::writeText(companion_ / "tokenizer.json", letters);
        ctcModels_ = CtcModels::loadDirect(companion_, CtcModelVariant::ctc110m);
    }

    // Blank in every companion frame, and the pieces of "▁ward" one every
    // other frame from `firstFrame` on (frames of the first 240000 samples).
    std::vector<float> scripted(int firstFrame) const {
        std::vector<float> audio = speech_;
        std::vector<float> blank(kClasses, 0.0f);
        blank[kBlank] = 8.0f;
        for (int f = 0; f < testing::companionFrames; ++f) testing::scriptFrame(audio, 0, f, blank);
        int frame = firstFrame;
        for (int id : {1, 2, 3, 4, 5}) {
            std::vector<float> logits(kClasses, 0.0f);
            logits[static_cast<std::size_t>(id)] = 8.0f;
            testing::scriptFrame(audio, 0, frame, logits);
            frame += 2;
        }
        return audio;
    }

    static CustomVocabularyContext vocabulary(const std::string& term) {
        CustomVocabularyContext context;
        context.terms.emplace_back(term, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
        return context;
    }

    testing::TempDir dir_;
    UnifiedConfig geometry_ = UnifiedConfig::standard(70, 13, 13);
    std::vector<float> speech_;
    std::filesystem::path unified_;
    std::filesystem::path companion_;
    CtcModels ctcModels_;
};

std::size_t countOf(const std::string& text, const std::string& word) {
    std::size_t n = 0;
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
    return n;
}

struct Streamed {
    std::vector<std::string> told;
    std::vector<std::size_t> toldAtSample;
    std::string finished;
};

Streamed stream(StreamingUnifiedAsrManager& manager, const std::vector<float>& audio, std::size_t from = 0) {
    Streamed out;
    std::size_t received = from;
    manager.setPartialTranscriptCallback([&](const std::string& text) {
        out.told.push_back(text);
        out.toldAtSample.push_back(received);
    });
    for (std::size_t i = from; i < audio.size(); i += 4000) {
        const auto n = std::min<std::size_t>(4000, audio.size() - i);
        received = i + n;
        manager.appendSamples(std::span<const float>(audio).subspan(i, n));
        manager.processBufferedAudio();
    }
    out.finished = manager.finish();
    return out;
}

TEST_F(StreamingUnifiedBoostingTest, SegmentsAreRescoredAfterFifteenSecondsAndAtFinish) {
    StreamingUnifiedAsrManager manager(std::nullopt, geometry_);
    manager.loadModels(unified_);
    manager.configureVocabularyBoosting(vocabulary("ward"), ctcModels_);
    const auto audio = scripted(38);
    ASSERT_GT(audio.size(), 240000u);

    for (int run = 0; run < 2; ++run) {  // reset keeps the session
        SCOPED_TRACE(run);
        const auto result = stream(manager, audio);
        std::size_t firstRescored = result.told.size();
        for (std::size_t i = 0; i < result.told.size(); ++i) {
            if (countOf(result.told[i], "ward") == 0) continue;
            firstRescored = i;
            break;
        }
        ASSERT_LT(firstRescored, result.told.size());
        // Nothing is rescored before 15 s of audio has gathered.
        EXPECT_GE(result.toldAtSample[firstRescored], 240000u);
        for (std::size_t i = 0; i < firstRescored; ++i) EXPECT_EQ(countOf(result.told[i], "ward"), 0u) << i;
        // The segment is cut before the last word start, which stays pending
        // (here only its word start has been decoded).
        const std::string& first = result.told[firstRescored];
        EXPECT_EQ(first.substr(first.size() - 2), " w") << first;
        // At finish everything pending is one segment and is rescored.
        EXPECT_EQ(countOf(result.finished, "ward"), 13u) << result.finished;
        EXPECT_EQ(countOf(result.finished, "word"), 0u);
        EXPECT_EQ(result.told.back(), result.finished);
        EXPECT_EQ(result.finished.front(), 'w');  // separated, not glued to the committed text
        manager.reset();
        EXPECT_EQ(manager.getPartialTranscript(), "");
    }
}

TEST_F(StreamingUnifiedBoostingTest, SwitchingOnMidStream) {
    // 34 s of speech, boosting switched on 5.12 s in.
    constexpr std::size_t switchAt = 64 * 1280;
    auto audio = speech_;
    audio.insert(audio.end(), speech_.begin(), speech_.end());
    StreamingUnifiedAsrManager manager(std::nullopt, geometry_);
    manager.loadModels(unified_);
    for (std::size_t i = 0; i < switchAt; i += 4096) {
        manager.appendSamples(std::span<const float>(audio).subspan(i, 4096));
        manager.processBufferedAudio();
    }
    const std::string before = manager.getPartialTranscript();
    ASSERT_GE(countOf(before, "word"), 2u);
    manager.configureVocabularyBoosting(vocabulary("ward"), ctcModels_);
    EXPECT_EQ(manager.getPartialTranscript(), before);  // moved into the committed text as it was
    const auto result = stream(manager, audio, switchAt);
    // The text before the switch is never rescored. The first segment after
    // it holds a token from a window that began before the switch, which
    // starts before the boosting audio: that segment is committed as
    // decoded. The last segment is rescored at finish.
    EXPECT_EQ(countOf(result.finished, "word") + countOf(result.finished, "ward"), 26u) << result.finished;
    EXPECT_EQ(result.finished.rfind(before, 0), 0u) << before << " / " << result.finished;
    EXPECT_GT(countOf(result.finished, "word"), countOf(before, "word")) << result.finished;
    EXPECT_EQ(result.finished.substr(result.finished.size() - 4), "ward") << result.finished;
}

TEST_F(StreamingUnifiedBoostingTest, UnchangedSegmentsAreCommittedWithoutACallback) {
    StreamingUnifiedAsrManager manager(std::nullopt, geometry_);
    manager.loadModels(unified_);
    manager.configureVocabularyBoosting(vocabulary("Zanzibar"), ctcModels_);
    const auto result = stream(manager, speech_);
    EXPECT_EQ(countOf(result.finished, "word"), 13u);
    EXPECT_EQ(countOf(result.finished, "Zanzibar"), 0u);
    // Every callback came from a window that emitted, so each one differs
    // from the one before; a segment commit that changed nothing adds none.
    for (std::size_t i = 1; i < result.told.size(); ++i) EXPECT_NE(result.told[i], result.told[i - 1]) << i;
    EXPECT_EQ(result.told.back(), result.finished);
}

TEST_F(StreamingUnifiedBoostingTest, AFinishCutShortByAResetLeavesTheNextStreamWhole) {
    // The finish of a short stream is held in its first window's callback
    // while the stream is reset and a batch pass appends a whole file. The
    // old finish must neither rescore nor drop anything of the new stream.
    StreamingUnifiedAsrManager manager(std::nullopt, geometry_);
    manager.loadModels(unified_);
    manager.configureVocabularyBoosting(vocabulary("ward"), ctcModels_);
    const auto audio = scripted(38);
    manager.appendSamples(audio);
    const std::string expected = manager.finish();
    ASSERT_EQ(countOf(expected, "ward"), 13u) << expected;

    manager.reset();
    std::atomic<bool> held{false};
    std::atomic<bool> resumed{false};
    manager.setPartialTranscriptCallback([&](const std::string&) {
        if (held.exchange(true)) return;
        while (!resumed) std::this_thread::yield();
    });
    manager.appendSamples(std::span<const float>(speech_).first(4 * 16000));
    std::string oldText = "(none)";
    std::string error;
    std::thread oldFinish([&] {
        try {
            oldText = manager.finish();
        } catch (const std::exception& e) {
            error = e.what();
        }
    });
    const bool reached = test_support::pollUntil([&] { return held.load(); }, test_support::kMachineBound);
    manager.reset();
    manager.appendSamples(audio);
    resumed = true;
    oldFinish.join();
    ASSERT_TRUE(reached) << "the first window never emitted";
    EXPECT_EQ(error, "");
    EXPECT_EQ(oldText, "");
    EXPECT_EQ(manager.finish(), expected);
}

}  // namespace
}  // namespace ossavin
