// Blank-span rescue of the multilingual recogniser: its settings, the span
// tracking over 80 ms windows, the lexical check and the splice position,
// then a planted blank span on a tiny variant folder written as real ML
// programs, decoded again and spliced in by time.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/log/capture_log_sink.h"
#include "base/log/log_sink.h"
#include "ossavin/asr/streaming/nemotron/nemotron_blank_rescue.h"
#include "ossavin/asr/streaming/nemotron/streaming_nemotron_multilingual_asr_manager.h"
#include "streaming_fixture.h"
#include "support/common/hold.h"
#include "support/mlrt/model_folder.h"

namespace ossavin {
namespace {

using Tracker = NemotronBlankSpanTracker;

TEST(NemotronRescueSettings, TheSwitchAndTheThresholdFallBackToTheirDefaults) {
    const std::pair<std::optional<std::string>, bool> switches[] = {
        {std::nullopt, true}, {"0", true}, {"false", true}, {"FALSE", true}, {"no", true},  {"No", true},
        {"1", false},         {"", false}, {"true", false}, {"yes", false},  {"off", false}};
    for (const auto& [value, on] : switches)
        EXPECT_EQ(NemotronRescueSettings::enabledFrom(value), on) << value.value_or("(unset)");

    const float fallback = NemotronRescueSettings::kDefaultRmsThreshold;
    const std::pair<std::optional<std::string>, float> thresholds[] = {
        {std::nullopt, fallback}, {"5", 5.0f},        {"0.01", 0.01f},    {"+0.5", 0.5f},  {"word", fallback},
        {"", fallback},           {" 0.1", fallback}, {"0.1x", fallback}, {"0", fallback}, {"-1", fallback},
        {"nan", fallback},        {"inf", fallback},  {"1e40", fallback},
    };
    for (const auto& [value, threshold] : thresholds)
        EXPECT_EQ(NemotronRescueSettings::thresholdFrom(value), threshold) << value.value_or("(unset)");
}

TEST(NemotronRescueText, LexicalContentIsALetterMarkOrNumber) {
    const std::pair<const char*, bool> cases[] = {
        {"", false}, {"\u2581", false}, {"...", false},   {"<es>", true}, {"\u2581,", false}, {"$%", false},
        {"a", true}, {"7", true},       {"\u0301", true}, {"東", true},   {" \t", false},
    };
    for (const auto& [text, lexical] : cases) EXPECT_EQ(containsLexicalContent(text), lexical) << text;
}

std::vector<float> windows(std::initializer_list<bool> loud) {
    std::vector<float> samples;
    for (bool l : loud) samples.insert(samples.end(), Tracker::kWindow, l ? 0.1f : 0.0f);
    return samples;
}

TEST(NemotronBlankSpanTracking, SpansOpenOnLoudWindowsAndCloseAfterTwoQuietOnes) {
    Tracker tracker;
    // Four quiet windows, three loud, one quiet, one loud, two quiet.
    auto closed = tracker.feed(windows({0, 0, 0, 0, 1, 1, 1, 0, 1, 0, 0}), 10);
    ASSERT_EQ(closed.size(), 1u);
    const NemotronBlankSpan& span = closed[0];
    EXPECT_EQ(span.startFrame, 14);
    EXPECT_EQ(span.lastSpeechFrame, 18);
    EXPECT_EQ(span.speechWindows, 4);
    EXPECT_EQ(span.preRollFrames, 3);  // only the last three quiet windows
    // Pre-roll, then every window from the opening one to the second quiet.
    EXPECT_EQ(span.audio.size(), (3u + 7u) * Tracker::kWindow);
    EXPECT_FALSE(tracker.spanOpen());
    EXPECT_EQ(tracker.preRollSize(), 0u);

    // A span across chunks; a tail shorter than a window is ignored.
    auto chunk = windows({1});
    chunk.resize(chunk.size() + 1000, 0.5f);
    EXPECT_TRUE(tracker.feed(chunk, 30).empty());
    EXPECT_TRUE(tracker.feed(std::vector<float>(1279, 0.5f), 31).empty());
    EXPECT_TRUE(tracker.spanOpen());
    auto later = tracker.feed(windows({0, 0}), 31);
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0].startFrame, 30);
    EXPECT_EQ(later[0].speechWindows, 1);
    EXPECT_EQ(later[0].preRollFrames, 0);  // the tail was cleared by the close before

