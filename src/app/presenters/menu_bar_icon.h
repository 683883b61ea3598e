#pragma once
// The tray icon drawn in code: an outlined glyph when idle, a filled glyph
// with a coloured status dot while recording or transcribing, an outlined
// glyph with a green dot for the short completion flash. Geometry in points
// with the origin at the bottom-left, y upwards; the renderer flips it.
// The dot grows in and shrinks away in six steps of 33 ms.

#include <array>
#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

#include "app/presenters/shell_theme.h"

namespace vantoril::app {

enum class IconStatus { idle, recording, processing, complete };

struct IconPoint {
    double x;
    double y;
    friend bool operator==(const IconPoint&, const IconPoint&) = default;
};

// One vertical waveform stroke: its centre x and its end points' y.
struct WaveformStroke {
    double x;
    double bottom;
    double top;
};

struct MenuBarIconSpec {
    enum class Glyph { outlined, filled };
    enum class GlyphColor { black, label };
    enum class DotColor { recording, systemBlue, systemGreen };

    double width = 18;
    double height = 18;
    Glyph glyph = Glyph::outlined;
    GlyphColor glyphColor = GlyphColor::black;
    bool isTemplate = true;  // tinted by the panel to suit its colours
    std::string_view accessibilityText;
    std::optional<DotColor> dotColor;
    double dotRadius = 0;  // 0: no dot
    IconPoint dotCenter{21.8, 11.5};
    // Outlined circle: square inset 1.25, line 1.7; filled disc: inset 1.0.
    double circleInset = 1.25;
    double strokeWidth = 1.7;  // waveform (1.9 when cut out of the disc)
};

// The icon for a status and dot scale (clamped to 0...1).
MenuBarIconSpec menuBarIcon(IconStatus status, double dotScale);
// The five strokes centred on the 18-point glyph square.
std::vector<WaveformStroke> waveformStrokes();
DynamicColor dotColor(MenuBarIconSpec::DotColor color);

// What the label shows: the status drawn and the dot's scale.
struct IconDisplay {
    IconStatus status = IconStatus::idle;
    double dotScale = 1.0;
    friend bool operator==(const IconDisplay&, const IconDisplay&) = default;
};

// Moves the icon towards the store's status. start() returns the first
// display; each step() after kDotStepInterval the next one, or nothing when
// the transition ended. A new target restarts from the display reached,
// which cancels a ramp under way.
class MenuBarIconTransition {
public:
    static constexpr std::chrono::milliseconds kDotStepInterval{33};
    static constexpr std::array<double, 6> kRamp = {0.3, 0.5, 0.68, 0.82, 0.92, 1.0};

    explicit MenuBarIconTransition(IconDisplay current = {}) : display_(current) {}

    // The display at once, and whether steps follow.
    bool start(IconStatus target);
    // The next display of a running ramp; false when none is left.
    bool step();
    bool isRunning() const noexcept { return next_ < values_.size() || finishIdle_; }
    const IconDisplay& display() const noexcept { return display_; }

private:
    IconDisplay display_;
    std::vector<double> values_;
    std::size_t next_ = 0;
    bool finishIdle_ = false;
};

}  // namespace vantoril::app
