#pragma once
// Where the recording capsule sits: the 17 snap points of a display, the
// panel frame of each, the snap point nearest to the pointer, and the rule
// that places the capsule inside its panel. All of it in screen points with
// the origin at the bottom left and y growing upwards; ScreenSpace converts
// to and from the toolkit's top-left coordinates, and nothing else does.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "app/models/preference_types.h"

namespace vantoril::app {

struct ScreenPoint {
    double x = 0;
    double y = 0;
    friend bool operator==(const ScreenPoint&, const ScreenPoint&) = default;
};

struct ScreenSize {
    double width = 0;
    double height = 0;
    friend bool operator==(const ScreenSize&, const ScreenSize&) = default;
};

struct ScreenRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    double minX() const { return x; }
    double maxX() const { return x + width; }
    double midX() const { return x + width / 2; }
    double minY() const { return y; }
    double maxY() const { return y + height; }
    double midY() const { return y + height / 2; }
    ScreenPoint origin() const { return {x, y}; }
    ScreenSize size() const { return {width, height}; }
    // Left and bottom edges inside, right and top edges outside.
    bool contains(ScreenPoint p) const { return p.x >= minX() && p.x < maxX() && p.y >= minY() && p.y < maxY(); }
    friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};

// The one conversion between bottom-left screen points and the toolkit's
// virtual desktop, whose origin is the top-left corner of the primary
// screen with y growing downwards. Both origins sit on the primary screen,
// so a y flips about its height.
class ScreenSpace {
public:
    explicit ScreenSpace(double primaryScreenHeight) : primaryHeight_(primaryScreenHeight) {}
    ScreenRect fromTopLeft(const ScreenRect& r) const {
        return {r.x, primaryHeight_ - r.y - r.height, r.width, r.height};
    }
    ScreenRect toTopLeft(const ScreenRect& r) const {
        return {r.x, primaryHeight_ - r.y - r.height, r.width, r.height};
    }
    ScreenPoint fromTopLeft(ScreenPoint p) const { return {p.x, primaryHeight_ - p.y}; }
    ScreenPoint toTopLeft(ScreenPoint p) const { return {p.x, primaryHeight_ - p.y}; }

private:
    double primaryHeight_;
};

// "2.0" for column 2, row 0.
std::string snapPointID(const QuickAccessSnapPoint& point);
// The display id or "default", ":", the snap point's id.
std::string placementID(const QuickAccessPlacement& placement);

// Gap between the capsule and the top or bottom edge of its panel.
inline constexpr double kCapsuleEdgeInset = 3;

// A rectangle of size centred horizontally in container; its bottom 3 points
// above the container's bottom in row 0, its top 3 points below the
// container's top in row 4, vertically centred in every other row.
ScreenRect capsuleFrame(const ScreenRect& container, ScreenSize size, long row);

struct QuickAccessDisplayFrame {
    std::string id;
    ScreenRect visibleFrame;
    friend bool operator==(const QuickAccessDisplayFrame&, const QuickAccessDisplayFrame&) = default;
};

struct QuickAccessSnapTarget {
    QuickAccessPlacement placement;
    ScreenRect panelFrame;
    std::string id() const { return placementID(placement); }
    friend bool operator==(const QuickAccessSnapTarget&, const QuickAccessSnapTarget&) = default;
};

namespace QuickAccessSnapGrid {

// The border of the 5 x 5 grid walked from the bottom-left corner
// anticlockwise, then the centre.
extern const std::array<QuickAccessSnapPoint, 17> kSnapPoints;

// Where a panel of panelSize lies at point on a display with this visible
// frame: a quarter of the free space per column and row, rounded to whole
// points (halves away from zero). A column or row outside 0...4 (a stored
// placement edited by hand) counts as the nearest edge, so the panel never
// leaves the display.
ScreenRect panelFrame(const ScreenRect& visibleFrame, ScreenSize panelSize, const QuickAccessSnapPoint& point);

// 17 targets per display, displays in the given order.
std::vector<QuickAccessSnapTarget> targets(const std::vector<QuickAccessDisplayFrame>& displays, ScreenSize panelSize);

// The target whose indicator centre is nearest to point; ties keep the
// earlier target. None for an empty list.
std::optional<QuickAccessSnapTarget> nearestTarget(ScreenPoint point, const std::vector<QuickAccessSnapTarget>& targets,
                                                   ScreenSize indicatorSize);

}  // namespace QuickAccessSnapGrid

}  // namespace vantoril::app
