// The History page's actions over the real history, recordings folder and
// review checkpoints of a private folder, with the real coordinator over a
// test engine that answers transcriptions as each test says.

#include "action_fixture.h"
#include "core/catalog/vantoril_models.h"

namespace {

using namespace store_test;
using app::RecordingPhase;
using Mode = core::TranscriptionMode;
using Models = core::VantorilModels;

// An answer with fixed figures. The retry tests find the 4.5 and the 0.9 again in the replaced
// entry, which shows that they came from the new result and not from the old entry.
core::TranscriptionResult said(std::string text, const core::SpeechModelID& model) {
    core::TranscriptionMetrics metrics;
    metrics.audioDuration = 4.5;
    metrics.processingTime = 0.25;
    metrics.modelConfidence = 0.9;
    return core::TranscriptionResult(text, text, model, {core::SpeechLanguage::english}, {}, {}, metrics);
}

class HistoryActionsTest : public ActionFixture {
protected:
    const core::SpeechModelID model = Models::parakeetUnifiedEnglishBatch;
    // Reviews stand-ins live here; the store only cancels and awaits them.
    app::StoreTaskSet reviews{h.executor};

    // Makes the usual case one in which a retry can succeed: a fixed model that is installed.
    // Tests of the refusals change the choice of model afterwards.
    void SetUp() override {
        h.preferences.setUsesAutomaticModel(false);
        h.preferences.setSelectedModelID(model);
        h.engine->install(model, 1000);
        // The answer names the model that the request asked for, so a test can tell from the entry
        // which model was really used.
        h.engine->answerTranscriptions(
            [](const core::TranscriptionRequest& request) { return said("retried words", request.modelID); });
    }
    // The order matters: the reviews are cancelled while the store still exists, then the store
    // goes, and at the end the executor runs what they left behind. The harness has to outlive all
    // of it.
    ~HistoryActionsTest() override {
        reviews.cancelAll();
        h.destroyStore();
        h.executor.runUntilIdle();
    }

    // Adds an entry to the real history and returns a copy. The copy keeps the state from before
    // the action, so tests compare against it after the entry was changed or deleted.
    app::HistoryEntry entry(std::string text, bool withRecording = true, Mode mode = Mode::dictation) {
        app::HistoryEntry made;
        made.id = base::UUID::random();
        // Each entry is a minute younger than the one before: the third gets the start date plus
        // two minutes. This gives a fixed order without waiting for real time to pass.
        made.createdAt = startDate() + std::chrono::minutes(history.entries().size());
        made.text = text;
        made.rawText = text;
        // Set to something other than the text so that a retry can be seen to clear it; an empty
        // value would prove nothing. The old model name serves the same purpose.
        made.originalRawText = "original " + text;
        made.modelID = core::SpeechModelID("local.old");
        made.mode = mode;
        made.languages = {core::SpeechLanguage::english};
        made.applicationName = "Text Editor";
        made.bundleIdentifier = "org.gnome.TextEditor";
        // The file is made under the entry's own id and really exists, since several tests check
        // whether it is still on disk.
        if (withRecording) made.recordingPath = recording(made.id).string();
        history.add(made, std::nullopt);
        return made;
    }

    // The content does not matter here, only that a file stands at the path belonging to this id.
    void writeCheckpoint(const base::UUID& id) {
        std::filesystem::create_directories(checkpoints.root());
        std::ofstream(checkpoints.path(id)) << "{}";
    }

