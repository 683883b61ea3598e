/*
 * Computes where the quick access panel can rest on each display and which of those places is
 * nearest to a point. Grid points run from 0 to 4 in both directions; targets() turns them into
 * panel frames per display, and nearestTarget() picks among these by the capsule drawn inside each
 * panel. Everything is plain arithmetic on the arguments, with no stored state.
 */
#include "app/presenters/quick_access_geometry.h"

#include <algorithm>
#include <cmath>

namespace vantoril::app {

std::string snapPointID(const QuickAccessSnapPoint& point) {
    return std::to_string(point.column) + "." + std::to_string(point.row);
}

std::string placementID(const QuickAccessPlacement& placement) {
    // The column comes first in the point's part, so column 4, row 0 without a display gives
    // "default:4.0".
    return placement.displayID.value_or("default") + ":" + snapPointID(placement.snapPoint);
}

// Centres the capsule horizontally and sets it near the container's edge only for rows 0 and 4;
// other rows centre it vertically too.
ScreenRect capsuleFrame(const ScreenRect& container, ScreenSize size, long row) {
    double y = 0;
    if (row == 0) {
        y = container.minY() + kCapsuleEdgeInset;
    } else if (row == 4) {
        y = container.maxY() - kCapsuleEdgeInset - size.height;
    } else {
        y = container.midY() - size.height / 2;
    }
    return {container.midX() - size.width / 2, y, size.width, size.height};
}

namespace QuickAccessSnapGrid {

// Walks once around the border of the grid from the origin and ends with the centre. The order
// counts, because nearestTarget() settles ties in favour of the earlier entry.
const std::array<QuickAccessSnapPoint, 17> kSnapPoints = {{{0, 0},
                                                           {1, 0},
                                                           {2, 0},
                                                           {3, 0},
                                                           {4, 0},
                                                           {4, 1},
                                                           {4, 2},
                                                           {4, 3},
                                                           {4, 4},
                                                           {3, 4},
                                                           {2, 4},
                                                           {1, 4},
                                                           {0, 4},
                                                           {0, 3},
                                                           {0, 2},
                                                           {0, 1},
                                                           {2, 2}}};

ScreenRect panelFrame(const ScreenRect& visibleFrame, ScreenSize panelSize, const QuickAccessSnapPoint& point) {
    const double column = std::clamp(point.column, 0, 4);
    const double row = std::clamp(point.row, 0, 4);
    // The free space is split into quarters: a frame of width 1000 starting at 0 and a panel of
    // 200 leave 800, so column 3 gives 600. A panel wider than the frame has no free space and
    // starts at the frame's minimum edge.
    const double x = visibleFrame.minX() + std::max(visibleFrame.width - panelSize.width, 0.0) * column * 0.25;
    const double y = visibleFrame.minY() + std::max(visibleFrame.height - panelSize.height, 0.0) * row * 0.25;
    return {std::round(x), std::round(y), panelSize.width, panelSize.height};
}

std::vector<QuickAccessSnapTarget> targets(const std::vector<QuickAccessDisplayFrame>& displays, ScreenSize panelSize) {
    std::vector<QuickAccessSnapTarget> result;
    result.reserve(displays.size() * kSnapPoints.size());
    for (const auto& display : displays) {
        for (const auto& point : kSnapPoints) {
            result.push_back(
                {QuickAccessPlacement{display.id, point}, panelFrame(display.visibleFrame, panelSize, point)});
        }
    }
    return result;
}

std::optional<QuickAccessSnapTarget> nearestTarget(ScreenPoint point, const std::vector<QuickAccessSnapTarget>& targets,
                                                   ScreenSize indicatorSize) {
    std::optional<QuickAccessSnapTarget> best;
    double bestDistance = 0;
    for (const auto& target : targets) {
        // Measures to the capsule's centre, not the panel's, since the capsule sits off centre in
        // rows 0 and 4.
        const ScreenRect indicator = capsuleFrame(target.panelFrame, indicatorSize, target.placement.snapPoint.row);
        const double dx = point.x - indicator.midX();
        const double dy = point.y - indicator.midY();
        // The squared distance orders targets the same way as the real one, so no square root is
        // needed: offsets of 3 and 4 give 25.
        const double distance = dx * dx + dy * dy;
        // The first target is taken unconditionally, so the initial zero distance is not compared.
        // An empty list returns nothing.
        if (!best || distance < bestDistance) {
            best = target;
            bestDistance = distance;
        }
    }
    return best;
}

}  // namespace QuickAccessSnapGrid

}  // namespace vantoril::app
