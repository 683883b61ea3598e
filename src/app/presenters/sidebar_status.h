#pragma once
// The status block at the foot of the main window's sidebar: a dot, the
// store's status line and the model line.

#include <optional>
#include <string>

#include "app/presenters/menu_bar_menu.h"
#include "app/presenters/shell_theme.h"

namespace vantoril::app {

struct SidebarModel {
    std::string name;
    bool isCloud = false;
};

// The recording colour while a capture is under way and the preference is
// on; the accent's colour otherwise (also when failed).
bool sidebarDotIsRecording(MenuCapturePhase phase, bool redRecordingIndicator);

// Name · location · choice; without a model: "No model" · choice.
std::string sidebarModelLine(const std::optional<SidebarModel>& model, bool usesAutomaticModel);

}  // namespace vantoril::app
