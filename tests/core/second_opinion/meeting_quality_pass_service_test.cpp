// The background pass over a scripted coordinator and the real checkpoint
// store: every ending of the outcome table, resuming after a cancel, a
// restart or a deferral, the resource gate before every unit, and a failing
// save that only costs resumability.

#include "core/second_opinion/meeting_quality_pass_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/concurrency/sleep.h"
#include "core/catalog/vantoril_models.h"
#include "core/second_opinion/meeting_quality_pass_policy.h"
#include "support/common/temp_dir.h"

namespace vantoril::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using State = MeetingQualityReviewState;
using Reason = MeetingQualitySkipReason;

const base::UUID kID = *base::UUID::fromString("6F9619FF-8B86-4011-B42D-00C04FC964FF");
const SpeechModelID& kPrimary = VantorilModels::parakeetTDTSpanishBatch;
const SpeechModelID& kSecondary = VantorilModels::nemotronLatin2240;

// Ten units of a minute, one primary word in each.
std::vector<MeetingQualityUnit> tenUnits() { return MeetingQualityPassPolicy::plan(600, {}, 0.25); }

TranscriptionResult primaryResult() {
    std::vector<TranscriptWord> words;
    // One word 10 s into each minute, so unit 3 holds "p3" from 190 to 190.5. The span in reviewOf
    // is computed the same way from the unit's start and must keep matching these times.
    for (int i = 0; i < 10; ++i) {
        words.push_back({.text = "p" + std::to_string(i),
                         .startTime = i * 60 + 10.0,
                         .endTime = i * 60 + 10.5,
                         .sourceModelID = kPrimary});
    }
    TranscriptionMetrics metrics;
    metrics.audioDuration = 600;
    return TranscriptionResult("p", std::nullopt, kPrimary, {SpeechLanguage::spanish}, {}, words, metrics);
}

// Unit i's review: even units recover one word into five.
MeetingQualityUnitReview reviewOf(const MeetingQualityUnit& unit) {
    MeetingQualityUnitReview review{.unit = unit, .decisions = {}, .unstable = false, .processingTime = 2};
    MeetingQualitySpanDecision d{.startTime = unit.startTime + 10,
                                 .endTime = unit.startTime + 10.5,
                                 .action = MeetingQualityAction::keptPrimary,
                                 .originalWordCount = 1,
                                 .replacementWords = {}};
    // The five words start 0.1 s apart and the last ends at 10.45 s into the unit, inside the span
    // that ends at 10.5. Odd units keep their word, so a complete pass gives 5 * 5 + 5 = 30 words.
    if (unit.index % 2 == 0) {
        d.action = MeetingQualityAction::deletionRecovery;
        for (int k = 0; k < 5; ++k) {
            const double t = unit.startTime + 10 + k * 0.1;
            d.replacementWords.push_back(
                {.text = "r" + std::to_string(k), .startTime = t, .endTime = t + 0.05, .sourceModelID = kPrimary});
        }
    }
    review.decisions.push_back(d);
    return review;
}

// Plans ten units and reviews them as scripted; records what it was asked.
class ScriptedCoordinator final : public MeetingQualityCoordinating {
public:
    std::optional<MeetingQualityPreparation> preparation =
        MeetingQualityPreparation{.units = tenUnits(), .secondaryModelID = kSecondary};
    Reason reason = Reason::none;
    // Runs before unit `index` is reviewed; may throw or wait.
    std::map<std::int64_t, std::function<void()>> before;
    // A unit is entered after its hook has returned, so one whose hook throws is missing from the
    // list. The vector has no lock; tests that run the pass in the background read it after
    // waiting for the task.
    std::vector<std::int64_t> reviewed;
    std::atomic<int> releases{0};

