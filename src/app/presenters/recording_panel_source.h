#pragma once
// What the capsule presenter is configured from, as an interface the central
// store implements: the interaction preferences, the mode profiles, the
// capture's input level and the four operations the capsule's controls
// reach. makeRecordingPanelConfiguration turns it into the presenter's
// configuration; the callbacks hold the source weakly and do nothing once
// it is gone.
#include <memory>
#include <string>
#include <vector>

#include "app/models/capture_mode_profile.h"
#include "app/models/global_shortcut.h"
#include "app/models/preference_types.h"
#include "app/presenters/recording_panel_presenter.h"

namespace vantoril::app {

class RecordingPanelSource {
public:
    virtual ~RecordingPanelSource() = default;
    virtual bool showActivationIndicator() const = 0;
    virtual bool onboardingComplete() const = 0;
    virtual GlobalShortcut globalShortcut() const = 0;
    virtual CaptureActivationBehavior activationBehavior() const = 0;
    virtual std::vector<CaptureModeProfile> modeProfiles() const = 0;
    virtual std::string selectedModeProfileID() const = 0;
    virtual QuickAccessPlacement quickAccessPlacement() const = 0;
    // The system accent or the chosen theme's colour.
    virtual DynamicRgbaColor capsuleAccentColor() const = 0;
    // The running capture's input level (0 while none runs).
    virtual LevelReader inputLevel() const = 0;

    // Starts or stops a capture as the menu does.
    virtual void toggleCaptureFromCapsule() = 0;
    virtual void selectModeProfile(const std::string& id) = 0;
    virtual void openMainWindow() = 0;
    virtual void setQuickAccessPlacement(QuickAccessPlacement placement) = 0;
};

// Always visible only with the indicator preference on and onboarding done;
// the shortcut label is the modifier symbols, a space and the key label.
RecordingPanelConfiguration makeRecordingPanelConfiguration(const std::shared_ptr<RecordingPanelSource>& source);

}  // namespace vantoril::app
