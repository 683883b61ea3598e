// What the store knows about each model, and keeping the selected model
// warm: the debounced prewarm, its slow notice and the loading text.

#include <utility>

#include "app/store/app_store.h"
#include "app/stores/app_preferences.h"
#include "base/concurrency/cancellation.h"
#include "base/concurrency/task.h"
#include "base/log/logger.h"
#include "core/catalog/vantoril_models.h"
#include "app/models/application_identity.h"

namespace vantoril::app {

namespace {

// Built on first use, so it does not depend on the order in which other files' statics are set up.
const base::Logger& modelsLog() {
    static const base::Logger log(std::string(kApplicationID), "models");
    return log;
}

// `bytes` stays empty when the model is not installed or the caller did not ask for the size.
struct InstallState {
    bool installed = false;
    std::optional<std::int64_t> bytes;
};

// The coordinator answers on threads of its own.
base::Async<InstallState> installState(TranscriptionCoordinating& coordinator, core::SpeechModelID model,
                                       bool withSize) {
    InstallState state;
    auto installed = coordinator.isInstalled(model);
    state.installed = co_await installed;
    // The size takes a second question to the coordinator, so it is asked only for an installed
    // model and a caller that wants it.
    if (state.installed && withSize) {
        auto bytes = coordinator.installedSizeBytes(model);
        state.bytes = co_await bytes;
    }
    co_return state;
}

// Without a `default`, compilers that check switches can point out a delay added to the enum but
// not here. The last return covers a value outside the enum.
cloud::RealtimeDelay cloudDelay(RealtimeDelay delay) {
    switch (delay) {
        case RealtimeDelay::minimal: return cloud::RealtimeDelay::minimal;
        case RealtimeDelay::low: return cloud::RealtimeDelay::low;
        case RealtimeDelay::medium: return cloud::RealtimeDelay::medium;
        case RealtimeDelay::high: return cloud::RealtimeDelay::high;
        case RealtimeDelay::xhigh: return cloud::RealtimeDelay::xhigh;
    }
    return cloud::RealtimeDelay::low;
}

}  // namespace

// Asks about one model after another and writes each state as soon as it is known, so a slow
// answer delays the models behind it but not those before.
base::Async<void> AppStore::refreshModelStates() {
    using Kind = ModelRuntimeState::Status::Kind;
    using Status = ModelRuntimeState::Status;
    // Every wait below may outlast the store. The lifetime is a local taken before the first one,
    // so it can be asked before any member is touched again.
    const StoreLifetime life = lifetime();
    for (const auto& descriptor : core::VantorilModels::all()) {
        if (life.expired()) co_return;
        // A running download reports this model's state itself; writing here would overwrite its
        // progress.
        if (downloadTasks().count(descriptor.id) != 0) continue;
        ModelRuntimeState state{descriptor.id, Status::of(Kind::notInstalled), std::nullopt};
        if (descriptor.location == core::ModelLocation::cloud) {
            const auto& credential = openAICredentialState();
            switch (credential.kind()) {
                case OpenAICredentialState::Kind::valid: state.status = Status::of(Kind::ready); break;
                case OpenAICredentialState::Kind::invalid: state.status = Status::failed(credential.message()); break;
                // A key that is neither confirmed nor refused counts as configured; without a key
                // the cloud model shows as not installed.
                default: state.status = Status::of(hasOpenAIKey() ? Kind::configured : Kind::notInstalled); break;
            }
        } else if (descriptor.integrationStatus == core::ModelIntegrationStatus::researchOnly) {
            state.status = Status::of(Kind::researchOnly);
        } else {
            // Copied before the wait so that the two counts can be compared after it: 2 before and
            // 3 after means a download began meanwhile, and the probe's answer is dropped. A model
            // without a count yet starts at 0.
            const std::uint64_t downloadsBefore = downloadsBegun_[descriptor.id];
            auto probe = installState(deps_.coordinator, descriptor.id, true);
            InstallState installed = co_await probe;
            if (life.expired()) co_return;
            // A download that began while the engine was asked owns the
            // model's state now, also once it ended (its failure stays told).
            if (downloadsBegun_[descriptor.id] != downloadsBefore) continue;
            if (installed.installed) {
                state.status = Status::of(Kind::ready);
                state.installedBytes = installed.bytes;
            }
        }
        setModelState(std::move(state));
    }
}

// Does for the one recommended model what `refreshModelStates` does for the whole catalog, with
// the same download guard. It also gives way when cancelled, since an older answer must not
// overwrite a newer one.
base::Async<void> AppStore::refreshOnboardingModelState() {
    using Kind = ModelRuntimeState::Status::Kind;
    const StoreLifetime life = lifetime();
    if (!deps_.onboardingRecommendedModel) co_return;
    const core::SpeechModelID model = deps_.onboardingRecommendedModel();
    if (downloadTasks().count(model) != 0) co_return;
    const std::uint64_t downloadsBefore = downloadsBegun_[model];
    auto probe = installState(deps_.coordinator, model, true);
    InstallState installed = co_await probe;
    // A newer reconciliation replaced this one: it writes instead.
    if (life.expired() || base::isCancelled()) co_return;
    // So does a download that began meanwhile, also once it ended.
    if (downloadsBegun_[model] != downloadsBefore) co_return;
    setModelState(
        ModelRuntimeState{model, ModelRuntimeState::Status::of(installed.installed ? Kind::ready : Kind::notInstalled),
                          installed.installed ? installed.bytes : std::nullopt});
}

// Each call restarts the debounce, so a burst of changes ends in one prewarm. A call before
// bootstrap or during a recording returns before the cancel and leaves a waiting prewarm as it is.
void AppStore::schedulePrewarm() {
    if (!didBootstrap()) return;
    if (!recordingPhase().isIdleOrFailed()) return;
    if (const auto& task = prewarmTask()) task->cancel();
    // The lifetime is taken here and passed in, so the coroutine can tell that the store is gone
    // before it reads any member.
    prewarmTask_.assign(startTask(prewarmAfterDebounce(lifetime())), observation_);
}

base::Async<void> AppStore::prewarmAfterDebounce(StoreLifetime life) {
    if (life.expired()) co_return;
    try {
        co_await base::sleepAsync(deps_.timings.prewarmDebounce, deps_.sleepClock);
    } catch (const base::CancellationError&) {
        co_return;
    }
    // Checked again after the sleep: a cancel may arrive when the sleep has already ended and so
    // throws nothing.
    if (life.expired() || base::isCancelled()) co_return;
    auto prewarm = prewarmSelectedModelIfInstalled();
    co_await prewarm;
    // Not cancelled means no newer prewarm replaced this one.
    if (!life.expired() && !base::isCancelled() && prewarmTask()) prewarmTask_.assign(nullptr, observation_);
}

base::Async<void> AppStore::prewarmSelectedModelIfInstalled() {
    const StoreLifetime life = lifetime();
    if (!recordingPhase().isIdleOrFailed() || base::isCancelled()) co_return;
    // Read after the debounce, not when the prewarm was scheduled, so the last choice of a burst
    // is the one that gets loaded.
    const core::SpeechModelID model =
        preferences().resolvedModel(preferences().language(), preferences().mode(), std::nullopt);
    auto probe = installState(deps_.coordinator, model, false);
    InstallState installed = co_await probe;
    if (life.expired() || !installed.installed) co_return;
    bool succeeded = false;
    try {
        // A cancel that came during the probe stops here by throwing, before anything is
        // configured or loaded.
        base::checkCancellation();
        auto descriptor = core::VantorilModels::descriptor(model);
        // The coordinator gets the cloud settings before a cloud model is prepared; local models
        // skip this step.
        if (descriptor && descriptor->location == core::ModelLocation::cloud) {
            auto configure = configureCloud();
            co_await configure;
        }
        // Started right before the preparation, so the notice delay does not count the probe or
        // the cloud configuration.
        scheduleSlowPrewarmNotice(model);
        auto prepare = prepareModel(model, core::DiagnosticPrepareTrigger::prewarm);
        co_await prepare;
        succeeded = true;
    } catch (...) {
        // prepareModel has recorded readiness and diagnostics already.
    }
    if (life.expired()) co_return;
    // Reached after success and failure alike, so the notice timer is stopped in both cases.
    finishSlowPrewarmNotice(succeeded);
    if (succeeded) {
        modelsLog().info("Prewarmed {}", model.rawValue);
    } else {
        modelsLog().error("Model prewarm failed");
    }
}

// Clearing the flag along with the old timer keeps a notice from an earlier preparation from being
// answered with this one's result.
void AppStore::scheduleSlowPrewarmNotice(const core::SpeechModelID& model) {
    if (const auto& task = slowPrewarmNoticeTask()) task->cancel();
    slowPrewarmNoticeShown_.assign(false, observation_);
    slowPrewarmNoticeTask_.assign(startTask(showSlowPrewarmNotice(lifetime(), model)), observation_);
}

// Takes the model by value: the coroutine sleeps past the return of its caller, whose reference
// may no longer hold.
base::Async<void> AppStore::showSlowPrewarmNotice(StoreLifetime life, core::SpeechModelID model) {
    if (life.expired()) co_return;
    try {
        co_await base::sleepAsync(deps_.timings.slowPrewarmNoticeDelay, deps_.sleepClock);
    } catch (const base::CancellationError&) {
        co_return;
    }
    if (life.expired() || base::isCancelled()) co_return;
    // After the delay the notice is still true only if this same model is being prepared, and it
    // must not cover what a recording has to tell.
    if (!engineReadiness().isPreparing(model) || !recordingPhase().isIdleOrFailed()) co_return;
    // Tells `finishSlowPrewarmNotice` that a "preparing" notice is standing and needs an ending.
    slowPrewarmNoticeShown_.assign(true, observation_);
    if (launchOSChanged()) {
        setNotice("Preparing the speech model for Linux " + deps_.diagnostics.environment().os +
                  " \u2014 about a minute after a system update");
    } else {
        setNotice("Preparing the speech model \u2014 this can take a minute on the first launch");
    }
}

void AppStore::finishSlowPrewarmNotice(bool succeeded) {
    if (const auto& task = slowPrewarmNoticeTask()) task->cancel();
    slowPrewarmNoticeTask_.assign(nullptr, observation_);
    // A preparation that ended before the delay showed nothing, so its result is not announced
    // either.
    if (!slowPrewarmNoticeShown()) return;
    slowPrewarmNoticeShown_.assign(false, observation_);
    // The flag is already cleared at this point, so a result that arrives during a recording is
    // dropped, not told later.
    if (recordingPhase().isIdleOrFailed()) {
        setNotice(succeeded ? "Speech model ready" : "The speech model could not be prepared");
    }
}

// Gives text only while the store is idle and the engine is preparing. The causes are tried in
// order: with 3 GB free after a system update, the text names the disk and not the update.
std::optional<std::string> AppStore::engineLoadingDescription() const {
    if (!recordingPhase().is(RecordingPhase::Kind::idle)) return std::nullopt;
    if (engineReadiness().kind() != EngineReadiness::Kind::preparing) return std::nullopt;
    if (auto gb = lowDiskFreeGB()) {
        return "Loading the speech model\u2026 slow because the disk has only " + std::to_string(*gb) + " GB free";
    }
    if (launchOSChanged()) {
        return "Loading the speech model for Linux " + deps_.diagnostics.environment().os +
               "; the first load after a system update takes about a minute";
    }
    return std::string("Loading the speech model\u2026");
}

void AppStore::prewarmDictationCleanupIfNeeded(std::optional<core::TranscriptionMode> mode) {
    if (!deps_.dictationCleaner) return;
    if (!preferences().cleanDictation() || !preferences().smartDictationCleanup()) return;
    // An empty `mode` compares unequal to dictation and returns here too. Together with the checks
    // above, these are the conditions under which `cleanDictationIfNeeded` uses the cleaner.
    if (mode != core::TranscriptionMode::dictation) return;
    deps_.dictationCleaner->prewarm();
}

base::Async<void> AppStore::configureCloud() {
    // The preference counts whole minutes and the coordinator is given seconds: 30 becomes 1800.0.
    const auto limit = std::chrono::minutes(static_cast<int>(preferences().cloudSessionLimit()));
    auto configure = deps_.coordinator.configureCloud(cloudDelay(preferences().openAIRealtimeDelay()),
                                                      std::chrono::duration<double>(limit).count());
    co_await configure;
}

// Returns the text that tells the user why the model cannot be used, or nothing if it can. Nothing
// is also returned when the store has gone, so a caller must check its own lifetime before going
// on.
base::Async<std::optional<std::string>> AppStore::modelUnavailability(core::SpeechModelID model, bool isCloud,
                                                                      std::string cloudDisabled,
                                                                      std::string notInstalled) {
    const StoreLifetime life = lifetime();
    if (isCloud) {
        if (!preferences().cloudAllowed()) co_return cloudDisabled;
        // The failure is kept until the lifetime has been checked, then becomes the returned text
        // instead of an exception.
        std::exception_ptr refused;
        try {
            auto configure = configureCloud();
            co_await configure;
        } catch (...) {
            refused = std::current_exception();
        }
        if (life.expired()) co_return std::nullopt;
        if (refused) co_return base::describe(refused);
    }
    // Cloud models are asked as well, once configured.
    auto installedCheck = deps_.coordinator.isInstalled(model);
    const bool installed = co_await installedCheck;
    if (life.expired()) co_return std::nullopt;
    if (installed) co_return std::nullopt;
    // Only this refusal opens the models page; the two cloud refusals above leave the user where
    // they are.
    setDestination(AppDestination::models);
    co_return notInstalled;
}

}  // namespace vantoril::app
