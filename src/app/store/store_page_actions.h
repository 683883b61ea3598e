#pragma once
// The store as the Home and History pages call it: each page's narrow
// interface answered by the central store, the preferences and the
// permission centre. Lives on the GUI thread with the store it wraps.

#include <functional>

#include "app/presenters/history_actions.h"
#include "app/presenters/home_cards.h"
#include "app/presenters/recent_dictation_actions.h"
#include "app/presenters/setup_bar.h"
#include "app/presenters/shortcut_recording_store.h"
#include "app/store/app_store.h"

namespace vantoril::app {

class StorePageActions final : public HistoryActions,
                               public RecentDictationActions,
                               public HomeCardActions,
                               public SetupBarActions,
                               public ShortcutRecordingStore {
public:
    // store, historyModel and permissions outlive this object; absent ones
    // make their actions do nothing. onEditRule opens the page's rule editor
    // on the rule the setup bar offers.
    StorePageActions(AppStore& store, HistoryModel* historyModel, PermissionCenter* permissions,
                     std::function<void(const AppRule&)> onEditRule = {});

    // History page.
    void deleteHistory(const base::UUID& id) override;
    void clearHistory() override;
    void undoClearHistory() override;
    void forgetClearedHistory() override;
    void retryHistoryTranscription(const HistoryEntry& entry) override;
    void fixWord(const HistoryEntry& entry) override;
    bool isCaptureIdleOrFailed() const override;
    HistoryLimitPreferences historyLimitPreferences() const override;
    std::optional<std::string> modelName(const core::SpeechModelID& id) const override;

    // Recent dictations.
    void openInHistory(const base::UUID& id) override;
    void openHistoryPage() override;
    void showNotice(const std::string& text) override;

    // Health and consent cards.
    void openAccessibilitySettings() override;
    void requestAccessibility() override;
    void repairAccessibility() override;
    void reconcileRuntimeState() override;
    void setShareDiagnostics(bool share) override;

    // Setup bar.
    void selectModeProfile(const std::string& id) override;
    void manageModes() override;
    void setLanguage(core::SpeechLanguage language) override;
    void setInputDeviceUID(const std::optional<std::string>& uid) override;
    void refreshMicrophones() override;
    void manageMicrophones() override;
    void setMeetingAudioSource(capture::AudioCaptureSource source) override;
    void setTiming(core::TranscriptionTiming timing) override;
    void useAutomaticRouting() override;
    void useModel(const std::string& id) override;
    void openModels() override;
    void editRule() override;
    void adjustSettings() override;

    // Shortcut recorder.
    GlobalShortcut globalShortcut() const override;
    void beginShortcutRecording() override;
    void finishShortcutRecording(const GlobalShortcut& shortcut) override;
    bool isRecordingShortcut() const override;
    void clearRecordingShortcut() override;
    void applyInteractionPreferences() override;

private:
    AppStore& store_;
    HistoryModel* historyModel_;
    PermissionCenter* permissions_;
    std::function<void(const AppRule&)> onEditRule_;
};

}  // namespace vantoril::app
