/*
 * Keeps two recording states in step: the session's listening and the store's suspended hotkey.
 * Each way out of recording has to end both.
 */
#include "app/presenters/shortcut_recorder_presenter.h"

namespace vantoril::app {

std::string ShortcutRecorderPresenter::mainButtonTitle() const {
    if (session_.isRecording()) return std::string(kRecordingTitle);
    return store_.globalShortcut().displayText();
}

std::optional<ShortcutRecorderCaption> ShortcutRecorderPresenter::caption() const {
    // A refused key leaves the session listening, so the message must be tested first or the
    // Escape hint would hide it.
    if (const auto& message = session_.validationMessage())
        return ShortcutRecorderCaption{*message, ShortcutRecorderCaption::Style::accent};
    if (session_.isRecording())
        return ShortcutRecorderCaption{std::string(kCancelHint), ShortcutRecorderCaption::Style::secondary};
    return std::nullopt;
}

void ShortcutRecorderPresenter::endStoreRecording() {
    // Makes repeated calls harmless, such as disappearing when nothing is being recorded.
    if (!store_.isRecordingShortcut()) return;
    store_.clearRecordingShortcut();
    store_.applyInteractionPreferences();
}

void ShortcutRecorderPresenter::clickMainButton() {
    if (session_.isRecording()) {
        // stop() does not run the cancel handler, so the store is ended explicitly.
        session_.stop();
        endStoreRecording();
        return;
    }
    store_.beginShortcutRecording();
    // Both handlers capture this, so the presenter must not move while the session holds them.
    session_.begin([this](const GlobalShortcut& shortcut) { store_.finishShortcutRecording(shortcut); },
                   [this] { endStoreRecording(); });
}

void ShortcutRecorderPresenter::clickReset() {
    session_.stop();
    store_.finishShortcutRecording(GlobalShortcut::defaultShortcut());
}

void ShortcutRecorderPresenter::disappear() {
    session_.stop();
    endStoreRecording();
}

}  // namespace vantoril::app
