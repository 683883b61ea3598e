// Model states, the debounced prewarm with its slow notice, and the loading
// text, on a manual clock.

#include <gtest/gtest.h>

#include "core/catalog/vantoril_models.h"
#include "store_harness.h"
#include "test_engine.h"

namespace {

using namespace store_test;
using app::RecordingPhase;
using StatusKind = app::ModelRuntimeState::Status::Kind;
using Status = app::ModelRuntimeState::Status;

// Takes the first match in catalogue order. A default ID comes back when there is none, and the
// refresh test needs a real one.
core::SpeechModelID researchOnlyModel() {
    for (const auto& d : core::VantorilModels::local()) {
        if (d.integrationStatus == core::ModelIntegrationStatus::researchOnly) return d.id;
    }
    return {};
}

// Counts the calls to prewarm() and does nothing else, so a test can tell whether the store asked
// for the cleanup to be warmed.
class CountingCleaner final : public app::DictationCleaning {
public:
    app::DictationCleanupAvailability availability() const override { return {}; }
    void prewarm() override { ++prewarms; }
    base::Async<app::DictationCleanupResult> clean(core::TranscriptionResult, core::SpeechLanguage,
                                                   base::Clock::Duration) override {
        // With no co_await or co_return in its body this is an ordinary function, so it throws at
        // the call itself and not when the result is awaited.
        throw std::logic_error("not used");
    }
    int prewarms = 0;
};

class ModelReadinessTest : public ::testing::Test {
protected:
    StoreHarness h;
    // Asked from the preferences and not written down, so the tests follow whatever model the
    // harness's settings lead to.
    core::SpeechModelID selected =
        h.preferences.resolvedModel(h.preferences.language(), h.preferences.mode(), std::nullopt);
    // A second local model that is sure to differ from the selected one: the Latin model, unless
    // that is the selected one, in which case the full model. No test installs it.
    core::SpeechModelID other = core::VantorilModels::nemotronLatin1120 == selected
                                    ? core::VantorilModels::nemotronFull1120
                                    : core::VantorilModels::nemotronLatin1120;
    std::shared_ptr<TestEngine> engine = h.engine;
    CountingCleaner cleaner;
    // The store is given the cleaner's address, so the cleaner is declared before it. The
    // destructor body destroys the store while the cleaner and the engine still exist.
    app::AppStore& store = h.build([this](app::AppStoreDependencies& deps) { deps.dictationCleaner = &cleaner; });
    ~ModelReadinessTest() override {
        engine->released = true;
        h.destroyStore();
    }

