// Loading the user's persisted data into the store at start-up.

#include <string>
#include <utility>
#include <vector>

#include "app/store/app_store.h"
#include "app/stores/app_preferences.h"
#include "base/concurrency/task.h"
#include "base/fs/data_file.h"
#include "base/log/logger.h"
#include "core/models/raw_enum.h"
#include "base/error/error.h"
#include "app/store/store_logs.h"
#include "capture/recording/recording_file_store.h"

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

void AppStore::clearRecordingsFolderPlace() {
    if (!deps_.recordingFiles) return;
    std::optional<std::filesystem::path> aside;
    try {
        aside = deps_.recordingFiles->keepAsideWhatBlocksTheFolder();
    } catch (const std::exception& error) {
        // The recording that needs the folder reports its own failure.
        lifecycleLog().error("Could not keep aside what stands in the place of the recordings folder: {}",
                             error.what());
    }
    if (aside && toldAside_.insert(*aside).second)
        addWarning(keptAsideFolderWarning(deps_.recordingFiles->directory(), *aside));
}

void AppStore::recoverUnreferencedRecordings() {
    if (!deps_.historyModel) return;
    clearRecordingsFolderPlace();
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
    // The history is read on a thread of its own while the rest loads and
    // the window paints; it is awaited only where the reload needs it.
    std::optional<base::Async<void>> historyLoad;
    if (deps_.historyModel) historyLoad.emplace(deps_.historyModel->load());

    // Every file loads on its own: one that fails is told by name and never
    // keeps another from loading. Files that could not be read were kept
    // aside whole; the user is told where, as the application starts over
    // without them, in a warning that stays until dismissed.
    platform::UserDefaults& defaults = preferences().defaults();
    if (auto aside = defaults.setAsideFile())
        warnKeptAside(DataFile::settings, *aside);
    else if (defaults.loadError())
        warnNotRead(DataFile::settings, defaults.file());
    refreshSettingsSaveWarning();

    if (AppRuleStore* rules = deps_.ruleStore) {
        bool loaded = false;
        try {
            base::Task<std::vector<AppRule>> load([rules] { return rules->all(); });
            auto list = co_await std::move(load);
            if (life.expired()) co_return;
            setRules(std::move(list));
            loaded = true;
        } catch (...) {
            // A parser's detail may quote the file: only its name is logged.
            lifecycleLog().error("App rules could not be read");
        }
        if (life.expired()) co_return;
        if (!loaded) warnNotRead(DataFile::rules, rules->fileURL());
        if (auto aside = rules->setAsideFile()) warnKeptAside(DataFile::rules, *aside);
    }

    if (VocabularyModel* vocabulary = deps_.vocabularyModel) {
        // The model reads its file on a task of its own.
        bool loaded = false;
        try {
            auto load = vocabulary->load();
            co_await load;
            loaded = true;
        } catch (...) {
            lifecycleLog().error("Vocabulary could not be read");
        }
        if (life.expired()) co_return;
        if (!loaded) warnNotRead(DataFile::vocabulary, vocabulary->fileURL());
        if (auto aside = vocabulary->setAsideFile()) warnKeptAside(DataFile::vocabulary, *aside);
    }

    bool modesKnown = true;
    if (CaptureModeStore* modes = deps_.modeStore) {
        try {
            base::Task<std::vector<CaptureModeProfile>> load([modes] { return modes->all(); });
            auto list = co_await std::move(load);
            if (life.expired()) co_return;
            setCustomModes(std::move(list));
        } catch (...) {
            lifecycleLog().error("Custom modes could not be read");
            modesKnown = false;
        }
        if (life.expired()) co_return;
        if (!modesKnown) warnNotRead(DataFile::modes, modes->fileURL());
        if (auto aside = modes->setAsideFile()) warnKeptAside(DataFile::modes, *aside);
    }
    // A custom mode the file could not tell about is not taken for a
    // deleted one.
    if (modesKnown && !modeProfile(preferences().selectedModeProfileID())) {
        selectModeProfile(std::string(CaptureModeProfile::builtInPrefix) +
                          std::string(core::toString(preferences().mode())));
    }

    if (!historyLoad) co_return;
    HistoryModel& history = *deps_.historyModel;
    bool historyRead = false;
    try {
        co_await *historyLoad;
        historyRead = true;
    } catch (...) {
        // The model logged the error and keeps every change in memory.
    }
    if (life.expired()) co_return;
    if (!historyRead) {
        warnNotRead(DataFile::history, history.fileURL());
        co_return;
    }
    if (const auto& aside = history.setAsideFile()) warnKeptAside(DataFile::history, *aside);
    try {
        history.setMaximumEntryCount(historyLimit());
        const auto& entries = history.entries();
        history.setSelectedID(entries.empty() ? std::nullopt : std::optional(entries.front().id));
        recoverUnreferencedRecordings();
    } catch (...) {
        // A capture already running is not disturbed: only the notice tells.
        reportActionFailure(base::describe(std::current_exception()));
    }
}

void AppStore::warnKeptAside(DataFile file, const std::filesystem::path& aside) {
    if (!toldAside_.insert(aside).second) return;
    addWarning(keptAsideWarning(file, aside));
}

void AppStore::warnKeptAsideAtSave(const std::filesystem::path& path, const std::filesystem::path& aside) {
    if (!toldAside_.insert(aside).second) return;
    addWarning(keptAsideAtSaveWarning(path, aside));
}

// A link at the file's name that leads to no file is named as the reason,
// told as it stood at the start: the warning stays after the user mends it.
void AppStore::warnNotRead(DataFile file, const std::filesystem::path& path) {
    std::optional<std::string> brokenLink;
    if (const auto broken = base::fs::brokenDataFileLinkError(path)) brokenLink = broken->pastReason();
    addWarning(notReadWarning(file, path, brokenLink));
}

void AppStore::warnNotSaved(DataFile file, const std::filesystem::path& path, const std::exception_ptr& failure) {
    std::string text = notSavedWarning(file, path, failure);
    auto shown = notSavedWarnings_.find(file);
    if (shown != notSavedWarnings_.end() && shown->second != text) withdrawWarning(shown->second);
    notSavedWarnings_.insert_or_assign(file, text);
    addWarning(std::move(text));
}

void AppStore::withdrawNotSaved(DataFile file) {
    auto shown = notSavedWarnings_.find(file);
    if (shown == notSavedWarnings_.end()) return;
    withdrawWarning(shown->second);
    notSavedWarnings_.erase(shown);
}

void AppStore::refreshSettingsSaveWarning() {
    platform::UserDefaults& defaults = preferences().defaults();
    if (auto aside = defaults.takeKeptAsideAtSave()) warnKeptAsideAtSave(defaults.file(), *aside);
    if (const std::exception_ptr failure = defaults.writeError())
        warnNotSaved(DataFile::settings, defaults.file(), failure);
    else
        withdrawNotSaved(DataFile::settings);
}

}  // namespace vantoril::app
