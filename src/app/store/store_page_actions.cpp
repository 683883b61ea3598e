/*
 * Turns what the user does on the pages into calls on the store, its preferences and the
 * permission centre. Going to another page means setting the store's destination; an entry or
 * selection meant for that page is set separately, in the store or in the history model. Settings
 * such as language, timing and meeting source go straight to the preferences, while mode, model
 * and history changes go through the store's own methods.
 */
#include "app/store/store_page_actions.h"

#include "core/catalog/vantoril_models.h"

namespace vantoril::app {

StorePageActions::StorePageActions(AppStore& store, HistoryModel* historyModel, PermissionCenter* permissions,
                                   std::function<void(const AppRule&)> onEditRule)
    : store_(store), historyModel_(historyModel), permissions_(permissions), onEditRule_(std::move(onEditRule)) {}

// MARK: - History page

void StorePageActions::deleteHistory(const base::UUID& id) { store_.deleteHistory(id); }
void StorePageActions::clearHistory() { store_.clearHistory(); }
void StorePageActions::undoClearHistory() { store_.undoClearHistory(); }
void StorePageActions::forgetClearedHistory() { store_.forgetClearedHistory(); }
void StorePageActions::retryHistoryTranscription(const HistoryEntry& entry) { store_.retryHistoryTranscription(entry); }

// The destination carries no entry, so the one to correct is left in the store as the pending
// entry.
void StorePageActions::fixWord(const HistoryEntry& entry) {
    store_.setDestination(AppDestination::vocabulary);
    store_.setPendingFixWordEntry(entry);
}

bool StorePageActions::isCaptureIdleOrFailed() const { return store_.recordingPhase().isIdleOrFailed(); }

HistoryLimitPreferences StorePageActions::historyLimitPreferences() const {
    const AppPreferences& preferences = store_.preferences();
    // The two values are copied independently: with unlimited history on and a stored limit of 500
    // the result holds true and 500, so the number alone does not tell whether a limit applies.
    return HistoryLimitPreferences{preferences.unlimitedHistory(), static_cast<int>(preferences.historyEntryLimit())};
}

std::optional<std::string> StorePageActions::modelName(const core::SpeechModelID& id) const {
    // An id the catalogue does not know gives no name rather than the raw id, so the caller
    // chooses what to show.
    auto descriptor = core::VantorilModels::descriptor(id);
    if (!descriptor) return std::nullopt;
    return descriptor->name;
}

// MARK: - Recent dictations

void StorePageActions::openInHistory(const base::UUID& id) {
    // Selected before the destination changes, so the history model already holds the entry when
    // the store switches pages. Without a history model the destination still changes.
    if (historyModel_) historyModel_->setSelectedID(id);
    store_.setDestination(AppDestination::history);
}

void StorePageActions::openHistoryPage() { store_.setDestination(AppDestination::history); }
void StorePageActions::showNotice(const std::string& text) { store_.setNotice(text); }

// MARK: - Health and consent cards

void StorePageActions::openAccessibilitySettings() {
    if (permissions_) permissions_->openAccessibilitySettings();
}

void StorePageActions::requestAccessibility() {
    if (permissions_) permissions_->requestAccessibility(true);
    // Runs even without a permission centre, so the shortcut status is refreshed in either case.
    store_.refreshGlobalShortcutStatus();
}

void StorePageActions::repairAccessibility() { store_.repairAccessibility(); }
void StorePageActions::reconcileRuntimeState() { store_.reconcileRuntimeState(); }

void StorePageActions::setShareDiagnostics(bool share) {
    // Either answer marks the choice made (the card goes); only a change
    // switches sharing.
    store_.preferences().setShareDiagnostics(share);
}

// MARK: - Setup bar

void StorePageActions::selectModeProfile(const std::string& id) { store_.selectModeProfile(id); }
void StorePageActions::manageModes() { store_.setDestination(AppDestination::modes); }
void StorePageActions::setLanguage(core::SpeechLanguage language) { store_.preferences().setLanguage(language); }

void StorePageActions::setInputDeviceUID(const std::optional<std::string>& uid) {
    store_.preferences().setInputDeviceUID(uid);
}

void StorePageActions::refreshMicrophones() { store_.refreshInputDevices(); }
void StorePageActions::manageMicrophones() { store_.setDestination(AppDestination::settings); }

void StorePageActions::setMeetingAudioSource(capture::AudioCaptureSource source) {
    store_.preferences().setMeetingAudioSource(source);
}

void StorePageActions::setTiming(core::TranscriptionTiming timing) { store_.preferences().setTiming(timing); }
void StorePageActions::useAutomaticRouting() { store_.useAutomaticRouting(); }
void StorePageActions::useModel(const std::string& id) { store_.useModel(core::SpeechModelID(id)); }
void StorePageActions::openModels() { store_.setDestination(AppDestination::models); }

void StorePageActions::editRule() {
    // With app context capture off, the current application's rule is not even looked up and the
    // editor stays closed.
    if (!store_.preferences().captureAppContext()) return;
    auto rule = store_.currentAppRule();
    // The handler gets a reference to this local copy, valid only during the call; to keep the
    // rule it must copy it.
    if (rule && onEditRule_) onEditRule_(*rule);
}

void StorePageActions::adjustSettings() { store_.setDestination(AppDestination::settings); }

// MARK: - Shortcut recorder

GlobalShortcut StorePageActions::globalShortcut() const { return store_.preferences().globalShortcut(); }
void StorePageActions::beginShortcutRecording() { store_.beginShortcutRecording(); }
void StorePageActions::finishShortcutRecording(const GlobalShortcut& shortcut) {
    store_.finishShortcutRecording(shortcut);
}
bool StorePageActions::isRecordingShortcut() const { return store_.isRecordingShortcut(); }
void StorePageActions::clearRecordingShortcut() { store_.clearRecordingShortcut(); }
void StorePageActions::applyInteractionPreferences() { store_.applyInteractionPreferences(); }

}  // namespace vantoril::app
