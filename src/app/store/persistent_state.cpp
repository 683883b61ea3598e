// Loading the user's persisted data into the store at start-up.

#include <string>
#include <utility>
#include <vector>

#include "app/store/app_store.h"
#include "app/stores/app_preferences.h"
#include "base/concurrency/task.h"
#include "base/log/logger.h"
#include "core/models/raw_enum.h"
#include "base/error/error.h"
#include "app/store/store_logs.h"

namespace vantoril::app {

std::optional<int> AppStore::historyLimit() const {
    if (preferences().unlimitedHistory()) return std::nullopt;
    return static_cast<int>(preferences().historyEntryLimit());
}

void AppStore::fail(const std::string& message) {
    setRecordingPhase(RecordingPhase::failed(message));
    setNotice(message);
    transcriptionLog().error("Transcription operation failed");
}

void AppStore::recoverUnreferencedRecordings() {
    if (!deps_.historyModel) return;
    std::optional<std::string> active;
    if (captureSession_.recordingURL) active = captureSession_.recordingURL->string();
    const std::size_t adopted = deps_.historyModel->recoverUnreferencedRecordings(historyLimit(), active);
    if (adopted == 0) return;
    setNotice(adopted == 1 ? std::string("Recovered an interrupted recording")
                           : "Recovered " + std::to_string(adopted) + " interrupted recordings");
    lifecycleLog().info("Recovered {} unreferenced recording file(s)", adopted);
}

base::Async<void> AppStore::reloadPersistentState() {
    const StoreLifetime life = lifetime();
    std::exception_ptr failure;
    // The history is read on a thread of its own while the rest loads and
    // the window paints; it is awaited only where the reload needs it.
    std::optional<base::Async<void>> historyLoad;
    if (deps_.historyModel) historyLoad.emplace(deps_.historyModel->load());
    try {
        if (AppRuleStore* rules = deps_.ruleStore) {
            base::Task<std::vector<AppRule>> load([rules] { return rules->all(); });
            auto loaded = co_await std::move(load);
            if (life.expired()) co_return;
            setRules(std::move(loaded));
        }

        if (VocabularyModel* vocabulary = deps_.vocabularyModel) {
            // The model reads its file on a task of its own.
            auto load = vocabulary->load();
            co_await load;
            if (life.expired()) co_return;
        }

        if (CaptureModeStore* modes = deps_.modeStore) {
            base::Task<std::vector<CaptureModeProfile>> load([modes] { return modes->all(); });
            auto loaded = co_await std::move(load);
            if (life.expired()) co_return;
            setCustomModes(std::move(loaded));
        }

        if (!modeProfile(preferences().selectedModeProfileID())) {
            selectModeProfile(std::string(CaptureModeProfile::builtInPrefix) +
                              std::string(core::toString(preferences().mode())));
        }

        // Files that could not be read were kept aside whole; the user is
        // told where, as the application starts over without them, in a
        // warning that stays until dismissed.
        if (auto aside = preferences().defaults().setAsideFile())
            addWarning("Settings could not be read and were reset; the old file was kept as " + aside->string());
        if (VocabularyModel* vocabulary = deps_.vocabularyModel)
            if (auto aside = vocabulary->setAsideFile())
                addWarning("Vocabulary could not be read and was kept as " + aside->string() +
                           "; new words go to a new Vocabulary");
        if (historyLoad) {
            co_await *historyLoad;
            if (life.expired()) co_return;
            deps_.historyModel->setMaximumEntryCount(historyLimit());
            if (const auto& aside = deps_.historyModel->setAsideFile())
                addWarning("History could not be read and was kept as " + aside->string() +
                           "; new dictations go to a new History");
        }

        if (deps_.historyModel) {
            const auto& entries = deps_.historyModel->entries();
            deps_.historyModel->setSelectedID(entries.empty() ? std::nullopt : std::optional(entries.front().id));
        }
        recoverUnreferencedRecordings();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure || life.expired()) co_return;
    // A capture already running is not disturbed: only the notice tells.
    const std::string message = base::describe(failure);
    if (recordingPhase().isIdleOrFailed()) {
        fail(message);
    } else {
        setNotice(message);
    }
}

}  // namespace vantoril::app
