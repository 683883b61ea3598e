#pragma once
// A stand-in for the central store's shortcut-recording operations that
// acts as the store does (saving ends the recording state and reinstalls the
// hotkey) and writes down each call.
#include <string>
#include <vector>

#include "app/presenters/shortcut_recording_store.h"

namespace vantoril::testing {

class RecordingShortcutStore : public app::ShortcutRecordingStore {
public:
    app::GlobalShortcut globalShortcut() const override { return shortcut; }
    void beginShortcutRecording() override {
        calls.push_back("begin");
        recording = true;
    }
    void finishShortcutRecording(const app::GlobalShortcut& value) override {
        calls.push_back("finish " + value.displayText());
        shortcut = value;
        recording = false;
    }
    bool isRecordingShortcut() const override { return recording; }
    void clearRecordingShortcut() override {
        calls.push_back("clear");
        recording = false;
    }
    void applyInteractionPreferences() override { calls.push_back("apply"); }

    app::GlobalShortcut shortcut = app::GlobalShortcut::defaultShortcut();
    bool recording = false;
    std::vector<std::string> calls;
};

}  // namespace vantoril::testing