    // A span still open is closed on demand.
    tracker.feed(windows({1, 1}), 40);
    const auto open = tracker.close();
    ASSERT_TRUE(open);
    EXPECT_EQ(open->speechWindows, 2);
    EXPECT_FALSE(tracker.close());
}

TEST(NemotronBlankSpanTracking, ASpanPastFifteenSecondsDropsItsAudio) {
    Tracker tracker;
    tracker.feed(windows({0, 0, 0}), 0);
    // Three windows of pre-roll plus 185 loud ones is 188 windows: 240640
    // samples, past the cap at the last of them.
    std::vector<float> loud(185 * Tracker::kWindow, 0.1f);
    tracker.feed(std::span(loud).first(184 * Tracker::kWindow), 3);
    auto almost = tracker.close();
    ASSERT_TRUE(almost);
    EXPECT_FALSE(almost->overflowed);
    EXPECT_EQ(almost->audio.size(), 187u * Tracker::kWindow);

    tracker.feed(windows({0, 0, 0}), 0);
    tracker.feed(loud, 3);
    tracker.feed(windows({1}), 188);
    auto over = tracker.feed(windows({0, 0}), 189);
    ASSERT_EQ(over.size(), 1u);
    EXPECT_TRUE(over[0].overflowed);
    EXPECT_TRUE(over[0].audio.empty());
    EXPECT_EQ(over[0].speechWindows, 186);
}

TokenTiming timing(const std::string& piece, std::int64_t id, double start) {
    return TokenTiming{piece, id, start, start + 0.08, 1.0f};
}