    // A running review that, once cancelled, ends only when let go (it
    // still writes its checkpoint on the way out).
    struct Review {
        // The handles a test needs to steer a review. The two flags are shared pointers because
        // the coroutine uses them too and may outlast the test's copy of this struct.
        std::shared_ptr<app::StoreTask> task;
        std::shared_ptr<std::atomic<bool>> letGo = std::make_shared<std::atomic<bool>>(false);
        std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
    };
    static base::Async<void> reviewBody(base::Clock& clock, std::shared_ptr<std::atomic<bool>> letGo,
                                        std::shared_ptr<std::atomic<bool>> cancelled) {
        try {
            // Nothing in these tests moves the clock by an hour, so the sleep ends through
            // cancellation. The flag set in the handler tells the test that the store has asked
            // for it.
            co_await base::sleepAsync(std::chrono::hours(1), clock);
        } catch (const base::CancellationError&) {
            *cancelled = true;
        }
        // Cancellation alone does not end the review; this second wait holds it open until the
        // test sets letGo. It sleeps in real time and must not block the executor, on which the
        // store's own work goes on meanwhile.
        base::Task<void> finishing([letGo] {
            while (!*letGo) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        co_await std::move(finishing);
    }
    // The task runs in the fixture's set, and the store is told afterwards which task it is and
    // which entry it belongs to. That link is what lets an action on the entry find the review.
    Review startReview(app::AppStore& store, const base::UUID& id) {
        Review review;
        review.task = reviews.start(reviewBody(h.clock, review.letGo, review.cancelled));
        store.setMeetingQualityReview(review.task, id);
        return review;
    }

    bool contains(const base::UUID& id) {
        return std::any_of(history.entries().begin(), history.entries().end(),
                           [&](const app::HistoryEntry& e) { return e.id == id; });
    }
};

// MARK: - Deletion and clearing

TEST_F(HistoryActionsTest, DeletingTheEntryUnderReviewWaitsForTheReviewThenTakesEverything) {
    auto older = entry("older");
    auto reviewed = entry("reviewed", true, Mode::meeting);
    writeCheckpoint(reviewed.id);
    // Puts a second file beside the recording: the last four characters of the path give way to
    // the new ending, so x.wav becomes x.lanes.caf.
    std::ofstream(reviewed.recordingPath->substr(0, reviewed.recordingPath->size() - 4) + ".lanes.caf") << "lanes";
    history.setSelectedID(reviewed.id);
    auto& store = build();
    auto review = startReview(store, reviewed.id);

    // Returns before the deletion is done. The review is cancelled first and has to end, because
    // it could otherwise write its checkpoint after the entry was removed.
    store.deleteHistory(reviewed.id);
    ASSERT_TRUE(h.runUntil([&] { return review.cancelled->load(); }));
    // The review has not ended: nothing is removed under it.
    h.executor.runUntilIdle();
    // Checked after the executor has run dry, so the entry is still there because the deletion
    // waits and not because it had no time to run.
    EXPECT_TRUE(contains(reviewed.id));
    EXPECT_TRUE(std::filesystem::exists(*reviewed.recordingPath));
    EXPECT_TRUE(std::filesystem::exists(checkpoints.path(reviewed.id)));

    *review.letGo = true;
    ASSERT_TRUE(h.runUntil([&] { return !contains(reviewed.id); }));
    history.flush();  // the recording goes once the list without it is written
    EXPECT_FALSE(std::filesystem::exists(*reviewed.recordingPath));
    EXPECT_FALSE(std::filesystem::exists(checkpoints.path(reviewed.id)));
    EXPECT_TRUE(std::filesystem::exists(*older.recordingPath));
    // The deleted entry was the selected one, so the selection moves on to the entry that is left
    // instead of naming one that no longer exists.
    EXPECT_EQ(history.selectedID(), older.id);
    EXPECT_EQ(store.notice(), std::nullopt);
}

// Clearing has two stages. The first empties the list and can be taken back; the second gives up
// the way back and removes the files. The test goes through the first stage twice, once for each
// ending.
TEST_F(HistoryActionsTest, ClearingWaitsForARunningReviewAndTakesTheCheckpoints) {
    auto first = entry("first");
    auto reviewed = entry("reviewed", true, Mode::meeting);
    writeCheckpoint(first.id);
    writeCheckpoint(reviewed.id);
    auto& store = build();
    auto review = startReview(store, reviewed.id);

    store.clearHistory();
    ASSERT_TRUE(h.runUntil([&] { return review.cancelled->load(); }));
    h.executor.runUntilIdle();
    // The review belongs to one entry, but the whole clear waits for it: the other entry is still
    // there as well.
    EXPECT_EQ(history.entries().size(), 2u);

    *review.letGo = true;
    ASSERT_TRUE(h.runUntil([&] { return history.entries().empty(); }));
    EXPECT_FALSE(history.selectedID().has_value());
    // While the clear can be taken back, everything it took stays on disk.
    history.flush();
    EXPECT_TRUE(std::filesystem::exists(checkpoints.path(first.id)));
    EXPECT_TRUE(std::filesystem::exists(*first.recordingPath));
    // The entries come back to the list while their files are still in place, so nothing has to be
    // restored from elsewhere.
    store.undoClearHistory();
    EXPECT_EQ(history.entries().size(), 2u);

    // The review ended during the first clear, so this one has nothing to hold it up. It is still
    // waited for, as the call only starts the work.
    store.clearHistory();
    ASSERT_TRUE(h.runUntil([&] { return history.entries().empty(); }));
    // From here on the clear is final. The checkpoints and the recording may now go, which the
    // earlier checks forbade.
    store.forgetClearedHistory();
    history.flush();  // the recording goes once the list without it is written
    EXPECT_FALSE(std::filesystem::exists(checkpoints.path(first.id)));
    EXPECT_FALSE(std::filesystem::exists(checkpoints.path(reviewed.id)));
    EXPECT_FALSE(std::filesystem::exists(*first.recordingPath));
}

TEST_F(HistoryActionsTest, AFailedDeletionFailsWhileIdleAndOnlyShowsDuringACapture) {
    // A history whose folder is a file: every write fails.
    const auto blocked = h.scratch.path() / "blocked";
    std::ofstream(blocked) << "not a folder";
    // A second history over the blocked path. It shares the recordings and the executor with the
    // fixture, but its failures leave the fixture's own history alone.
    app::HistoryModel broken{std::make_shared<app::HistoryStore>(blocked), recordings, h.executor};
    // Loading is asynchronous and has to be finished before a store uses the model. The handle
    // stays in scope until then.
    auto reading = broken.load();
    reading.start(h.executor);
    ASSERT_TRUE(h.runUntil([&] { return reading.isDone(); }));
    for (bool recording : {false, true}) {
        SCOPED_TRACE(recording);
        auto& store = ActionFixture::build([&](app::AppStoreDependencies& deps) { deps.historyModel = &broken; });
        store.setRecordingPhase(recording ? RecordingPhase::recording(startDate()) : RecordingPhase::idle());
        store.deleteHistory(base::UUID::random());
        ASSERT_TRUE(h.runUntil([&] { return store.notice().has_value(); }));
        // The notice appears in both rounds. While idle the failure also becomes the phase; during
        // a recording the phase stays, since an error about the history must not end a running
        // capture.
        EXPECT_EQ(store.recordingPhase().is(RecordingPhase::Kind::failed), !recording);
        EXPECT_EQ(store.recordingPhase().is(RecordingPhase::Kind::recording), recording);
        h.destroyStore();
    }
}

TEST_F(HistoryActionsTest, ADeletionWhoseWriteFailsAfterwardsIsALastingWarning) {
    auto kept = entry("kept");
    auto deleted = entry("to delete");
    auto& store = build();
    // Brings the two entries to disk before writes begin to fail. The file then still lists the
    // entry that is about to be deleted, and the deletion's write is the one that fails.
    history.flush();
    // The write fails on the history's thread.
    historyStore->failWrites = true;
    store.deleteHistory(deleted.id);
    ASSERT_TRUE(h.runUntil([&] { return !store.warnings().empty(); }));
    EXPECT_TRUE(store.warnings()[0].starts_with("History could not be saved to " + (root / "history.json").string()))
        << store.warnings()[0];
    EXPECT_EQ(store.notice(), std::nullopt);
    EXPECT_EQ(history.entries().size(), 1u) << "the list shows the deletion";
    // The recording may go only after a list without it was written. If it went now, the next
    // start would read an entry whose audio is missing.
    EXPECT_TRUE(std::filesystem::exists(*deleted.recordingPath)) << "the file still names it";
    const auto errors = h.events<core::diagnostic_events::ErrorEvent>();
    EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                            [](const auto& error) { return error.kind.rawValue == "HistoryStore.saveFailed"; }),
              1);
}

// Entries 0 to 102 make 103. A limit of 250 removes none; a limit of 100 removes the three oldest,
// 0 to 2, and leaves entry 102 at the front.
TEST_F(HistoryActionsTest, TheRetentionPreferenceTrimsAndSaysHowMany) {
    for (int i = 0; i < 103; ++i) entry("entry " + std::to_string(i), false);
    auto& store = build();
    h.preferences.setUnlimitedHistory(false);
    h.preferences.setHistoryEntryLimit(app::HistoryEntryLimit::twoHundredFifty);  // nothing to trim
    h.executor.runUntilIdle();
    // A limit that removes nothing must also say nothing; a notice about 0 removed entries would
    // only disturb.
    EXPECT_EQ(store.notice(), std::nullopt);
    h.preferences.setHistoryEntryLimit(app::HistoryEntryLimit::oneHundred);
    ASSERT_TRUE(h.runUntil([&] { return history.entries().size() == 100; }));
    EXPECT_EQ(store.notice(), "Removed 3 older History entries");
    EXPECT_EQ(history.entries().front().text, "entry 102");
}

// Covers none, one and several, since each has its own wording. The same folder serves all rounds,
// so every round first has to remove what the last one left.
TEST_F(HistoryActionsTest, RecoveringOrphanedRecordingsSaysHowManyWereAdopted) {
    for (std::size_t orphans : {std::size_t(0), std::size_t(1), std::size_t(4)}) {
        SCOPED_TRACE(orphans);
        history.clearAll();
        // A cleared history can still be taken back and holds on to its files. Giving that up
        // first lets the round start from nothing.
        history.discardCleared();
        history.flush();  // no write of the last round lands in the wiped folder
        std::filesystem::remove_all(root);
        // Makes recordings without adding entries for them, which is the state an interrupted
        // dictation leaves behind.
        for (std::size_t i = 0; i < orphans; ++i) recording(base::UUID::random());
        auto& store = build();
        store.recoverUnreferencedRecordings();
        EXPECT_EQ(history.entries().size(), orphans);
        if (orphans == 0) {
            EXPECT_EQ(store.notice(), std::nullopt);
        } else if (orphans == 1) {
            EXPECT_EQ(store.notice(), "Recovered an interrupted recording");
        } else {
            EXPECT_EQ(store.notice(), "Recovered 4 interrupted recordings");
        }
        h.destroyStore();
    }
}

// MARK: - Retry

TEST_F(HistoryActionsTest, ARetryReplacesTheEntryInPlace) {
    // The history lists the newest entry first, so these three stand in reverse order of their
    // creation and the one to retry is in the middle, at index 1. A retry that removed and added
    // the entry would move it to the front.
    auto newer = entry("newer");
    auto retried = entry("to retry");
    auto newest = entry("newest");
    (void)newer;
    (void)newest;
    const auto name = Models::descriptor(model)->name;
    auto& store = build();
    store.setRecordingPhase(RecordingPhase::failed("earlier failure"));  // a retry may follow a failure
    store.retryHistoryTranscription(retried);
    // The flag is set before the call returns, which closes the gap in which a second start could
    // slip in. Its fall at the end is the signal that the retry is over, however it went.
    EXPECT_TRUE(store.isStartPending());
    ASSERT_TRUE(h.runUntil([&] { return !store.isStartPending(); }));

    ASSERT_EQ(history.entries().size(), 3u);
    const auto& replaced = history.entries()[1];
    // The id and the date stay, so the entry keeps its identity and its place in the order, while
    // the text, the model and the figures come from the new result.
    EXPECT_EQ(replaced.id, retried.id);
    EXPECT_EQ(replaced.createdAt, retried.createdAt);
    EXPECT_EQ(replaced.text, "retried words");
    EXPECT_EQ(replaced.modelID, model);
    EXPECT_EQ(replaced.languages, retried.languages);
    EXPECT_EQ(replaced.recordingPath, retried.recordingPath);
    EXPECT_EQ(replaced.audioDuration, 4.5);
    EXPECT_EQ(replaced.modelConfidence, 0.9);
    // The application belonged to the first dictation. The retry inserts into no application, so
    // these fields are emptied, and so is the older raw text.
    EXPECT_FALSE(replaced.applicationName.has_value());
    EXPECT_FALSE(replaced.bundleIdentifier.has_value());
    EXPECT_FALSE(replaced.originalRawText.has_value());
    EXPECT_TRUE(std::filesystem::exists(*retried.recordingPath));
    EXPECT_EQ(history.selectedID(), retried.id);
    EXPECT_EQ(store.lastTranscript(), "retried words");
    EXPECT_EQ(store.destination(), app::AppDestination::history);
    EXPECT_EQ(store.recordingPhase(), RecordingPhase::idle());
    EXPECT_EQ(store.notice(), "Recording transcribed with " + name);
    EXPECT_EQ(store.menuBarStatus(), app::MenuBarStatus::complete);

    const auto requests = h.engine->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].audioURL, *retried.recordingPath);
    EXPECT_EQ(requests[0].languages, std::vector<core::SpeechLanguage>{core::SpeechLanguage::english});
    EXPECT_FALSE(requests[0].resumeID.has_value());
    ASSERT_TRUE(requests[0].context.has_value());
    // The request still carries the application of the old entry as context, although the replaced
    // entry no longer names it.
    EXPECT_EQ(requests[0].context->bundleIdentifier, "org.gnome.TextEditor");
}

