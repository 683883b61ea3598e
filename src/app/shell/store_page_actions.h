#pragma once
// What the History and Home pages ask of the store, answered by the store,
// its history model and the shell's navigation.

#include <functional>

#include "app/presenters/history_actions.h"
#include "app/presenters/recent_dictation_actions.h"
#include "app/store/app_store.h"

namespace vantoril::app {

class StorePageActions final : public HistoryActions, public RecentDictationActions {
public:
    // `history` and `store` outlive this object; openPage shows a page of
    // the main window.
    StorePageActions(AppStore& store, HistoryModel& history, std::function<void(AppDestination)> openPage)
        : store_(store), history_(history), openPage_(std::move(openPage)) {}

    void deleteHistory(const base::UUID& id) override;
    void clearHistory() override;
    // Not built yet: says so instead of doing nothing silently.
    void retryHistoryTranscription(const HistoryEntry& entry) override;
    void fixWord(const HistoryEntry& entry) override;
    bool isCaptureIdleOrFailed() const override;
    HistoryLimitPreferences historyLimitPreferences() const override;
    std::optional<std::string> modelName(const core::SpeechModelID& id) const override;

    void openInHistory(const base::UUID& id) override;
    void openHistoryPage() override;
    void showNotice(const std::string& text) override;

private:
    AppStore& store_;
    HistoryModel& history_;
    std::function<void(AppDestination)> openPage_;
};

}  // namespace vantoril::app
