// Taking up waiting meeting reviews from the real history: which entry is
// reviewed next, what first pass it is given, and when nothing starts.

#include "action_fixture.h"

namespace {

using namespace store_test;
using app::RecordingPhase;
using Mode = core::TranscriptionMode;
using ReviewState = app::MeetingQualityReviewState;

// One call to the review scheduler, with its arguments held by value so that a test can look at
// them after the store has moved on. Of the history entry only the ID is kept.
struct Scheduled {
    base::UUID entry;
    core::TranscriptionResult primary;
    std::filesystem::path audio;
    std::vector<core::TranscriptAlias> aliases;
};

class MeetingReviewResumeTest : public ActionFixture {
protected:
    // Filled in call order by the hook that build() installs. It is not emptied between stores, so
    // a test that builds several sees the calls of them all.
    std::vector<Scheduled> scheduled;

    void SetUp() override { h.preferences.setReviewLongMeetings(true); }

    // Hides the base fixture's build() to put a recorder in the scheduler's place. The recorder
    // starts no task and tells the store of none, so a test that needs a running review has to
    // register one through setMeetingQualityReview.
    app::AppStore& build() {
        return ActionFixture::build([this](app::AppStoreDependencies& deps) {
            deps.scheduleMeetingQualityReview = [this](const app::HistoryEntry& entry,
                                                       core::TranscriptionResult primary, std::filesystem::path audio,
                                                       std::vector<core::TranscriptAlias> aliases) {
                scheduled.push_back({entry.id, std::move(primary), std::move(audio), std::move(aliases)});
            };
        });
    }

