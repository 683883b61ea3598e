/*
 * Breaks children into rows, then measures or positions those rows. Both sizeThatFits and place go
 * through arrange, so the measured height matches the placed rows when they get the same width and
 * children.
 */
#include "app/presenters/flow_layout_geometry.h"

#include <algorithm>
#include <limits>

namespace vantoril::app {

// With width 100 and spacing 8, children 40 and 52 wide fill a row exactly (40 + 8 + 52); a third,
// 30 wide, starts the next.
std::vector<FlowRow> FlowLayoutGeometry::arrange(double width, const std::vector<FlowSize>& children) const {
    std::vector<FlowRow> rows;
    FlowRow current;
    for (std::size_t i = 0; i < children.size(); ++i) {
        const FlowSize& child = children[i];
        // Strict: a child that ends exactly at the width stays on the row.
        if (!current.indices.empty() && width < current.width + spacing + child.width) {
            rows.push_back(std::move(current));
            // A moved-from row has no guaranteed contents, so it is reset before reuse.
            current = FlowRow{};
        }
        current.width = current.indices.empty() ? child.width : current.width + spacing + child.width;
        current.height = std::max(current.height, child.height);
        current.indices.push_back(i);
    }
    if (!current.indices.empty()) rows.push_back(std::move(current));
    return rows;
}

FlowSize FlowLayoutGeometry::sizeThatFits(std::optional<double> width, const std::vector<FlowSize>& children) const {
    std::vector<FlowRow> rows = arrange(width.value_or(std::numeric_limits<double>::max()), children);
    FlowSize size;
    for (const FlowRow& row : rows) {
        size.height += row.height;
        size.width = std::max(size.width, row.width);
    }
    // The test also covers no children: size() - 1 is unsigned and would wrap at zero.
    if (rows.size() > 1) size.height += rowSpacing * static_cast<double>(rows.size() - 1);
    if (width) size.width = *width;
    return size;
}

std::vector<FlowPoint> FlowLayoutGeometry::place(FlowPoint origin, double width,
                                                 const std::vector<FlowSize>& children) const {
    std::vector<FlowPoint> points(children.size());
    double y = origin.y;
    for (const FlowRow& row : arrange(width, children)) {
        double x = origin.x;
        for (std::size_t index : row.indices) {
            // Half the spare height goes above: a child 10 high in a row 30 high sits 10 down.
            points[index] = FlowPoint{x, y + (row.height - children[index].height) * 0.5};
            x += spacing + children[index].width;
        }
        y += rowSpacing + row.height;
    }
    return points;
}

}  // namespace vantoril::app
