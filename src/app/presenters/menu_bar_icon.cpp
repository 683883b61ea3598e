/*
 * Turns a status and a dot scale into the geometry, colours and accessibility text of the tray
 * icon, and animates changes of status. MenuBarIconTransition holds a status and scale pair that
 * fits the arguments of menuBarIcon(). start() loads a ramp and shows its first value, then step()
 * walks the rest until it returns false. Only changes from or to idle ramp the dot; a change
 * between two other statuses is immediate.
 */
#include "app/presenters/menu_bar_icon.h"

#include <algorithm>
#include <cmath>

namespace vantoril::app {

MenuBarIconSpec menuBarIcon(IconStatus status, double dotScale) {
    // std::clamp would hand a NaN back, because comparisons with it are false, so NaN becomes 0
    // first.
    const double scale = std::isnan(dotScale) ? 0.0 : std::clamp(dotScale, 0.0, 1.0);
    MenuBarIconSpec spec;
    switch (status) {
        // Idle returns early to keep the defaults: 18 points wide, tinted by the panel, no dot.
        case IconStatus::idle: spec.accessibilityText = "Vantoril"; return spec;
        case IconStatus::recording:
            spec.glyph = MenuBarIconSpec::Glyph::filled;
            spec.dotColor = MenuBarIconSpec::DotColor::recording;
            spec.accessibilityText = "Vantoril recording";
            break;
        case IconStatus::processing:
            spec.glyph = MenuBarIconSpec::Glyph::filled;
            spec.dotColor = MenuBarIconSpec::DotColor::systemBlue;
            spec.accessibilityText = "Vantoril transcribing";
            break;
        case IconStatus::complete:
            spec.dotColor = MenuBarIconSpec::DotColor::systemGreen;
            spec.accessibilityText = "Vantoril finished";
            break;
    }
    spec.width = 24;
    spec.glyphColor = MenuBarIconSpec::GlyphColor::label;
    spec.isTemplate = false;
    if (spec.glyph == MenuBarIconSpec::Glyph::filled) {
        spec.circleInset = 1.0;
        spec.strokeWidth = 1.9;
    }
    spec.dotRadius = 2.2 * scale;
    // At full scale the dot ends at 21.8 + 2.2 = 24, the right edge of the widened icon.
    spec.dotCenter = {21.8, spec.height - 6.5};
    return spec;
}

std::vector<WaveformStroke> waveformStrokes() {
    constexpr double centre = 9.0;
    constexpr std::array<double, 5> offsets = {-4.3, -2.15, 0, 2.15, 4.3};
    constexpr std::array<double, 5> halfLengths = {2, 3.7, 5.1, 3.7, 2};
    std::vector<WaveformStroke> strokes;
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        // The first stroke stands at x 4.7 from y 7 to 11, the middle one at x 9 from 3.9 to 14.1.
        strokes.push_back({centre + offsets[i], centre - halfLengths[i], centre + halfLengths[i]});
    }
    return strokes;
}

DynamicColor dotColor(MenuBarIconSpec::DotColor color) {
    switch (color) {
        case MenuBarIconSpec::DotColor::recording: return Palette::recording;
        case MenuBarIconSpec::DotColor::systemBlue: return SystemColors::blue;
        case MenuBarIconSpec::DotColor::systemGreen: return SystemColors::green;
    }
    return Palette::recording;
}

bool MenuBarIconTransition::start(IconStatus target) {
    values_.clear();
    next_ = 0;
    finishIdle_ = false;
    if (target == display_.status) return false;
    if (display_.status == IconStatus::idle) {
        // Grow in: the new status at once, the dot from its smallest size.
        display_.status = target;
        values_.assign(kRamp.begin(), kRamp.end());
    } else if (target == IconStatus::idle) {
        // Shrink away, then the idle glyph.
        values_.assign(kRamp.rbegin(), kRamp.rend());
        // The old status stays on display while the dot shrinks from 1.0 to 0.3, so it keeps its
        // colour; the step after 0.3 swaps in idle.
        finishIdle_ = true;
    } else {
        display_ = {target, 1.0};
        return false;
    }
    // Both branches that get here have loaded six values, so the first one exists.
    display_.dotScale = values_[next_++];
    return true;
}

bool MenuBarIconTransition::step() {
    if (next_ < values_.size()) {
        display_.dotScale = values_[next_++];
        return true;
    }
    if (finishIdle_) {
        finishIdle_ = false;
        display_ = {IconStatus::idle, 1.0};
        return true;
    }
    return false;
}

}  // namespace vantoril::app
