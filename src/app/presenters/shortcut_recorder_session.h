#pragma once
// The listening state of one shortcut recorder control: while recording it
// takes the key-downs delivered to this application; the first one with a
// modifier becomes the shortcut, Escape cancels, a key without modifiers is
// refused with a message and listening goes on.
#include <functional>
#include <optional>
#include <string>

#include "app/models/global_shortcut.h"

namespace vantoril::app {

class ShortcutRecorderSession {
public:
    using CaptureHandler = std::function<void(const GlobalShortcut&)>;
    using CancelHandler = std::function<void()>;

    static constexpr std::string_view kModifierRequiredMessage = "Include at least one modifier key.";

    // Called after every change of `isRecording` or `validationMessage`.
    void setChangeHandler(std::function<void()> onChange) { onChange_ = std::move(onChange); }

    // Starts listening (after ending any earlier listening) and clears the
    // message.
    void begin(CaptureHandler onCapture, CancelHandler onCancel);
    // Stops listening; the message stays until the next `begin`.
    void stop();

    // A key-down delivered to this application. Returns whether the recorder
    // took it (it is then swallowed); false while not listening.
    bool handleKeyDown(const ShortcutKeyEvent& event);

    bool isRecording() const noexcept { return isRecording_; }
    const std::optional<std::string>& validationMessage() const noexcept { return validationMessage_; }

private:
    void changed() const {
        if (onChange_) onChange_();
    }

    bool isRecording_ = false;
    std::optional<std::string> validationMessage_;
    CaptureHandler onCapture_;
    CancelHandler onCancel_;
    std::function<void()> onChange_;
};

}  // namespace vantoril::app
