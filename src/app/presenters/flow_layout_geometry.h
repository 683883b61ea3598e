#pragma once
// Line breaking of a wrapping layout: children of fixed ideal sizes go left
// to right and a new row starts when the next child would pass the width.
// A child wider than the width gets a row of its own; nothing is split,
// stretched or dropped. Rows are packed to the leading edge and each child
// is centred vertically in its row.
#include <optional>
#include <vector>

namespace vantoril::app {

struct FlowSize {
    double width = 0;
    double height = 0;
    friend bool operator==(const FlowSize&, const FlowSize&) = default;
};

struct FlowPoint {
    double x = 0;
    double y = 0;
    friend bool operator==(const FlowPoint&, const FlowPoint&) = default;
};

struct FlowRow {
    std::vector<std::size_t> indices;
    double width = 0;
    double height = 0;
};

struct FlowLayoutGeometry {
    double spacing = 8;
    double rowSpacing = 8;

    std::vector<FlowRow> arrange(double width, const std::vector<FlowSize>& children) const;
    // With the width open (nothing), all children share one row and the
    // width is the row's; with a width, the width is that width.
    FlowSize sizeThatFits(std::optional<double> width, const std::vector<FlowSize>& children) const;
    // The top-leading corner of each child, in the children's order.
    std::vector<FlowPoint> place(FlowPoint origin, double width, const std::vector<FlowSize>& children) const;
};

}  // namespace vantoril::app
