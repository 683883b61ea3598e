#include "app/presenters/shortcut_recorder_session.h"

namespace vantoril::app {
namespace {

// Escape always cancels, with any modifiers, so no shortcut can use it.
constexpr std::uint16_t kEscapeKeyCode = 53;

}  // namespace

void ShortcutRecorderSession::begin(CaptureHandler onCapture, CancelHandler onCancel) {
    stop();
    onCapture_ = std::move(onCapture);
    onCancel_ = std::move(onCancel);
    isRecording_ = true;
    validationMessage_.reset();
    changed();
}

void ShortcutRecorderSession::stop() {
    bool wasRecording = isRecording_;
    isRecording_ = false;
    if (wasRecording) changed();
}

bool ShortcutRecorderSession::handleKeyDown(const ShortcutKeyEvent& event) {
    if (!isRecording_) return false;
    if (event.keyCode == kEscapeKeyCode) {
        // Handlers are moved out first: they may begin a new recording.
        CancelHandler onCancel = std::move(onCancel_);
        stop();
        if (onCancel) onCancel();
        return true;
    }
    std::optional<GlobalShortcut> shortcut = GlobalShortcut::fromEvent(event);
    if (!shortcut) {
        validationMessage_ = std::string(kModifierRequiredMessage);
        changed();
        return true;
    }
    // Listening ends before the handler runs, so later keys are not taken.
    CaptureHandler onCapture = std::move(onCapture_);
    stop();
    if (onCapture) onCapture(*shortcut);
    return true;
}

}  // namespace vantoril::app