    std::pair<std::optional<MeetingQualityPreparation>, Reason> prepareMeetingQualityPass(
        const fs::path&, const TranscriptionResult&, const std::vector<SpeechLanguage>&) override {
        // The arguments are ignored: a test decides the outcome by setting the two fields before
        // it starts the pass.
        return {preparation, reason};
    }
    MeetingQualityUnitReview reviewMeetingQualityUnit(const fs::path&, const MeetingQualityUnit& unit,
                                                      const std::vector<TranscriptWord>& words,
                                                      const std::vector<SpeechLanguage>& languages,
                                                      const SpeechModelID& secondary) override {
        // The whole primary is expected with every unit, not just the one word that lies in it.
        EXPECT_EQ(words.size(), 10u);
        EXPECT_EQ(languages, std::vector<SpeechLanguage>{SpeechLanguage::spanish});
        EXPECT_EQ(secondary, kSecondary);
        if (const auto found = before.find(unit.index); found != before.end()) found->second();
        reviewed.push_back(unit.index);
        return reviewOf(unit);
    }
    void releaseMeetingQualityPass(const fs::path&) noexcept override { ++releases; }
};

// A state that passes the resource gate. Tests that want a refusal start from it and spoil one
// value.
DiagnosticSystemState healthy() {
    DiagnosticSystemState s;
    s.freeMemoryMB = 8192;
    s.thermal = DiagnosticThermalState::nominal;
    return s;
}

class MeetingQualityPassServiceTest : public ::testing::Test {
protected:
    test_support::TempDir dir;
    fs::path recording = dir / "meeting.wav";
    MeetingQualityCheckpointStore store{dir / "MeetingQuality"};
    ScriptedCoordinator coordinator;
    // Counted by the default systemState below. A test that assigns another function no longer
    // moves this counter.
    std::atomic<int> samples{0};
    std::function<DiagnosticSystemState()> systemState = [this] {
        ++samples;
        return healthy();
    };
    // The lambda looks systemState up at each call, so a function assigned later in a test reaches
    // the service that already exists. The service is declared after the coordinator and the store
    // because it is built from them.
    MeetingQualityPassService service{coordinator, store, [this] { return systemState(); }};
    const TranscriptionResult primary = primaryResult();

    // The recording needs a real size and time, since the checkpoint's identity is taken from it.
    // Rewriting it during a test would make stored checkpoints misfit.
    void SetUp() override { std::ofstream(recording) << "RIFF"; }

    MeetingQualityPassOutcome run() { return service.review(kID, recording, primary, {SpeechLanguage::spanish}); }

    // The checkpoint a pass over this recording and plan would accept.
    MeetingQualityCheckpoint expectedCheckpoint() const {
        // These values have to agree with what the service puts together for the same run; if one
        // differs, the stored reviews are discarded and the resume tests review ten units.
        return {.policyVersion = 2,
                .identity = MeetingQualityCheckpoint::SourceIdentity::of(recording),
                .primaryModelID = kPrimary,
                .secondaryModelID = kSecondary,
                .units = tenUnits(),
                .completedReviews = {}};
    }
    void storeReviews(std::initializer_list<std::int64_t> indices, MeetingQualityCheckpoint c) {
        // Reviews are stored in the order of the indices given, which need not be ascending. The
        // checkpoint is taken by value, so the caller's copy stays without them.
        for (const auto i : indices) c.completedReviews.push_back(reviewOf(tenUnits()[static_cast<std::size_t>(i)]));
        store.save(c, kID);
    }
    // read throws when there is no file, so this is for moments when a checkpoint must exist;
    // checkpointExists answers the other question.
    std::size_t storedReviews() const { return store.read(kID).completedReviews.size(); }
    bool checkpointExists() const { return fs::exists(fs::symlink_status(store.path(kID))); }
};

TEST_F(MeetingQualityPassServiceTest, NoPreparationKeepsThePrimaryWithoutReleasing) {
    struct Case {
        Reason reason;
        State state;
    };
    for (const Case c :
         {Case{Reason::secondaryNotInstalled, State::keptPrimary}, Case{Reason::insufficientMemory, State::keptPrimary},
          Case{Reason::cancelled, State::pending}}) {
        coordinator.preparation.reset();
        coordinator.reason = c.reason;
        // The stored checkpoint would fit this recording, yet the report must count 0 units:
        // without a preparation there is no plan to hold it against. A cancel leaves the review
        // pending, the other two reasons settle it as keptPrimary.
        storeReviews({0}, expectedCheckpoint());
        const auto outcome = run();
        EXPECT_EQ(outcome.result, primary);
        EXPECT_EQ(outcome.report, (MeetingQualityReport{.state = c.state,
                                                        .skipReason = c.reason,
                                                        .unitCount = 0,
                                                        .reviewedUnitCount = 0,
                                                        .languageRepairCount = 0,
                                                        .deletionRecoveryCount = 0,
                                                        .keptSpanCount = 0,
                                                        .processingTime = 0}));
        EXPECT_FALSE(outcome.deferred);
        // Nothing was prepared, so there is nothing to release.
        EXPECT_EQ(coordinator.releases, 0);
        EXPECT_TRUE(checkpointExists());  // untouched
    }
}