// Joins the two steps a user takes after an interrupted dictation: the file is adopted as an
// entry, and the retry turns that entry into a text.
TEST_F(HistoryActionsTest, ARecoveredRecordingIsTranscribedByItsRetry) {
    const auto left = recording(base::UUID::random());
    auto& store = build();
    store.recoverUnreferencedRecordings();
    ASSERT_EQ(history.entries().size(), 1u);
    const app::HistoryEntry recovered = history.entries().front();
    // The entry carries a marker in place of a real model. The retry must therefore use the
    // selected model and not the one named in the entry.
    ASSERT_EQ(recovered.modelID.rawValue, app::HistoryModel::kRecoveredModelID);

    store.retryHistoryTranscription(recovered);
    ASSERT_TRUE(h.runUntil([&] { return !store.isStartPending(); }));
    const auto requests = h.engine->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].audioURL, left);
    // A recovered file says nothing about its language, so the request leaves the language to be
    // detected.
    EXPECT_EQ(requests[0].languages, std::vector<core::SpeechLanguage>{core::SpeechLanguage::automatic});
    ASSERT_EQ(history.entries().size(), 1u);
    const auto& transcribed = history.entries().front();
    EXPECT_EQ(transcribed.id, recovered.id);
    EXPECT_EQ(transcribed.text, "retried words");
    EXPECT_EQ(transcribed.modelID, model);
    EXPECT_EQ(transcribed.recordingPath, left.string());
    EXPECT_EQ(store.recordingPhase(), RecordingPhase::idle());
    EXPECT_EQ(store.notice(), "Recording transcribed with " + Models::descriptor(model)->name);
}

