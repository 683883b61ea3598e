#pragma once
// What the Modes page reads from and asks of the central store; the store
// implements it. GUI thread only.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/models/capture_mode_profile.h"

namespace vantoril::app {

class ModesPageActions {
public:
    virtual ~ModesPageActions() = default;
    // Built-ins in mode order, then the custom modes by name.
    virtual std::vector<CaptureModeProfile> modeProfiles() const = 0;
    virtual std::vector<CaptureModeProfile> customModes() const = 0;
    virtual std::string selectedModeProfileID() const = 0;
    virtual void selectModeProfile(const std::string& id) = 0;
    // Both return at once; the store reports the outcome with a notice.
    virtual void saveMode(const CaptureModeProfile& profile) = 0;
    virtual void deleteMode(const CaptureModeProfile& profile) = 0;
    virtual void setChangeHandler(std::function<void()> handler) = 0;
};

}  // namespace vantoril::app