    // Added newest last: history lists it first.
    app::HistoryEntry meeting(ReviewState state, bool withWords = true, bool withRecording = true) {
        app::HistoryEntry made;
        made.id = base::UUID::random();
        // The date grows with the size of the history: the first entry is at the start date, the
        // third two minutes later. No two meetings of a test tie for newest.
        made.createdAt = startDate() + std::chrono::minutes(history.entries().size());
        made.text = "Shown text";
        made.rawText = "raw text";
        made.modelID = core::SpeechModelID("local.parakeet-unified-en-batch");
        made.mode = Mode::meeting;
        made.bundleIdentifier = "org.gnome.Meetings";
        made.audioDuration = 900;
        made.processingTime = 30;
        made.modelConfidence = 0.8;
        if (withWords) made.words = {core::TranscriptWord{"raw", 0, 0.5, 0.9, made.modelID}};
        if (withRecording) made.recordingPath = recording(made.id).string();
        made.meetingQualityReport = app::MeetingQualityReport{};
        made.meetingQualityReport->state = state;
        history.add(made, std::nullopt);
        // The caller gets a copy. A change to it reaches the store only through history.replace.
        return made;
    }
};

// The three entries are a minute apart, and the middle one already has its outcome. The order
// expected is therefore the third, then the first: a running state left in the history counts as
// waiting, keptPrimary does not.
TEST_F(MeetingReviewResumeTest, TheNewestWaitingMeetingIsReviewedThenTheNextOne) {
    auto older = meeting(ReviewState::running);  // left running by a quit
    meeting(ReviewState::keptPrimary);
    auto newer = meeting(ReviewState::pending);
    auto& store = build();

    store.resumePendingMeetingReview();
    // An assertion that stops the test, because the lines below index into the vector.
    ASSERT_EQ(scheduled.size(), 1u);
    EXPECT_EQ(scheduled[0].entry, newer.id);
    EXPECT_EQ(scheduled[0].audio, *newer.recordingPath);
    EXPECT_EQ(scheduled[0].primary.text, "raw text");
    EXPECT_EQ(scheduled[0].primary.rawText, "raw text");
    EXPECT_EQ(scheduled[0].primary.metrics.audioDuration, 900);
    // The history entry built above carries no load time, so the rebuilt first pass reports zero,
    // while the audio duration of 900 is carried over.
    EXPECT_EQ(scheduled[0].primary.metrics.modelLoadTime, 0);
    EXPECT_EQ(scheduled[0].primary.words, newer.words);

    // While its review runs, nothing more starts.
    app::StoreTaskSet reviews{h.executor};
    // The body has nothing to do. The task stands for a running review because the next line
    // registers it with the store, under the ID of the meeting it belongs to.
    auto review = reviews.start([]() -> base::Async<void> { co_return; }());
    store.setMeetingQualityReview(review, newer.id);
    store.resumePendingMeetingReview();
    EXPECT_EQ(scheduled.size(), 1u);

    // That review ended and wrote its outcome: the older meeting is next.
    auto reviewed = newer;
    // The outcome has to be in the history before the next resume. Were the entry still pending,
    // it would again be the newest one waiting.
    reviewed.meetingQualityReport->state = ReviewState::improved;
    history.replace(reviewed, std::nullopt);
    // Task and entry ID are cleared together, which frees the store to take up another review.
    store.setMeetingQualityReview(nullptr, std::nullopt);
    store.resumePendingMeetingReview();
    ASSERT_EQ(scheduled.size(), 2u);
    EXPECT_EQ(scheduled[1].entry, older.id);
    h.executor.runUntilIdle();
}

// The one meeting that can be reviewed is the oldest, so the store meets the three unusable ones
// first: one without words, one whose file is gone, one whose file lies elsewhere. Scheduling the
// oldest shows that each was passed over and did not end the search.
TEST_F(MeetingReviewResumeTest, EntriesThatCannotBeReviewedDoNotHoldUpTheOthers) {
    auto waiting = meeting(ReviewState::pending);
    meeting(ReviewState::pending, /*withWords=*/false);
    auto gone = meeting(ReviewState::pending);
    // Only the file goes; the entry still names its path.
    std::filesystem::remove(*gone.recordingPath);
    auto outside = meeting(ReviewState::pending);
    history.replace(
        [&] {
            auto moved = outside;
            // The path begins with the recordings directory, but the ".." step leads out to its
            // parent. A plain comparison of prefixes would take it for a recording of the store.
            moved.recordingPath =
                recordingFiles.directory().string() + "/../" + base::UUID::random().uuidString() + ".wav";
            // The file is really written, so the entry cannot be passed over merely for a missing
            // recording.
            std::ofstream(*moved.recordingPath) << "RIFF";
            return moved;
        }(),
        std::nullopt);
    auto& store = build();
    store.resumePendingMeetingReview();
    ASSERT_EQ(scheduled.size(), 1u);
    EXPECT_EQ(scheduled[0].entry, waiting.id);
}

// The entry holds both "raw text" and an original raw text, and the original fills both text
// fields of the first pass. Of the two vocabulary entries, only the one scoped to
// org.gnome.Meetings, the bundle that meeting() sets, gives an alias.
TEST_F(MeetingReviewResumeTest, TheReviewStartsFromTheOriginalRawTextAndTheMeetingsAliases) {
    auto entry = meeting(ReviewState::pending);
    entry.originalRawText = "original first pass";
    history.replace(entry, std::nullopt);
    run(vocabulary.load());
    vocabulary.setEntries({
        core::VocabularyEntry(base::UUID::random(), "Grafana", {"graph ana"},
                              core::VocabularyScope::bundles({"org.gnome.Meetings"}), core::VocabularySource::manual,
                              startDate(), 0),
        core::VocabularyEntry(base::UUID::random(), "Kubernetes", {"cube net ease"},
                              core::VocabularyScope::bundles({"org.mozilla.firefox"}), core::VocabularySource::manual,
                              startDate(), 0),
    });
    auto& store = build();
    store.resumePendingMeetingReview();
    ASSERT_EQ(scheduled.size(), 1u);
    EXPECT_EQ(scheduled[0].primary.text, "original first pass");
    EXPECT_EQ(scheduled[0].primary.rawText, "original first pass");
    ASSERT_EQ(scheduled[0].aliases.size(), 1u);
    EXPECT_EQ(scheduled[0].aliases[0].written, "Grafana");
}

// The same waiting meeting stays in the history for all four cases, so there is something to start
// each time and only the case's setup holds it back.
TEST_F(MeetingReviewResumeTest, NothingStartsWhileReviewsAreOffOrTheStoreIsBusy) {
    meeting(ReviewState::pending);
    struct Case {
        const char* name;
        std::function<void(app::AppStore&)> setup;
    } cases[] = {
        {"reviews off", [&](app::AppStore&) { h.preferences.setReviewLongMeetings(false); }},
        {"recording", [](app::AppStore& store) { store.setRecordingPhase(RecordingPhase::recording(startDate())); }},
        {"transcribing a file",
         [](app::AppStore& store) { store.setRecordingPhase(RecordingPhase::transcribingFile()); }},
        {"a start pending", [](app::AppStore& store) { store.setStartPending(true); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first case leaves reviews off, so they are turned on again for the others. This
        // comes before build() because turning them on with a store alive would itself resume a
        // review.
        h.preferences.setReviewLongMeetings(true);
        auto& store = build();
        c.setup(store);
        store.resumePendingMeetingReview();
        EXPECT_TRUE(scheduled.empty());
        // Each case gets a store of its own, so a phase or a pending start set by one case does
        // not carry over to the next.
        h.destroyStore();
    }
}

// Reviews are off when the store is built, and the test never calls resumePendingMeetingReview.
// The one scheduled review therefore comes from the change of the preference alone.
TEST_F(MeetingReviewResumeTest, TurningReviewsOnResumesAndOffCancelsTheRunningOne) {
    h.preferences.setReviewLongMeetings(false);
    auto entry = meeting(ReviewState::pending);
    auto& store = build();
    h.preferences.setReviewLongMeetings(true);
    ASSERT_EQ(scheduled.size(), 1u);

    app::StoreTaskSet reviews{h.executor};
    // The sleep is on the test clock, which this test does not advance, so only a cancel ends the
    // task. The clock is passed as a parameter because a capture would live in the temporary
    // lambda, which is gone once this statement ends, while the coroutine still runs.
    auto review = reviews.start([](base::Clock& clock) -> base::Async<void> {
        co_await base::sleepAsync(std::chrono::hours(1), clock);
    }(h.clock));
    store.setMeetingQualityReview(review, entry.id);
    h.preferences.setReviewLongMeetings(false);
    // The cancel is marked at once, but the coroutine ends only when the executor runs it, hence
    // the wait below.
    EXPECT_TRUE(review->isCancelled());
    ASSERT_TRUE(h.runUntil([&] { return review->isDone(); }));
}

}  // namespace