TEST_F(MeetingQualityPassServiceTest, ACompletedPassComposesCheckpointsEachUnitAndCleansUp) {
    // While unit k is reviewed, the checkpoint holds the k units before it.
    for (std::int64_t k = 0; k < 10; ++k) {
        // The hook runs before its unit is reviewed. Finding exactly k reviews at that point means
        // that the save after unit k - 1 was finished before unit k began.
        coordinator.before[k] = [this, k] {
            if (k == 0) {
                EXPECT_FALSE(checkpointExists());
            } else {
                EXPECT_EQ(storedReviews(), static_cast<std::size_t>(k));
            }
        };
    }
    const auto outcome = run();
    EXPECT_EQ(coordinator.reviewed, (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(samples, 10);  // the gate before every unit
    EXPECT_EQ(outcome.report.state, State::improved);
    EXPECT_EQ(outcome.report.deletionRecoveryCount, 5);
    EXPECT_EQ(outcome.report.keptSpanCount, 5);
    EXPECT_EQ(outcome.result.words.size(), 30u);
    EXPECT_FALSE(outcome.deferred);
    EXPECT_FALSE(checkpointExists());
    EXPECT_EQ(coordinator.releases, 1);

    // An empty plan composes at once and deletes an old checkpoint.
    storeReviews({0}, expectedCheckpoint());
    // The hooks from above are still set but cannot run, because no unit is left to review.
    coordinator.preparation->units.clear();
    const auto empty = run();
    EXPECT_EQ(empty.report.state, State::keptPrimary);
    EXPECT_EQ(empty.report.unitCount, 0);
    EXPECT_EQ(empty.result, primary);
    EXPECT_FALSE(checkpointExists());
    // An empty plan was still prepared, so it is released like a full one.
    EXPECT_EQ(coordinator.releases, 2);
}

TEST_F(MeetingQualityPassServiceTest, StoredReviewsAreNotDoneAgain) {
    // Three of ten stored; the pass is cancelled (in a unit, cooperatively) after two more.
    storeReviews({0, 4, 7}, expectedCheckpoint());
    std::mutex mutex;
    std::condition_variable changed;
    bool inUnit = false;
    coordinator.before[3] = [&] {
        {
            std::lock_guard lock(mutex);
            inUnit = true;
        }
        changed.notify_all();
        base::sleepFor(60s);  // ends with a cancellation error when the task is cancelled
    };
    auto task = service.start(kID, recording, primary, {SpeechLanguage::spanish});
    {
        std::unique_lock lock(mutex);
        // Cancelling earlier could stop the pass before unit 3, and the counts below would then
        // depend on timing.
        ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return inUnit; }));
    }
    task.cancel();
    const auto outcome = task.wait();
    EXPECT_EQ(coordinator.reviewed, (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(outcome.report.state, State::pending);
    EXPECT_EQ(outcome.report.skipReason, Reason::cancelled);
    EXPECT_FALSE(outcome.deferred);
    EXPECT_EQ(outcome.report.unitCount, 10);
    EXPECT_EQ(outcome.report.reviewedUnitCount, 5);
    // Five reviews of 2 s each. The three that were read from the checkpoint count with the time
    // they took when they were made.
    EXPECT_DOUBLE_EQ(outcome.report.processingTime, 10);
    EXPECT_EQ(outcome.result, primary);
    EXPECT_EQ(storedReviews(), 5u);
    EXPECT_EQ(coordinator.releases, 1);

    // After a restart (a new store and service over the same folder) the
    // pass reviews only the five open units and composes all ten.
    coordinator.before.clear();
    coordinator.reviewed.clear();
    MeetingQualityCheckpointStore reopened(store.root());
    MeetingQualityPassService restarted(coordinator, reopened, healthy);
    const auto resumed = restarted.review(kID, recording, primary, {SpeechLanguage::spanish});
    EXPECT_EQ(coordinator.reviewed, (std::vector<std::int64_t>{3, 5, 6, 8, 9}));
    EXPECT_EQ(resumed.report.state, State::improved);
    EXPECT_EQ(resumed.report.unitCount, 10);
    // The even units come from three places: 0 and 4 were stored at the start, 2 was reviewed
    // before the cancel, 6 and 8 after the restart.
    EXPECT_EQ(resumed.report.deletionRecoveryCount, 5);
    EXPECT_FALSE(checkpointExists());

    // Every unit stored: nothing reviewed, nothing sampled, composed at once.
    coordinator.reviewed.clear();
    storeReviews({9, 8, 7, 6, 5, 4, 3, 2, 1, 0}, expectedCheckpoint());
    samples = 0;
    const auto whole = run();
    EXPECT_TRUE(coordinator.reviewed.empty());
    // The gate belongs to a unit about to be reviewed, so a pass with no open units does not ask
    // for the system state.
    EXPECT_EQ(samples, 0);
    EXPECT_EQ(whole.report.state, State::improved);
    EXPECT_FALSE(checkpointExists());
}

TEST_F(MeetingQualityPassServiceTest, ACancelBetweenUnitsStopsBeforeTheNextOne) {
    // Unit 2 finishes normally after the cancel; the pass stops before unit 3.
    std::mutex mutex;
    std::condition_variable changed;
    bool inUnit = false;
    bool cancelled = false;
    // This waits on a plain condition variable that knows nothing of the task's cancellation,
    // unlike the sleep in the test above. The unit therefore ends normally once `cancelled` is
    // set.
    coordinator.before[2] = [&] {
        std::unique_lock lock(mutex);
        inUnit = true;
        changed.notify_all();
        changed.wait(lock, [&] { return cancelled; });
    };
    auto task = service.start(kID, recording, primary, {SpeechLanguage::spanish});
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return inUnit; }));
        // Both steps happen under the lock the hook needs to wake up. Unit 2 can therefore not
        // finish before the cancel has been requested, which would let unit 3 start.
        task.cancel();
        cancelled = true;
    }
    changed.notify_all();
    const auto outcome = task.wait();
    EXPECT_EQ(coordinator.reviewed, (std::vector<std::int64_t>{0, 1, 2}));
    EXPECT_EQ(outcome.report.state, State::pending);
    EXPECT_EQ(outcome.report.reviewedUnitCount, 3);
    // The review finished after the cancel is saved as well, so a later pass does not repeat unit
    // 2.
    EXPECT_EQ(storedReviews(), 3u);
}