TEST(NemotronBlankSpanTracking, ASpanIsCoveredOnlyByALexicalTokenInsideItsRange) {
    // Span frames 10 to 20: the range is [0.72 s, 2.0 s], both ends included.
    struct Case {
        const char* name;
        std::vector<TokenTiming> timings;
        bool covered;
    } cases[] = {
        {"nothing", {}, false},
        {"a word inside", {timing("\u2581w", 1, 1.2)}, true},
        {"a word at the range's end", {timing("\u2581w", 1, 25 * 0.08)}, true},
        {"a word at its start", {timing("\u2581w", 1, 9 * 0.08)}, true},
        {"a word just before", {timing("\u2581w", 1, 8 * 0.08)}, false},
        {"a word just after", {timing("\u2581w", 1, 26 * 0.08)}, false},
        {"only punctuation and marks", {timing("\u2581", 1, 1.2), timing(",", 2, 1.3)}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(spanHasLexicalToken(c.timings, 10, 20), c.covered) << c.name;
}

TEST(NemotronBlankSpanTracking, RescuedTokensGoWhereTheirTimeBelongs) {
    // ids: <tag 3>, a (1.0 s), <tag 4>, b (3.0 s)
    const std::vector<std::int64_t> ids{3, 10, 4, 11};
    const std::vector<TokenTiming> timings{timing("a", 10, 1.0), timing("b", 11, 3.0)};
    struct Case {
        const char* name;
        double t0;
        std::size_t idIndex;
        std::size_t timingIndex;
    } cases[] = {
        // The tag right before "b" stays in front of the inserted ids.
        {"between", 2.0, 3, 1},
        {"before everything", 0.5, 1, 0},
        {"at the same time as a", 1.0, 3, 1},
        {"after everything", 4.0, 4, 2},
    };
    for (const auto& c : cases) {
        const auto at = rescueSplicePosition(ids, timings, {3, 4}, c.t0);
        EXPECT_EQ(at.idIndex, c.idIndex) << c.name;
        EXPECT_EQ(at.timingIndex, c.timingIndex) << c.name;
    }
}

class NemotronBlankRescueOnModels : public ::testing::Test {
protected:
    std::unique_ptr<StreamingNemotronMultilingualAsrManager> make(NemotronRescueSettings rescue,
                                                                  std::int64_t deafAfter = 3) {
        testing::MultilingualFixtureOptions options;
        options.deafAfterTokens = deafAfter;
        return make(rescue, options, "deaf" + std::to_string(deafAfter));
    }
    std::unique_ptr<StreamingNemotronMultilingualAsrManager> make(NemotronRescueSettings rescue,
                                                                  const testing::MultilingualFixtureOptions& options,
                                                                  const std::string& name) {
        const auto folder = dir_.path() / name;
        if (!std::filesystem::exists(folder)) testing::writeMultilingualModelSet(folder, options);
        auto manager = std::make_unique<StreamingNemotronMultilingualAsrManager>(
            std::nullopt, NemotronSilenceGateSettings{}, NemotronChunkSwitches{false, true}, rescue);
        manager->loadModels(folder);
        return manager;
    }
    // Log lines of `level` that begin with `prefix`.
    std::ptrdiff_t logLinesStartingWith(base::LogLevel level, std::string_view prefix) const {
        const auto lines = sink_->messages(level);
        return std::count_if(lines.begin(), lines.end(),
                             [prefix](const std::string& line) { return line.starts_with(prefix); });
    }
    std::shared_ptr<base::CaptureLogSink> sink_ = std::make_shared<base::CaptureLogSink>();
    base::ScopedLogSinks sinks_{{sink_}};
    mlrt::testing::TempDir dir_;
};

// Words at 0.3-0.6 s, 1.2-1.5 s and 2.2-2.5 s; the decoder hears only the
// first ("<es> ▁w ord" are its three tokens).
std::vector<float> threeWords() { return testing::toneBursts(0.3, {{0.3, 0.6}, {0.3, 0.7}, {0.3, 0.6}}); }

TEST_F(NemotronBlankRescueOnModels, SpansTheStreamLeftBlankAreDecodedAgainAndSplicedInByTime) {
    auto off = make(NemotronRescueSettings{false, NemotronRescueSettings::kDefaultRmsThreshold});
    off->process(threeWords());
    EXPECT_EQ(off->finish(), "word");
    EXPECT_EQ(off->detectedBlankSpanCount(), 0);

    auto on = make(NemotronRescueSettings{});
    std::vector<std::string> partials;
    on->setPartialCallback([&](const std::string& text) { partials.push_back(text); });
    on->process(threeWords());
    EXPECT_EQ(on->getPartialTranscript(), "word word word");
    EXPECT_EQ(partials.back(), "word word word");
    EXPECT_EQ(on->detectedBlankSpanCount(), 2);
    EXPECT_EQ(on->blankRescueCount(), 2);
    const auto result = on->finishWithTokenTimings();
    EXPECT_EQ(result.text, "word word word");
    ASSERT_EQ(result.timings.size(), 6u);
    // Each rescued word starts inside its own burst, at stream times.
    const double starts[] = {result.timings[0].startTime, result.timings[2].startTime, result.timings[4].startTime};
    EXPECT_LT(starts[0], 0.7);
    EXPECT_GE(starts[1], 1.2);
    EXPECT_LT(starts[1], 1.6);
    EXPECT_GE(starts[2], 2.2);
    EXPECT_LT(starts[2], 2.6);
    for (std::size_t i = 1; i < result.timings.size(); ++i)
        EXPECT_LE(result.timings[i - 1].startTime, result.timings[i].startTime);
    const auto info = sink_->messages(base::LogLevel::info);
    EXPECT_NE(std::find_if(info.begin(), info.end(),
                           [](const std::string& line) {
                               // Three windows of pre-roll, four loud, two quiet.
                               return line == "Blank-span rescue recovered 2 token(s) from a 0.72s span at frame 12";
                           }),
              info.end());

    // The stream itself went on as if nothing had been decoded again.
    EXPECT_EQ(on->streamState()->lastToken, testing::kMultiWordEnd);

    on->reset();
    EXPECT_EQ(on->detectedBlankSpanCount(), 0);
    EXPECT_EQ(on->blankRescueCount(), 0);
}

TEST_F(NemotronBlankRescueOnModels, ASpanStillOpenAtTheFinishIsExaminedFirst) {
    // The second word runs to the end of the third chunk: no quiet window
    // closes its span before the finish does.
    const auto audio = testing::toneBursts(0.3, {{0.3, 0.6}, {0.48, 0.0}});
    ASSERT_EQ(audio.size(), 3u * 8960u);
    auto manager = make(NemotronRescueSettings{});
    manager->process(audio);
    EXPECT_EQ(manager->getPartialTranscript(), "word");
    EXPECT_EQ(manager->finish(), "word word");
    EXPECT_EQ(manager->blankRescueCount(), 1);
}

TEST_F(NemotronBlankRescueOnModels, ARedecodeWithoutLexicalTokensChangesNothing) {
    // A decoder deaf after one token hears only the language tag, in the
    // stream and in every re-decode alike.
    auto manager = make(NemotronRescueSettings{}, 1);
    manager->process(threeWords());
    const auto result = manager->finishWithTokenTimings();
    EXPECT_EQ(result.text, "");
    EXPECT_TRUE(result.timings.empty());
    EXPECT_EQ(manager->detectedLanguage(), "es");
    EXPECT_EQ(manager->detectedBlankSpanCount(), 3);
    EXPECT_EQ(manager->blankRescueCount(), 0);
    EXPECT_EQ(logLinesStartingWith(base::LogLevel::info, "Blank-span rescue found no lexical content in a "), 3);
}

TEST_F(NemotronBlankRescueOnModels, SpansTheStreamDecodedAreLeftAlone) {
    // A decoder that never goes deaf: every span holds its word.
    auto manager = make(NemotronRescueSettings{}, 1000);
    manager->process(threeWords());
    EXPECT_EQ(manager->finish(), "word word word");
    EXPECT_EQ(manager->detectedBlankSpanCount(), 0);
    EXPECT_EQ(manager->blankRescueCount(), 0);
}

// The rescue's failures never reach back into what the stream decoded.
TEST_F(NemotronBlankRescueOnModels, AFailedRedecodeLeavesTheTranscriptAsTheStreamDecodedIt) {
    // The second word (1.2-1.7 s) outlasts the re-decode's first chunk,
    // which decodes its start; the encoder then fails on the second chunk.
    testing::MultilingualFixtureOptions options;
    options.deafAfterTokens = 3;
    options.failingAfterSpeechAtFirstChunkEnd = true;
    auto manager = make(NemotronRescueSettings{}, options, "failing-redecode");
    const auto audio = testing::toneBursts(0.1, {{0.3, 0.8}, {0.5, 0.6}});
    EXPECT_ANY_THROW(manager->process(audio));
    EXPECT_EQ(manager->getPartialTranscript(), "word");
    EXPECT_EQ(manager->detectedBlankSpanCount(), 1);
    EXPECT_EQ(manager->blankRescueCount(), 0);
    EXPECT_EQ(manager->streamState()->lastToken, testing::kMultiWordEnd);
    // The stream goes on from where it was.
    const auto result = manager->finishWithTokenTimings();
    EXPECT_EQ(result.text, "word");
    EXPECT_EQ(result.timings.size(), 2u);
}

TEST_F(NemotronBlankRescueOnModels, AFailingForcedPrefixGivesUpOnlyTheRescue) {
    testing::MultilingualFixtureOptions options;
    options.deafAfterTokens = 3;
    options.failingSeed = true;
    auto manager = make(NemotronRescueSettings{}, options, "failing-seed");
    manager->setForcedPrefix(true);
    manager->setLanguage("es");
    // The stream's own seed failed too; it decodes unseeded.
    EXPECT_GE(logLinesStartingWith(base::LogLevel::error, "Forced prefix seeding failed: "), 1);

    EXPECT_NO_THROW(manager->process(threeWords()));
    EXPECT_EQ(manager->getPartialTranscript(), "word");
    EXPECT_EQ(manager->finish(), "word");
    EXPECT_EQ(manager->detectedBlankSpanCount(), 2);
    EXPECT_EQ(manager->blankRescueCount(), 0);
    EXPECT_EQ(logLinesStartingWith(base::LogLevel::warning, "Blank-span rescue skipped: the forced prefix failed: "),
              2);
}

using test_support::Hold;

// What a reset leaves of the old stream once its call has ended: nothing.
// The next stream then decodes its own word alone, at its own time.
void expectTheNewStreamUntouched(StreamingNemotronMultilingualAsrManager& manager) {
    EXPECT_EQ(manager.getPartialTranscript(), "");
    EXPECT_TRUE(manager.getTokenTimings().empty());
    EXPECT_EQ(manager.detectedBlankSpanCount(), 0);
    EXPECT_EQ(manager.blankRescueCount(), 0);
    manager.process(testing::toneBursts(0.3, {{0.3, 0.6}}));
    const auto result = manager.finishWithTokenTimings();
    EXPECT_EQ(result.text, "word");
    ASSERT_EQ(result.timings.size(), 2u);
    EXPECT_LT(result.timings[0].startTime, 0.7);
}

TEST_F(NemotronBlankRescueOnModels, AResetWhileAChunksCallbackRunsLeavesItsSpansToTheOldStream) {
    // The callback of a chunk runs after the chunk was stored and before the
    // spans it closed are examined. Held there across a reset, those spans
    // meet the new stream's empty transcript: they must not look blank to
    // it, nor be decoded again into it at the old stream's times.
    struct Case {
        std::int64_t deafAfter;
        int heldCall;
    } cases[] = {{1000, 2}, {1000, 3}, {1000, 4}, {3, 2}, {3, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE("deaf after " + std::to_string(c.deafAfter) + " tokens, call " + std::to_string(c.heldCall));
        auto manager = make(NemotronRescueSettings{}, c.deafAfter);
        Hold hold;
        int calls = 0;
        manager->setPartialCallback([&](const std::string&) {
            if (++calls == c.heldCall) hold.block();
        });
        std::thread oldCall([&] { manager->process(threeWords()); });
        const bool reached = hold.waitUntilReached();
        manager->reset();
        hold.release();
        oldCall.join();
        ASSERT_TRUE(reached);
        manager->setPartialCallback({});
        expectTheNewStreamUntouched(*manager);
    }
}

// A vocabulary bias that changes no token and holds the decoding thread at
// the `holdAt`-th language tag emitted. A stream emits its tag at its first
// word and every re-decode of a span emits one at its start, so the second
// tag is emitted inside the first re-decode.
class TagHoldingBias final : public NemotronDecodeBias {
public:
    struct Shared {
        std::atomic<int> tags{0};
        int holdAt = 0;
        Hold hold;
    };
    explicit TagHoldingBias(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::vector<Candidate> candidates() const override { return {}; }
    void observe(std::int64_t tokenId) override {
        if (tokenId != testing::kMultiTagEs && tokenId != testing::kMultiTagEn) return;
        if (++shared_->tags == shared_->holdAt) shared_->hold.block();
    }
    void resetMatchState() override {}
    std::unique_ptr<NemotronDecodeBias> clone() const override { return std::make_unique<TagHoldingBias>(shared_); }

private:
    std::shared_ptr<Shared> shared_;
};

TEST_F(NemotronBlankRescueOnModels, AResetDuringARedecodeKeepsItsWordOutOfTheNewStream) {
    // A decoder deaf after the first word: the later spans are truly blank
    // and decoded again. The reset lands inside the first re-decode, of a
    // span closed by a chunk or of the span the finish closes.
    struct Case {
        const char* name;
        std::vector<float> audio;
        bool oldCallFinishes;
    } cases[] = {
        {"a span a chunk closed", threeWords(), false},
        {"the span still open at the finish", testing::toneBursts(0.3, {{0.3, 0.6}, {0.48, 0.0}}), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto manager = make(NemotronRescueSettings{});
        auto shared = std::make_shared<TagHoldingBias::Shared>();
        shared->holdAt = 2;
        manager->setVocabularyBias(std::make_unique<TagHoldingBias>(shared));
        std::string oldText = "(none)";
        std::thread oldCall([&] {
            manager->process(c.audio);
            if (c.oldCallFinishes) oldText = manager->finish();
        });
        const bool reached = shared->hold.waitUntilReached();
        manager->reset();
        shared->hold.release();
        oldCall.join();
        ASSERT_TRUE(reached);
        if (c.oldCallFinishes) EXPECT_EQ(oldText, "") << "the old stream is gone; this text is not its own";
        manager->setVocabularyBias(nullptr);
        expectTheNewStreamUntouched(*manager);
    }
}

}  // namespace
}  // namespace ossavin
