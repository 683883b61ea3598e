#pragma once
// The central store's operations that the shortcut recorder calls. The store
// implements it; the recorder writes the shortcut only through
// `finishShortcutRecording`, which saves it, ends the recording state and
// reinstalls the global hotkey.
#include "app/models/global_shortcut.h"

namespace vantoril::app {

class ShortcutRecordingStore {
public:
    virtual ~ShortcutRecordingStore() = default;

    virtual GlobalShortcut globalShortcut() const = 0;
    // Suspends the global hotkey while no capture is under way.
    virtual void beginShortcutRecording() = 0;
    virtual void finishShortcutRecording(const GlobalShortcut& shortcut) = 0;
    // Set while the global hotkey is suspended for the recorder.
    virtual bool isRecordingShortcut() const = 0;
    virtual void clearRecordingShortcut() = 0;
    // Installs the global hotkey again from the current preferences.
    virtual void applyInteractionPreferences() = 0;
};

}  // namespace vantoril::app
