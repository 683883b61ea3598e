#pragma once
// The store as the recording capsule and the microphone pickers read it:
// the interaction preferences, the mode profiles, the capture's input level,
// the capsule's four controls, and the input devices with their choice.
// Lives on the GUI thread with the store it wraps; the capsule presenter
// holds it weakly, so its owner drops it before the store goes.

#include <functional>

#include "app/presenters/preferences_microphone_settings.h"
#include "app/presenters/recording_panel_source.h"

namespace vantoril::app {

class AppStore;

class StoreRecordingPanelSource final : public RecordingPanelSource, public PreferencesMicrophoneSettings {
public:
    // `store` outlives this object. `inputLevel` reads the running capture's
    // level; `systemAccent` the desktop's accent (absent: the capsule's own).
    StoreRecordingPanelSource(AppStore& store, LevelReader inputLevel,
                              std::function<DynamicRgbaColor()> systemAccent = {});

    // Opens the main window; set by the shell, absent: the control does nothing.
    std::function<void()> openMainWindowAction;

    bool showActivationIndicator() const override;
    bool onboardingComplete() const override;
    GlobalShortcut globalShortcut() const override;
    CaptureActivationBehavior activationBehavior() const override;
    std::vector<CaptureModeProfile> modeProfiles() const override;
    std::string selectedModeProfileID() const override;
    QuickAccessPlacement quickAccessPlacement() const override;
    DynamicRgbaColor capsuleAccentColor() const override;
    LevelReader inputLevel() const override { return inputLevel_; }
    void toggleCaptureFromCapsule() override;
    void selectModeProfile(const std::string& id) override;
    void openMainWindow() override;
    void setQuickAccessPlacement(QuickAccessPlacement placement) override;

    const std::vector<capture::AudioInputDevice>& inputDevices() const override;
    void refreshInputDevices() override;

private:
    AppStore& store_;
    LevelReader inputLevel_;
    std::function<DynamicRgbaColor()> systemAccent_;
};

}  // namespace vantoril::app