// Goes through each check made before the engine is asked. Every refusal needs its own message,
// has to leave the entry as it was, and must send no request.
TEST_F(HistoryActionsTest, ARetryThatFindsNothingToDoSaysWhy) {
    // The file exists, so the refusal of the row that names it comes from its place outside the
    // recordings folder and not from a missing file.
    const auto outside = h.scratch.path() / "outside.wav";
    std::ofstream(outside) << "RIFF";
    struct Case {
        const char* name;
        std::function<void(app::HistoryEntry&)> change;
        std::function<void()> setup;
        std::string message;
    } cases[] = {
        {"no recording", [](app::HistoryEntry& e) { e.recordingPath.reset(); }, [] {},
         "This History entry has no retained recording."},
        {"outside the folder", [&](app::HistoryEntry& e) { e.recordingPath = outside.string(); }, [] {},
         "The retained recording is not available."},
        {"climbing out",
         [&](app::HistoryEntry& e) { e.recordingPath = recordingFiles.directory().string() + "/../../outside.wav"; },
         [] {}, "The retained recording is not available."},
        {"missing file", [](app::HistoryEntry& e) { std::filesystem::remove(*e.recordingPath); }, [] {},
         "The retained recording is not available."},
        {"research only", [](app::HistoryEntry&) {},
         [&] { h.preferences.setSelectedModelID(Models::canary1bV2Benchmark); },
         "The selected model is not available in this build."},
        {"cloud while disabled", [](app::HistoryEntry&) {},
         [&] {
             // Both settings are needed: the chosen model works in the cloud, and the cloud is not
             // allowed. The refusal must come before any audio leaves the machine.
             h.preferences.setSelectedModelID(Models::openAITranscribe);
             h.preferences.setCloudAllowed(false);
         },
         "Cloud transcription is disabled. Enable it explicitly in Settings."},
        {"not installed", [](app::HistoryEntry&) {},
         [&] { h.preferences.setSelectedModelID(Models::parakeetUnifiedEnglish640); },
         "Download or configure " + Models::descriptor(Models::parakeetUnifiedEnglish640)->name + " before retrying."},
    };
    // Guards the row about research models. Should the catalogue give this model another status,
    // the test stops here instead of failing with a message that seems to have nothing to do with
    // it.
    ASSERT_EQ(Models::descriptor(Models::canary1bV2Benchmark)->integrationStatus,
              core::ModelIntegrationStatus::researchOnly);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Put back in each round, because the setup of an earlier row may have chosen another
        // model and its refusal would hide the one under test.
        h.preferences.setSelectedModelID(model);
        auto target = entry("kept text");
        // Changes the copy that is handed to the retry, not the entry in the history. The row with
        // the missing file is different in that it removes the real file.
        c.change(target);
        c.setup();
        auto& store = build();
        store.retryHistoryTranscription(target);
        ASSERT_TRUE(h.runUntil([&] { return !store.isStartPending(); }));
        EXPECT_EQ(store.recordingPhase(), RecordingPhase::failed(c.message));
        EXPECT_EQ(store.notice(), c.message);
        // A model that has to be downloaded first takes the user to the Models page, where this
        // can be done. All other refusals leave the destination at home.
        EXPECT_EQ(store.destination(),
                  c.message.rfind("Download", 0) == 0 ? app::AppDestination::models : app::AppDestination::home);
        EXPECT_EQ(history.entries().front().text, "kept text");
        h.destroyStore();
    }
    EXPECT_TRUE(h.engine->requests().empty());
}

