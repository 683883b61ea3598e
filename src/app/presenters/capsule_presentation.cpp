/*
 * Derives what the capsule shows and does from a RecordingPanelModel. The function presentation
 * reduces the model to one of five states, and the tooltip, the active pill and the pill's click
 * handler build on that answer, while shape, surface style and position take such a state as
 * input. chooseMode, updateHover and clickActivePill change the model or run its callbacks; the
 * rest compute values and keep no state. Vertical positions grow downwards, with row 4 at the top
 * edge of the canvas and row 0 at the bottom.
 */
#include "app/presenters/capsule_presentation.h"

namespace vantoril::app {

// The order of the checks is the priority. Positioning hides any recording phase, failed must be
// caught before the general not-idle test that would call it active, and hovering counts only
// while idle.
QuickAccessPresentation presentation(const RecordingPanelModel& model) {
    if (model.isPositioning()) return QuickAccessPresentation::positioning;
    if (model.phase() == RecordingPanelPhase::failed) return QuickAccessPresentation::failed;
    if (model.phase() != RecordingPanelPhase::idle) return QuickAccessPresentation::active;
    if (model.isPointerHovering()) return QuickAccessPresentation::hovered;
    return QuickAccessPresentation::idle;
}

CapsuleShape capsuleShape(QuickAccessPresentation presentation) {
    switch (presentation) {
        case QuickAccessPresentation::idle: return {kIdleCapsuleWidth, kIdleCapsuleHeight, 3.5};
        case QuickAccessPresentation::hovered: return {kHoveredCapsuleWidth, kHoveredCapsuleHeight, 17};
        case QuickAccessPresentation::active:
        case QuickAccessPresentation::failed: return {kActiveCapsuleWidth, kActiveCapsuleHeight, 16};
        case QuickAccessPresentation::positioning: return {144, 40, 20};
    }
    return {};
}

// The .0 keeps the division in floating point; 49 / 255 in integers would be 0.
RgbaColor recorderSurfaceColor() { return {49 / 255.0, 47 / 255.0, 50 / 255.0, 1}; }

CapsuleSurfaceStyle surfaceStyle(QuickAccessPresentation presentation, const RgbaColor& recorderSurface) {
    const RgbaColor faintWhite{1, 1, 1, 0.055};
    switch (presentation) {
        case QuickAccessPresentation::idle: return {{0.52, 0.52, 0.54, 0.9}, {0, 0, 0, 0}, {0, 0, 0, 0.12}, 3, 1};
        case QuickAccessPresentation::positioning: return {{0.49, 0.49, 0.50, 0.76}, faintWhite, {0, 0, 0, 0.2}, 7, 3};
        case QuickAccessPresentation::hovered:
        case QuickAccessPresentation::active:
        case QuickAccessPresentation::failed: return {recorderSurface, faintWhite, {0, 0, 0, 0.2}, 7, 3};
    }
    return {};
}

// In rows 0 and 4 the capsule's outer edge stays kCapsuleEdgeInset from the canvas edge, so a
// taller state grows inwards. In the other rows it is centred whatever its height.
double surfaceCenterY(QuickAccessPresentation presentation, long row) {
    const double height = capsuleShape(presentation).height;
    if (row == 0) return kCapsuleCanvasHeight - kCapsuleEdgeInset - height / 2;
    if (row == 4) return kCapsuleEdgeInset + height / 2;
    return kCapsuleCanvasHeight / 2;
}

// With a capsule 40 high and a tooltip 24 high, the centres are 20 + 6 + 12 = 38 apart: downwards
// in row 4, upwards in the others.
double tooltipCenterY(QuickAccessPresentation presentation, long row, double height) {
    const double half = capsuleShape(presentation).height / 2;
    const double centre = surfaceCenterY(presentation, row);
    // 6 points of gap and half the tooltip; below the capsule only in the
    // top row.
    return row == 4 ? centre + half + 6 + height / 2 : centre - half - 6 - height / 2;
}

namespace {

std::string selectedProfileName(const RecordingPanelModel& model) {
    const CaptureModeProfile* profile = model.selectedProfile();
    return profile ? profile->name : "Unknown";
}

}  // namespace

std::optional<QuickAccessTooltip> controlTooltip(const RecordingPanelModel& model) {
    const QuickAccessPresentation shown = presentation(model);
    if (shown == QuickAccessPresentation::positioning || !model.hoveredControl()) return std::nullopt;
    switch (*model.hoveredControl()) {
        case QuickAccessControl::record:
            // Finalizing is also presented as active, so it must be tested first or the tooltip
            // would offer to stop a recording.
            if (model.phase() == RecordingPanelPhase::finalizing) return QuickAccessTooltip{"Transcribing\u2026", {}};
            if (shown == QuickAccessPresentation::active)
                return QuickAccessTooltip{"Stop recording", model.shortcutLabel()};
            return QuickAccessTooltip{"Start recording", model.shortcutLabel()};
        case QuickAccessControl::mode: return QuickAccessTooltip{"Change mode", selectedProfileName(model)};
        case QuickAccessControl::openApp: return QuickAccessTooltip{"Expand window", {}};
    }
    return std::nullopt;
}

std::string modeMenuSymbol(const RecordingPanelModel& model) {
    const CaptureModeProfile* profile = model.selectedProfile();
    if (!profile) return "sparkles";
    if (profile->baseMode == core::TranscriptionMode::dictation) return "text.cursor";
    // A mode for which capsuleModeSymbol has no symbol gets the same one as a missing profile.
    return capsuleModeSymbol(profile->baseMode).value_or("sparkles");
}

HoverControlLabel hoverControlLabel(QuickAccessControl control, const RecordingPanelModel& model) {
    switch (control) {
        case QuickAccessControl::mode:
            return {modeMenuSymbol(model), 12, "Change mode",
                    "Change mode. Current mode: " + selectedProfileName(model)};
        case QuickAccessControl::record: return {"mic.fill", 12, "Start recording", "Start recording"};
        case QuickAccessControl::openApp:
            return {"arrow.up.left.and.arrow.down.right", 11, "Open Vantoril", "Open Vantoril"};
    }
    return {};
}

std::vector<ModeMenuItem> modeMenuItems(const RecordingPanelModel& model) {
    std::vector<ModeMenuItem> items;
    const CaptureModeProfile* selected = model.selectedProfile();
    // The mark compares addresses, so at most one item carries it even if two profiles share an
    // id. It relies on selectedProfile pointing into the list that modes returns, and on the loop
    // taking references instead of copies.
    for (const auto& profile : model.modes()) items.push_back({profile.id, profile.name, &profile == selected});
    return items;
}

void chooseMode(RecordingPanelModel& model, const std::string& profileID) {
    // Set before the callback, so a handler that reads the model finds the new choice.
    model.setSelectedModeID(profileID);
    model.onSelectMode(profileID);
}

WaveformMode waveformMode(RecordingPanelPhase phase) {
    switch (phase) {
        case RecordingPanelPhase::preparing:
        case RecordingPanelPhase::listening: return WaveformMode::live;
        case RecordingPanelPhase::finalizing:
        case RecordingPanelPhase::stalled: return WaveformMode::processing;
        case RecordingPanelPhase::idle:
        case RecordingPanelPhase::failed: return WaveformMode::inactive;
    }
    return WaveformMode::inactive;
}

ActivePill activePill(const RecordingPanelModel& model) {
    ActivePill pill;
    pill.failed = presentation(model) == QuickAccessPresentation::failed;
    pill.modeSymbol = model.activeModeSymbol();
    // Without a mode symbol the waveform is 10 wider.
    pill.waveformWidth = pill.modeSymbol ? 40 : 50;
    pill.waveformMode = waveformMode(model.phase());
    if (pill.failed) {
        pill.help = "Open Vantoril for details";
        pill.accessibilityLabel = "Transcription failed";
    } else if (model.phase() == RecordingPanelPhase::finalizing) {
        pill.help = pill.accessibilityLabel = "Transcribing";
    } else {
        pill.help = pill.accessibilityLabel = "Stop recording";
    }
    return pill;
}

void clickActivePill(RecordingPanelModel& model) {
    // Uses the same test as activePill, so the pill that says "Open Vantoril for details" is the
    // one that opens the app.
    if (presentation(model) == QuickAccessPresentation::failed) {
        model.onOpenApp();
    } else {
        model.onRecord();
    }
}

void updateHover(RecordingPanelModel& model, QuickAccessControl control, bool inside) {
    if (inside) {
        // Leaving clears only the control's own hover. When the pointer moves from mode to record
        // and the enter event for record comes first, the late leave event for mode finds record
        // stored and changes nothing.
        model.setHoveredControl(control);
    } else if (model.hoveredControl() == control) {
        model.setHoveredControl(std::nullopt);
    }
}

std::string capsuleAccessibilityLabel(const RecordingPanelModel& model) {
    return "Vantoril " + model.accessibilitySummary();
}

namespace QuickAccessHitTarget {

ScreenRect rect(const ScreenRect& panelFrame, bool expanded, const QuickAccessSnapPoint& snapPoint) {
    const ScreenSize size = expanded ? ScreenSize{kHoveredCapsuleWidth, kHoveredCapsuleHeight}
                                     : ScreenSize{kIdleCapsuleWidth, kIdleCapsuleHeight};
    return capsuleFrame(panelFrame, size, snapPoint.row);
}

std::optional<QuickAccessControl> control(ScreenPoint point, const ScreenRect& panelFrame,
                                          const QuickAccessSnapPoint& snapPoint) {
    const ScreenRect expanded = rect(panelFrame, true, snapPoint);
    if (!expanded.contains(point)) return std::nullopt;
    // The expanded width is split into thirds, whichever state is drawn: 0.2 of the way across is
    // mode, 0.5 is record and 0.9 is openApp. A point exactly on a boundary belongs to the control
    // on its right.
    const double fraction = (point.x - expanded.minX()) / kHoveredCapsuleWidth;
    if (fraction < 1.0 / 3.0) return QuickAccessControl::mode;
    if (fraction < 2.0 / 3.0) return QuickAccessControl::record;
    return QuickAccessControl::openApp;
}

}  // namespace QuickAccessHitTarget

}  // namespace vantoril::app
