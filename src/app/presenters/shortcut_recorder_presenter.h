#pragma once
// What the shortcut recorder control shows and does, without a GUI: the
// main button's title, the caption under the buttons, and the actions of
// the main button, "Reset", a key-down and the control disappearing.
#include <optional>
#include <string>

#include "app/presenters/shortcut_recorder_session.h"
#include "app/presenters/shortcut_recording_store.h"

namespace vantoril::app {

struct ShortcutRecorderCaption {
    enum class Style { accent, secondary };
    std::string text;
    Style style = Style::secondary;

    friend bool operator==(const ShortcutRecorderCaption&, const ShortcutRecorderCaption&) = default;
};

class ShortcutRecorderPresenter {
public:
    static constexpr std::string_view kRecordingTitle = "Press shortcut\u2026";
    static constexpr std::string_view kCancelHint = "Press Escape to cancel";
    static constexpr std::string_view kResetTitle = "Reset";

    // `store` outlives the presenter.
    explicit ShortcutRecorderPresenter(ShortcutRecordingStore& store) : store_(store) {}

    ShortcutRecorderSession& session() noexcept { return session_; }
    const ShortcutRecorderSession& session() const noexcept { return session_; }

    std::string mainButtonTitle() const;
    // The message when there is one, else the Escape hint while listening.
    std::optional<ShortcutRecorderCaption> caption() const;

    void clickMainButton();
    void clickReset();
    // Returns whether the key was taken (and must be swallowed).
    bool keyDown(const ShortcutKeyEvent& event) { return session_.handleKeyDown(event); }
    void disappear();

private:
    // Ends the store's suspension of the global hotkey without saving.
    void endStoreRecording();

    ShortcutRecordingStore& store_;
    ShortcutRecorderSession session_;
};

}  // namespace vantoril::app