TEST_F(HistoryActionsTest, ARetryIsRefusedSilentlyWhileAnythingElseRuns) {
    auto target = entry("kept");
    auto& store = build();
    // The four phases in which other work holds the store. An earlier failure is not among them: a
    // retry after a failure is allowed.
    const RecordingPhase busy[] = {RecordingPhase::recording(startDate()), RecordingPhase::preparing(),
                                   RecordingPhase::finalizing(), RecordingPhase::transcribingFile()};
    for (const auto& phase : busy) {
        store.setRecordingPhase(phase);
        store.retryHistoryTranscription(target);
        EXPECT_FALSE(store.isStartPending());
    }
    store.setRecordingPhase(RecordingPhase::idle());
    // The second guard, apart from the phase: the store is idle, but a start is already under way.
    // The refused retry must not clear the flag either, since it belongs to the other start.
    store.setStartPending(true);
    store.retryHistoryTranscription(target);
    h.executor.runUntilIdle();
    EXPECT_TRUE(store.isStartPending());
    EXPECT_EQ(store.notice(), std::nullopt);
    EXPECT_TRUE(h.engine->requests().empty());
}

TEST_F(HistoryActionsTest, ARetryEndsInTheRightStateWhenTheEngineFailsOrSaysNothing) {
    auto target = entry("kept");
    auto& store = build();
    h.engine->answerTranscriptions(nullptr);  // the engine fails
    store.retryHistoryTranscription(target);
    ASSERT_TRUE(h.runUntil([&] { return !store.isStartPending(); }));
    ASSERT_TRUE(store.recordingPhase().is(RecordingPhase::Kind::failed));
    // Only the end of the message is compared, so the engine's own description before it may
    // change. The user has to learn that the audio is still there.
    EXPECT_TRUE(store.recordingPhase().message().ends_with("; recording preserved"));
    EXPECT_EQ(history.entries().front().text, "kept");

    // The engine succeeds but returns no words. This is not a failure: the phase goes back to idle
    // and the entry takes the empty text, while the recording remains for another try.
    h.engine->answerTranscriptions([](const core::TranscriptionRequest& request) { return said("", request.modelID); });
    store.retryHistoryTranscription(target);
    ASSERT_TRUE(h.runUntil([&] { return !store.isStartPending(); }));
    EXPECT_EQ(store.recordingPhase(), RecordingPhase::idle());
    EXPECT_EQ(store.notice(), "Retry finished; recording preserved; no transcript was returned");
    EXPECT_EQ(history.entries().front().text, "");
    EXPECT_TRUE(std::filesystem::exists(*target.recordingPath));
    // The sign for a completed transcription would be misleading when no words came back.
    EXPECT_NE(store.menuBarStatus(), app::MenuBarStatus::complete);
}