TEST_F(MeetingQualityPassServiceTest, ACheckpointOfAnotherRunIsDiscarded) {
    auto other = expectedCheckpoint();
    other.primaryModelID = SpeechModelID{"local.parakeet-tdt-v3"};
    storeReviews({0, 1, 2}, other);
    // Checked before the first unit is done, and so before this pass has saved anything: the file
    // can only be missing because the old one was deleted.
    coordinator.before[0] = [this] { EXPECT_FALSE(checkpointExists()); };  // deleted on reading
    const auto outcome = run();
    EXPECT_EQ(coordinator.reviewed.size(), 10u);
    EXPECT_EQ(outcome.report.state, State::improved);
}

TEST_F(MeetingQualityPassServiceTest, StoppingBetweenOrInUnitsKeepsOrDropsTheCheckpoint) {
    struct Case {
        const char* name;
        std::function<void()> onFourthUnit;
        std::function<DiagnosticSystemState()> state;  // per sample; may fail after some units
        State expectedState;
        Reason expectedReason;
        bool deferred;
        bool checkpointKept;
    };
    int sampled = 0;
    // Samples 1 to 3 are healthy and let units 0 to 2 through. The fourth, taken before unit 3, is
    // critical, so that unit's hook is not reached.
    auto failsAfterThree = [&] {
        DiagnosticSystemState s = healthy();
        if (++sampled > 3) s.thermal = DiagnosticThermalState::critical;
        return s;
    };
    // A deferral and a cancel give the same state and reason and differ in the deferred flag
    // alone. Of the two failed endings, a decoder error keeps the finished reviews for another
    // try, while lost resources drop them.
    const Case cases[] = {
        {"deferred", [] { throw MeetingReviewDeferral(); }, healthy, State::pending, Reason::cancelled, true, true},
        {"cancelled", [] { throw base::CancellationError(); }, healthy, State::pending, Reason::cancelled, false, true},
        {"decoder failed", [] { throw std::runtime_error("decoder failed"); }, healthy, State::failedOpen,
         Reason::failed, false, true},
        {"resources gone", [] {}, failsAfterThree, State::failedOpen, Reason::insufficientMemory, false, false},
    };
    for (const auto& c : cases) {
        coordinator.before = {{3, c.onFourthUnit}};
        coordinator.reviewed.clear();
        coordinator.releases = 0;
        sampled = 0;
        systemState = c.state;
        const auto outcome = run();
        EXPECT_EQ(outcome.report.state, c.expectedState) << c.name;
        EXPECT_EQ(outcome.report.skipReason, c.expectedReason) << c.name;
        EXPECT_EQ(outcome.deferred, c.deferred) << c.name;
        EXPECT_EQ(outcome.result, primary) << c.name;
        EXPECT_EQ(outcome.report.unitCount, 10) << c.name;
        EXPECT_EQ(outcome.report.reviewedUnitCount, 3) << c.name;
        // Repairs and kept spans are counted when a result is composed. A pass that stops early
        // reports the units it reviewed but neither of these.
        EXPECT_EQ(outcome.report.deletionRecoveryCount + outcome.report.keptSpanCount, 0) << c.name;
        EXPECT_EQ(coordinator.releases, 1) << c.name;
        EXPECT_EQ(checkpointExists(), c.checkpointKept) << c.name;
        if (c.checkpointKept) EXPECT_EQ(storedReviews(), 3u) << c.name;
        // Without this the next case would resume from the three stored reviews instead of
        // starting at unit 0. Where the pass already deleted the file, removing it again does no
        // harm.
        store.remove(kID);
    }
    // The gate failing before the first unit counts only stored reviews.
    storeReviews({5}, expectedCheckpoint());
    systemState = [] {
        auto s = healthy();
        s.freeMemoryMB = 2047;
        return s;
    };
    coordinator.reviewed.clear();
    const auto outcome = run();
    EXPECT_TRUE(coordinator.reviewed.empty());
    // The one review counted is the stored one for unit 5; its 2 s are the whole processing time.
    // The checkpoint is dropped even though this run added nothing to it.
    EXPECT_EQ(outcome.report.reviewedUnitCount, 1);
    EXPECT_DOUBLE_EQ(outcome.report.processingTime, 2);
    EXPECT_FALSE(checkpointExists());
}

TEST_F(MeetingQualityPassServiceTest, AFailedSaveStopsCheckpointingButNotThePass) {
    // A file where the folder should be makes the first save fail.
    std::ofstream(store.root()) << "in the way";
    coordinator.before[1] = [this] { fs::remove(store.root()); };  // later saves could succeed
    for (std::int64_t k = 2; k < 10; ++k) {
        // With the obstacle gone since unit 1, another save would create the folder. Its absence
        // in units 2 to 9 shows that no save was tried again after the first failure.
        coordinator.before[k] = [this] { EXPECT_FALSE(fs::exists(store.root())); };
    }
    const auto outcome = run();
    EXPECT_EQ(coordinator.reviewed.size(), 10u);
    EXPECT_EQ(outcome.report.state, State::improved);
    // The reviews are also held in memory, so the composed result is complete without a
    // checkpoint.
    EXPECT_EQ(outcome.result.words.size(), 30u);
}

}  // namespace
}  // namespace vantoril::core