    // A preparation that lasts until the test lets it end.
    void holdPreparations() { engine->released = false; }
    // The count is the total since the engine was made, so a test with several preparations passes
    // a growing number. The ASSERT leaves only this helper; the calling test goes on.
    void waitForPreparation(int calls = 1) {
        ASSERT_TRUE(h.runUntil([&] { return engine->prepareCalls == calls; }));
    }
    void endPreparation() {
        engine->released = true;
        ASSERT_TRUE(
            h.runUntil([&] { return store.engineReadiness().kind() != app::EngineReadiness::Kind::preparing; }));
        // The readiness can change before the waiting tasks have finished, so the rest of the
        // posted work is run as well.
        h.executor.runUntilIdle();
    }
};

// The two conditions are tried one after the other: first a change before bootstrap, then one
// after it but during a recording. Neither leaves a task, and a second on the clock, well past the
// 0.15 s delay, brings no preparation.
TEST_F(ModelReadinessTest, RoutingChangesBeforeBootstrapOrWhileRecordingScheduleNothing) {
    engine->install(selected, 1);
    h.preferences.setLanguage(core::SpeechLanguage::german);
    EXPECT_EQ(store.prewarmTask(), nullptr);
    store.setDidBootstrap(true);
    store.setRecordingPhase(RecordingPhase::recording(startDate()));
    h.preferences.setLanguage(core::SpeechLanguage::french);
    EXPECT_EQ(store.prewarmTask(), nullptr);
    h.advanceSeconds(1);
    EXPECT_EQ(engine->prepareCalls, 0);
}

TEST_F(ModelReadinessTest, ABurstOfRoutingChangesPrewarmsOnceAfterTheLast) {
    engine->install(selected, 1);
    store.setDidBootstrap(true);
    store.schedulePrewarm();
    h.advanceSeconds(0.05);
    store.schedulePrewarm();
    h.advanceSeconds(0.05);
    store.schedulePrewarm();
    // The calls come at 0, 0.05 and 0.10 s. Counted from the first, the 0.15 s delay would end
    // during this step; counted from the last, it ends at 0.25 s. No call at 0.249 s and one at
    // 0.250 s show that each new call starts the wait afresh.
    h.advanceSeconds(0.149);
    EXPECT_EQ(engine->prepareCalls, 0);
    h.advanceSeconds(0.001);
    ASSERT_TRUE(h.runUntil([&] { return store.prewarmTask() == nullptr; }));
    EXPECT_EQ(engine->prepareCalls, 1);
    EXPECT_EQ(store.engineReadiness(), app::EngineReadiness::ready(selected));
    EXPECT_EQ(store.notice(), std::nullopt);
}

TEST_F(ModelReadinessTest, AModelThatIsNotInstalledIsNeverPreparedOrAnnounced) {
    auto prewarm = store.prewarmSelectedModelIfInstalled();
    prewarm.start(h.executor);
    ASSERT_TRUE(h.runUntil([&] { return prewarm.isDone(); }));
    // Goes past the three seconds after which a slow prewarm is announced, so a notice task left
    // waiting would show itself.
    h.advanceSeconds(5);
    EXPECT_EQ(engine->prepareCalls, 0);
    EXPECT_EQ(store.notice(), std::nullopt);
    EXPECT_EQ(store.slowPrewarmNoticeTask(), nullptr);
}

// The notice depends on the phase when the three seconds are up. In the last case a capture starts
// after one second, so nothing is shown at three, and no "ready" follows either, because that only
// closes an announcement that was made.
TEST_F(ModelReadinessTest, OnlyAPrewarmLongerThanThreeSecondsWhileIdleIsAnnounced) {
    engine->install(selected, 1);
    struct Case {
        double seconds;
        bool captureStartsAtOne;
        bool osChanged;
        std::optional<std::string> during;
        std::optional<std::string> after;
    } cases[] = {
        {2, false, false, std::nullopt, std::nullopt},
        {5, false, false, "Preparing the speech model \u2014 this can take a minute on the first launch",
         "Speech model ready"},
        {5, false, true, "Preparing the speech model for Linux 6.1 \u2014 about a minute after a system update",
         "Speech model ready"},
        {5, true, false, std::nullopt, std::nullopt},
    };
    // Grows by one with each case, since the cases share one engine and its count is never reset.
    int calls = 0;
    for (const auto& c : cases) {
        // All cases run on the same store, so notice, phase and system change are set afresh each
        // time.
        store.setNotice(std::nullopt);
        store.setRecordingPhase(RecordingPhase::idle());
        store.setLaunchOSChanged(c.osChanged);
        holdPreparations();
        auto prewarm = store.prewarmSelectedModelIfInstalled();
        prewarm.start(h.executor);
        waitForPreparation(++calls);
        if (c.captureStartsAtOne) {
            h.advanceSeconds(1);
            store.setRecordingPhase(RecordingPhase::preparing());
            h.advanceSeconds(c.seconds - 1);
        } else {
            h.advanceSeconds(c.seconds);
        }
        EXPECT_EQ(store.notice(), c.during) << c.seconds;
        endPreparation();
        ASSERT_TRUE(h.runUntil([&] { return prewarm.isDone(); }));
        EXPECT_EQ(store.notice(), c.after) << c.seconds;
        // The mark that a slow notice was shown must be gone after every prewarm; otherwise a
        // later quick one could announce "ready" without need.
        EXPECT_FALSE(store.slowPrewarmNoticeShown());
    }
}

TEST_F(ModelReadinessTest, AFailedSlowPrewarmSaysSo) {
    engine->install(selected, 1);
    engine->fails = true;
    holdPreparations();
    auto prewarm = store.prewarmSelectedModelIfInstalled();
    prewarm.start(h.executor);
    waitForPreparation();
    // Exactly three seconds is already long enough to count as slow.
    h.advanceSeconds(3);
    endPreparation();
    ASSERT_TRUE(h.runUntil([&] { return prewarm.isDone(); }));
    // result() would throw again what the coroutine let out. The failure is reported through the
    // notice and the readiness and goes no further.
    EXPECT_NO_THROW(prewarm.result());
    EXPECT_EQ(store.notice(), "The speech model could not be prepared");
    EXPECT_EQ(store.engineReadiness(), app::EngineReadiness::failed(selected));
}

// Local models take their status from what the engine has installed, the cloud model from key and
// credential: no key gives notInstalled, a key still being checked configured, an accepted one
// ready, and a refused one failed with its message.
TEST_F(ModelReadinessTest, TheRefreshDerivesEachModelsStatusFromEnginesAndTheKey) {
    engine->install(selected, 1234);
    // Installed on purpose: the status must stay researchOnly even when the files are there.
    engine->install(researchOnlyModel(), 99);
    const auto cloudID = core::VantorilModels::cloud().front().id;
    struct Case {
        app::OpenAICredentialState credential;
        bool hasKey;
        Status cloud;
    } cases[] = {
        {app::OpenAICredentialState::unchecked(), false, Status::of(StatusKind::notInstalled)},
        {app::OpenAICredentialState::checking(), true, Status::of(StatusKind::configured)},
        {app::OpenAICredentialState::valid(), true, Status::of(StatusKind::ready)},
        {app::OpenAICredentialState::invalid("Incorrect API key"), true, Status::failed("Incorrect API key")},
    };
    for (const auto& c : cases) {
        store.setOpenAICredentialState(c.credential);
        store.setHasOpenAIKey(c.hasKey);
        auto refresh = store.refreshModelStates();
        refresh.start(h.executor);
        ASSERT_TRUE(h.runUntil([&] { return refresh.isDone(); }));
        const auto& states = store.modelStates();
        EXPECT_EQ(states.at(cloudID), (app::ModelRuntimeState{cloudID, c.cloud, std::nullopt}));
        EXPECT_EQ(states.at(selected), (app::ModelRuntimeState{selected, Status::of(StatusKind::ready), 1234}));
        EXPECT_EQ(states.at(other),
                  (app::ModelRuntimeState{other, Status::of(StatusKind::notInstalled), std::nullopt}));
        EXPECT_EQ(states.at(researchOnlyModel()).status, Status::of(StatusKind::researchOnly));
        // Every model of the catalogue gets a state, installed or not.
        EXPECT_EQ(states.size(), core::VantorilModels::all().size());
    }
}

// The settings pile up, which shows their rank. The system change is still set when the low disk
// space is added, and the disk text wins; the recording then hides the text although the engine is
// still preparing.
TEST_F(ModelReadinessTest, TheLoadingTextAppearsOnlyWhileIdleAndPreparing) {
    EXPECT_EQ(store.engineLoadingDescription(), std::nullopt);
    store.setEngineReadiness(app::EngineReadiness::preparing(selected, startDate()));
    EXPECT_EQ(store.engineLoadingDescription(), "Loading the speech model\u2026");
    store.setLaunchOSChanged(true);
    EXPECT_EQ(store.engineLoadingDescription(),
              "Loading the speech model for Linux 6.1; the first load after a system update takes about a minute");
    store.setLowDiskFreeGB(3);
    EXPECT_EQ(store.engineLoadingDescription(),
              "Loading the speech model\u2026 slow because the disk has only 3 GB free");
    store.setRecordingPhase(RecordingPhase::recording(startDate()));
    EXPECT_EQ(store.engineLoadingDescription(), std::nullopt);
}

// Only the first case meets all three conditions, and each other case breaks just one. A missing
// mode does not count as dictation.
TEST_F(ModelReadinessTest, TheCleanupIsWarmedForDictationWithBothPreferencesOn) {
    struct Case {
        bool clean, smart;
        std::optional<core::TranscriptionMode> mode;
        int prewarms;
    } cases[] = {
        {true, true, core::TranscriptionMode::dictation, 1},
        {true, true, core::TranscriptionMode::notes, 0},
        {true, true, std::nullopt, 0},
        {true, false, core::TranscriptionMode::dictation, 0},
        {false, true, core::TranscriptionMode::dictation, 0},
    };
    for (const auto& c : cases) {
        h.preferences.setCleanDictation(c.clean);
        h.preferences.setSmartDictationCleanup(c.smart);
        // The cleaner is shared by the cases, so its count starts again from zero. The executor is
        // not run before the check: the prewarm has to happen within the call.
        cleaner.prewarms = 0;
        store.prewarmDictationCleanupIfNeeded(c.mode);
        EXPECT_EQ(cleaner.prewarms, c.prewarms);
    }
}

}  // namespace