TEST_F(HistoryActionsTest, AnEntryDeletedDuringItsRetryDoesNotComeBack) {
    auto target = entry("to retry");
    auto& store = build();
    // Keeps the retry inside the engine, so that the entry can be deleted while its transcription
    // is still running.
    h.engine->holdTranscriptions = true;
    store.retryHistoryTranscription(target);
    ASSERT_TRUE(h.runUntil([&] { return h.engine->transcriptionsStarted == 1; }));
    EXPECT_EQ(store.recordingPhase(), RecordingPhase::transcribingFile());

    // The deletion does not wait for the retry, unlike for a review: the entry goes while the
    // engine is still held.
    store.deleteHistory(target.id);
    ASSERT_TRUE(h.runUntil([&] { return !contains(target.id); }));
    history.flush();  // the recording goes once the list without it is written
    EXPECT_FALSE(std::filesystem::exists(*target.recordingPath));
    h.engine->holdTranscriptions = false;
    ASSERT_TRUE(h.runUntil([&] { return !store.isStartPending(); }));
    // The late result finds no entry to replace. It must not be added as a new one, or something
    // the user deleted would come back with its text.
    EXPECT_FALSE(contains(target.id));
    EXPECT_TRUE(history.entries().empty());
    // The user's own deletion caused this ending, so it is told as a notice and leaves the store
    // idle, not failed.
    EXPECT_EQ(store.recordingPhase(), RecordingPhase::idle());
    EXPECT_EQ(store.notice(), "The History entry was deleted before its retry finished");
}

TEST_F(HistoryActionsTest, RetryingTheEntryUnderReviewCancelsTheReviewWithoutWaiting) {
    auto reviewed = entry("meeting", true, Mode::meeting);
    writeCheckpoint(reviewed.id);
    auto& store = build();
    auto review = startReview(store, reviewed.id);
    // A deletion has to wait for the review because it removes files. A retry replaces the entry
    // and leaves the files, so it can go ahead as soon as the review has been told to stop.
    store.retryHistoryTranscription(reviewed);
    // The review is still finishing, the retry is done already.
    ASSERT_TRUE(h.runUntil([&] { return !store.isStartPending(); }));
    EXPECT_TRUE(review.cancelled->load());
    EXPECT_FALSE(review.task->isDone());
    // Read while the review is still open: the new text is already in place and did not have to
    // wait for the old review.
    EXPECT_EQ(history.entries().front().text, "retried words");
    EXPECT_TRUE(std::filesystem::exists(checkpoints.path(reviewed.id)));
    *review.letGo = true;
    // Lets the review end before the test does, so that no waiting work is left when the fixture
    // is taken down.
    ASSERT_TRUE(h.runUntil([&] { return review.task->isDone(); }));
}

}  // namespace
