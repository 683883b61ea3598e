// Presentation of a transcript, the optional rewrite, the history save and
// the published metrics.

#include <gtest/gtest.h>

#include "app/history/history_recordings.h"
#include "app/history/history_store.h"
#include "capture/recording/recording_file_store.h"
#include "store_harness.h"

namespace {

using namespace store_test;
using Mode = core::TranscriptionMode;
using CleanupOutcome = app::DictationCleanupOutcome;

core::TranscriptionResult transcript(std::string text) {
    core::TranscriptionResult result;
    // The copy into rawText must come first: the next line moves the parameter, and reading it
    // afterwards would give an unspecified string.
    result.rawText = text;
    result.text = std::move(text);
    result.modelID = core::SpeechModelID("local.a");
    return result;
}

// The clean-up service's answer: the rewrite it made.
class RewritingCleaner final : public app::DictationCleaning {
public:
    app::DictationCleanupAvailability availability() const override { return {}; }
    void prewarm() override {}
    base::Async<app::DictationCleanupResult> clean(core::TranscriptionResult transcription, core::SpeechLanguage,
                                                   base::Clock::Duration timeout) override {
        lastTimeout = timeout;
        app::DictationCleanupResult result;
        result.transcription = transcription;
        result.transcription.text = "Rewritten.";
        result.outcome = CleanupOutcome::applied;
        co_return result;
    }
    // Starts at zero, so the two seconds checked at the end of the rewrite test can only have come
    // from a call of clean().
    base::Clock::Duration lastTimeout{};
};

class PresentationTest : public ::testing::Test {
protected:
    // Declared first and so destroyed last. Members below take their folder and executor from it,
    // and the store it builds keeps pointers to some of them.
    StoreHarness h;
    RewritingCleaner cleaner;
    std::filesystem::path root = h.scratch.path() / "data";
    std::shared_ptr<app::HistoryStore> historyStore = std::make_shared<app::HistoryStore>(root);
    vantoril::capture::RecordingFileStore recordingFiles{root};
    app::RecordingFolder recordings{recordingFiles};
    app::HistoryModel history{historyStore, recordings, h.executor};
    std::vector<app::DictationDeliveryMetrics> handled;
    app::AppStore& store = h.build([this](app::AppStoreDependencies& deps) {
        deps.dictationCleaner = &cleaner;
        deps.historyModel = &history;
        deps.dictationMetricsHandler = [this](const app::DictationDeliveryMetrics& m) { handled.push_back(m); };
    });
    // The store has to go before the members do. Its dependencies point at cleaner and history,
    // and its metrics handler writes to handled, all of which are destroyed before h.
    ~PresentationTest() override { h.destroyStore(); }
};

TEST_F(PresentationTest, FillersLeaveOnlyDictationsWhileAliasesApplyEverywhere) {
    const std::vector<core::TranscriptAlias> aliases{core::TranscriptAlias("kuber netties", "Kubernetes")};
    struct Case {
        Mode mode;
        bool clean;
        bool fillersRemoved;
    } cases[] = {
        {Mode::dictation, true, true}, {Mode::dictation, false, false}, {Mode::meeting, true, false},
        {Mode::notes, true, false},    {Mode::code, true, false},       {Mode::verbatim, true, false},
    };
    for (const auto& c : cases) {
        h.preferences.setCleanDictation(c.clean);
        // Each row sets the preference just before this call on the same store, so the value has
        // to be read per call. The alias must match in all six rows, while "um" goes only in the
        // first.
        auto presented = store.presentTranscription(transcript("um we deploy on kuber netties"), c.mode, aliases);
        EXPECT_NE(presented.transcription.text.find("Kubernetes"), std::string::npos);
        ASSERT_EQ(presented.matchedAliases.size(), 1u);
        EXPECT_EQ(presented.transcription.text.find("um ") == std::string::npos, c.fillersRemoved)
            << presented.transcription.text;
        EXPECT_EQ(presented.removedFillers > 0, c.fillersRemoved);
        if (!c.fillersRemoved) EXPECT_EQ(presented.deterministicCleanupTime, 0);
    }
}

TEST_F(PresentationTest, TheRewriteRunsOnlyForDictationsWithBothPreferencesOn) {
    // Each of the first three rows switches off one condition: the clean preference, the mode,
    // then the smart preference. Only the last row gets the cleaner's text.
    struct Case {
        bool clean, smart;
        Mode mode;
        CleanupOutcome outcome;
        std::string text;
    } cases[] = {
        {false, true, Mode::dictation, CleanupOutcome::disabled, "as spoken"},
        {true, true, Mode::notes, CleanupOutcome::skippedMode, "as spoken"},
        {true, false, Mode::dictation, CleanupOutcome::disabled, "as spoken"},
        {true, true, Mode::dictation, CleanupOutcome::applied, "Rewritten."},
    };
    for (const auto& c : cases) {
        h.preferences.setCleanDictation(c.clean);
        h.preferences.setSmartDictationCleanup(c.smart);
        auto clean = store.cleanDictationIfNeeded(transcript("as spoken"), c.mode, core::SpeechLanguage::english);
        // The flow is started on the harness executor and drained there, so it must be done before
        // its result is read below.
        clean.start(h.executor);
        h.executor.runUntilIdle();
        ASSERT_TRUE(clean.isDone());
        EXPECT_EQ(clean.result().outcome, c.outcome);
        EXPECT_EQ(clean.result().transcription.text, c.text);
    }
    EXPECT_EQ(cleaner.lastTimeout, std::chrono::seconds(2));
}

TEST_F(PresentationTest, UnlimitedHistoryOverridesTheEntryLimit) {
    h.preferences.setHistoryEntryLimit(app::HistoryEntryLimit::oneHundred);
    // Unlimited runs first because the entries add up: 101 are saved past a limit of 100 and stay,
    // then 101 more are saved under the limit and 100 remain. In the other order the unlimited
    // pass would begin with 100 entries and end with 201.
    for (bool unlimited : {true, false}) {
        h.preferences.setUnlimitedHistory(unlimited);
        for (int i = 0; i < 101; ++i) {
            app::HistoryEntry entry;
            entry.id = base::UUID::random();
            entry.createdAt = startDate();
            entry.text = "Entry";
            store.saveHistoryEntry(entry);
        }
        EXPECT_EQ(history.entries().size(), unlimited ? 101u : 100u);
    }
}

TEST_F(PresentationTest, MetricsAreKeptAndHandedOn) {
    app::DictationDeliveryMetrics metrics;
    metrics.outcome = app::DictationDeliveryOutcome::copied;
    metrics.deterministicRemovedFillers = 2;
    store.publishDictationMetrics(metrics);
    EXPECT_EQ(store.lastDictationMetrics(), metrics);
    ASSERT_EQ(handled.size(), 1u);
    EXPECT_EQ(handled[0], metrics);
}

// The second flash starts at 1 s. At 2 s the icon is still complete, though the first flash has
// run out by then; at 2.2 s it is idle. A flash therefore lasts more than 1 s and at most 1.2 s,
// and the end of the first must not cut the second short.
TEST_F(PresentationTest, ASecondFlashKeepsTheIconCompleteForItsOwnDuration) {
    store.flashMenuBarCompletion();
    h.advanceSeconds(1);
    store.flashMenuBarCompletion();
    h.advanceSeconds(1);
    EXPECT_EQ(store.menuBarStatus(), app::MenuBarStatus::complete);
    h.advanceSeconds(0.2);
    EXPECT_EQ(store.menuBarStatus(), app::MenuBarStatus::idle);
}

}  // namespace
