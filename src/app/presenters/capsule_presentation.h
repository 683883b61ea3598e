#pragma once
// What the capsule view draws for a model state, without a toolkit: which of
// its five looks it has, its size, where the capsule and its tooltip stand
// in the 240 x 160 canvas (top-left origin, y downwards), the texts and
// symbols of its controls, and which control lies under a screen point.
#include <optional>
#include <string>
#include <vector>

#include "app/presenters/live_level_waveform.h"
#include "app/presenters/quick_access_geometry.h"
#include "app/presenters/recording_panel_model.h"

namespace vantoril::app {

enum class QuickAccessPresentation { idle, hovered, active, failed, positioning };

inline constexpr double kCapsuleCanvasWidth = 240;
inline constexpr double kCapsuleCanvasHeight = 160;

// Positioning first, then failed, then any running phase, then hover.
QuickAccessPresentation presentation(const RecordingPanelModel& model);

struct CapsuleShape {
    double width = 0;
    double height = 0;
    double cornerRadius = 0;
    friend bool operator==(const CapsuleShape&, const CapsuleShape&) = default;
};
CapsuleShape capsuleShape(QuickAccessPresentation presentation);

struct CapsuleSurfaceStyle {
    RgbaColor fill;
    RgbaColor stroke;
    RgbaColor shadow;
    double shadowRadius = 0;
    double shadowOffsetY = 0;
    friend bool operator==(const CapsuleSurfaceStyle&, const CapsuleSurfaceStyle&) = default;
};
// recorderSurface fills the hovered, active and failed capsule.
CapsuleSurfaceStyle surfaceStyle(QuickAccessPresentation presentation, const RgbaColor& recorderSurface);
// The dark capsule's fill the presenter passes.
RgbaColor recorderSurfaceColor();

// Height of a one-line tooltip; a tooltip that wraps is taller.
inline constexpr double kCapsuleTooltipHeight = 34;

// Canvas y of the capsule's centre and of the centre of a tooltip of the
// given height. The tooltip keeps 6 points from the capsule and grows away
// from it: upwards above the capsule, downwards in the top row where it
// hangs below.
double surfaceCenterY(QuickAccessPresentation presentation, long row);
double tooltipCenterY(QuickAccessPresentation presentation, long row, double height = kCapsuleTooltipHeight);

struct QuickAccessTooltip {
    std::string title;
    std::optional<std::string> badge;
    friend bool operator==(const QuickAccessTooltip&, const QuickAccessTooltip&) = default;
};
std::optional<QuickAccessTooltip> controlTooltip(const RecordingPanelModel& model);

// One of the three hover controls as it is drawn and described.
struct HoverControlLabel {
    std::string symbol;
    double symbolSize = 12;
    std::string help;
    std::string accessibilityLabel;
    friend bool operator==(const HoverControlLabel&, const HoverControlLabel&) = default;
};
HoverControlLabel hoverControlLabel(QuickAccessControl control, const RecordingPanelModel& model);
// The selected profile's symbol, "sparkles" when no profile is selected.
std::string modeMenuSymbol(const RecordingPanelModel& model);

struct ModeMenuItem {
    std::string id;
    std::string name;
    bool checked = false;
    friend bool operator==(const ModeMenuItem&, const ModeMenuItem&) = default;
};
std::vector<ModeMenuItem> modeMenuItems(const RecordingPanelModel& model);
// Selects the profile in the model first, so the check mark and the symbol
// move at once, then tells the owner.
void chooseMode(RecordingPanelModel& model, const std::string& profileID);

// The pill shown while a capture runs or after it failed.
struct ActivePill {
    bool failed = false;
    std::optional<std::string> modeSymbol;  // absent: the waveform widens
    double waveformWidth = 50;
    WaveformMode waveformMode = WaveformMode::inactive;
    std::string help;
    std::string accessibilityLabel;
    friend bool operator==(const ActivePill&, const ActivePill&) = default;
};
ActivePill activePill(const RecordingPanelModel& model);
WaveformMode waveformMode(RecordingPanelPhase phase);
// The active pill's click: open the application after a failure, else
// record (start or stop).
void clickActivePill(RecordingPanelModel& model);

// The pointer entered or left a control: entering names it, leaving clears
// only the control it still names.
void updateHover(RecordingPanelModel& model, QuickAccessControl control, bool inside);

// "Vantoril " and the model's summary.
std::string capsuleAccessibilityLabel(const RecordingPanelModel& model);

// The capsule's rectangle and its controls in screen coordinates
// (bottom-left origin), for the pointer tracking of the presenter.
namespace QuickAccessHitTarget {
ScreenRect rect(const ScreenRect& panelFrame, bool expanded, const QuickAccessSnapPoint& snapPoint);
// Thirds of the expanded rectangle, whatever the capsule shows.
std::optional<QuickAccessControl> control(ScreenPoint point, const ScreenRect& panelFrame,
                                          const QuickAccessSnapPoint& snapPoint);
}  // namespace QuickAccessHitTarget

}  // namespace vantoril::app
