/*
 * Answers the capsule and the microphone pickers by asking the store or its preferences at each
 * call, so a reader gets the store's present values. Changes go back through the same store. The
 * object itself keeps no copy of any setting, only the store reference, the level reader and the
 * accent and main-window callbacks.
 */
#include "app/store/store_recording_panel_source.h"

#include "app/presenters/accent_hex.h"
#include "app/store/app_store.h"

namespace vantoril::app {

// An empty `inputLevel` is replaced by a reader that returns 0.0f, so inputLevel() needs no check
// for an absent one. `systemAccent` may stay empty because capsuleAccentColor() tests it before
// calling.
StoreRecordingPanelSource::StoreRecordingPanelSource(AppStore& store, LevelReader inputLevel,
                                                     std::function<DynamicRgbaColor()> systemAccent)
    : PreferencesMicrophoneSettings(store.preferences()),
      store_(store),
      inputLevel_(inputLevel ? std::move(inputLevel) : LevelReader([] { return 0.0f; })),
      systemAccent_(std::move(systemAccent)) {}

bool StoreRecordingPanelSource::showActivationIndicator() const {
    return store_.preferences().showActivationIndicator();
}

bool StoreRecordingPanelSource::onboardingComplete() const { return store_.preferences().onboardingComplete(); }

GlobalShortcut StoreRecordingPanelSource::globalShortcut() const { return store_.preferences().globalShortcut(); }

CaptureActivationBehavior StoreRecordingPanelSource::activationBehavior() const {
    return store_.preferences().activationBehavior();
}

std::vector<CaptureModeProfile> StoreRecordingPanelSource::modeProfiles() const { return store_.modeProfiles(); }

std::string StoreRecordingPanelSource::selectedModeProfileID() const { return store_.selectedModeProfileID(); }

QuickAccessPlacement StoreRecordingPanelSource::quickAccessPlacement() const {
    return store_.preferences().quickAccessPlacement();
}

DynamicRgbaColor StoreRecordingPanelSource::capsuleAccentColor() const {
    const auto& preferences = store_.preferences();
    // A chosen theme settles the colour without the desktop being asked; its light and dark hex
    // values become the two halves of the dynamic colour.
    if (!preferences.usesSystemAccent()) {
        const AccentHex theme = accentHex(preferences.accentTheme());
        return {RgbaColor::fromHex(theme.light), RgbaColor::fromHex(theme.dark)};
    }
    // The model's default is reached only when the preferences want the system accent and no
    // callback was given.
    return systemAccent_ ? systemAccent_() : RecordingPanelModel::defaultAccentColor();
}

void StoreRecordingPanelSource::toggleCaptureFromCapsule() { store_.toggleCapture(core::DiagnosticInputSource::menu); }

void StoreRecordingPanelSource::selectModeProfile(const std::string& id) { store_.selectModeProfile(id); }

void StoreRecordingPanelSource::openMainWindow() {
    // Calling an empty std::function throws std::bad_function_call, hence the test.
    if (openMainWindowAction) openMainWindowAction();
}

void StoreRecordingPanelSource::setQuickAccessPlacement(QuickAccessPlacement placement) {
    store_.preferences().setQuickAccessPlacement(std::move(placement));
}

const std::vector<capture::AudioInputDevice>& StoreRecordingPanelSource::inputDevices() const {
    return store_.inputDevices();
}

void StoreRecordingPanelSource::refreshInputDevices() { store_.refreshInputDevices(); }

}  // namespace vantoril::app
