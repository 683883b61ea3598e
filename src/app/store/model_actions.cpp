// The Models page's actions: downloading, pausing (by cancelling the
// download's task), removing and choosing a speech model.

#include <utility>

#include "app/store/app_store.h"
#include "base/concurrency/cancellation.h"
#include "core/catalog/vantoril_models.h"
#include "base/error/error.h"

namespace vantoril::app {

namespace {

using Status = ModelRuntimeState::Status;
using Kind = ModelRuntimeState::Status::Kind;

base::Async<void> checkInstalled(TranscriptionCoordinating& coordinator, core::SpeechModelID id,
                                 std::shared_ptr<bool> installed) {
    auto check = coordinator.isInstalled(std::move(id));
    *installed = co_await check;
}

}  // namespace

void AppStore::download(const core::SpeechModelID& id) {
    if (downloadTasks().count(id) != 0) return;
    if (!recordingPhase().isIdleOrFailed()) return;
    const auto descriptor = core::VantorilModels::descriptor(id);
    if (!descriptor || descriptor->location != core::ModelLocation::local ||
        descriptor->integrationStatus != core::ModelIntegrationStatus::available) {
        return;
    }
    setModelState(ModelRuntimeState{id, Status::downloading(0, "Starting"), std::nullopt});
    ++downloadsBegun_[id];
    auto task = startTask(runDownload(lifetime(), id));
    // The body's first step runs in a later job, so the entry is in place
    // before it can end.
    downloadTasks_.update([&](DownloadTasks& tasks) { tasks[id] = task; }, observation_);
}

base::Async<void> AppStore::runDownload(StoreLifetime life, core::SpeechModelID id) {
    if (life.expired()) co_return;
    base::Executor& executor = deps_.executor;
    // Reports come on installer threads; each is applied on the GUI thread
    // only while the model still shows as downloading.
    core::PreparationProgressHandler progress = [this, life, &executor,
                                                 id](const core::ModelPreparationProgress& report) {
        executor.post([this, life, id, fraction = report.fractionCompleted, message = report.message] {
            if (life.expired()) return;
            auto found = modelStates().find(id);
            if (found == modelStates().end() || found->second.status.kind() != Kind::downloading) return;
            setModelState(ModelRuntimeState{id, Status::downloading(fraction, message), std::nullopt});
        });
    };
    std::exception_ptr failure;
    try {
        auto prepare = prepareModel(id, core::DiagnosticPrepareTrigger::download, progress);
        co_await prepare;
    } catch (...) {
        failure = std::current_exception();
    }
    if (life.expired()) co_return;
    const bool cancelled = base::isCancelled() || (failure && base::isCancellation(failure));
    if (!failure && !cancelled) {
        setModelState(ModelRuntimeState{id, Status::of(Kind::ready), std::nullopt});
        setNotice("Model ready");
        finishDownload(id);
        schedulePrewarm();
        co_return;
    }
    if (cancelled) {
        // Paused: the model may have finished installing just before. The
        // check runs as a task of its own, as this one is cancelled.
        auto installed = std::make_shared<bool>(false);
        auto check = startTask(checkInstalled(deps_.coordinator, id, installed));
        auto wait = StoreTask::waitUntilDone(check);
        co_await wait;
        if (life.expired()) co_return;
        setModelState(ModelRuntimeState{id, Status::of(*installed ? Kind::ready : Kind::notInstalled), std::nullopt});
        setNotice(*installed ? "Model ready" : "Download paused; retry to resume");
        finishDownload(id);
        co_return;
    }
    setModelState(ModelRuntimeState{id, Status::failed(base::describe(failure)), std::nullopt});
    finishDownload(id);
}

void AppStore::finishDownload(const core::SpeechModelID& id) {
    downloadTasks_.update([&](DownloadTasks& tasks) { tasks.erase(id); }, observation_);
}

void AppStore::remove(const core::SpeechModelID& id) {
    if (!recordingPhase().isIdleOrFailed()) {
        setNotice("Stop recording before removing a model");
        return;
    }
    // A download of the model stops first: removing under it would leave it
    // reported ready with its files gone.
    std::shared_ptr<StoreTask> download;
    if (auto found = downloadTasks().find(id); found != downloadTasks().end()) {
        download = found->second;
        if (download) download->cancel();
    }
    startTask(runRemoval(lifetime(), id, std::move(download)));
}

base::Async<void> AppStore::runRemoval(StoreLifetime life, core::SpeechModelID id,
                                       std::shared_ptr<StoreTask> download) {
    auto wait = StoreTask::waitUntilDone(std::move(download));
    co_await wait;
    if (life.expired()) co_return;
    std::exception_ptr failure;
    try {
        auto removal = deps_.coordinator.remove(id);
        co_await removal;
    } catch (...) {
        failure = std::current_exception();
    }
    if (life.expired()) co_return;
    setModelState(ModelRuntimeState{
        id, failure ? Status::failed(base::describe(failure)) : Status::of(Kind::notInstalled), std::nullopt});
}

void AppStore::useModel(const core::SpeechModelID& id) {
    preferences().setSelectedModelID(id);
    preferences().setUsesAutomaticModel(false);
    setNotice("Model selected");
}

void AppStore::useAutomaticRouting() {
    preferences().setUsesAutomaticModel(true);
    setNotice("Automatic routing enabled");
}

}  // namespace vantoril::app
