/*
 * Adapts FlowLayoutGeometry to Qt's layout protocol: Qt asks for sizes first and then hands over a
 * rectangle to fill. The size hint, the height for a width and the final placement share
 * childSizes, so rows are measured and placed from the same numbers. The geometry works in
 * doubles; sizes are rounded up and positions to the nearest pixel.
 */
#include "app/views/flow_layout.h"

#include <QWidget>
#include <cmath>

namespace vantoril::app {

FlowLayout::FlowLayout(QWidget* parent, int spacing, int rowSpacing)
    : QLayout(parent), geometry_{static_cast<double>(spacing), static_cast<double>(rowSpacing)} {
    setContentsMargins(0, 0, 0, 0);
}

// The layout owns its items, and takeAt gives null once the list is empty, which ends the loop.
FlowLayout::~FlowLayout() {
    while (QLayoutItem* item = takeAt(0)) delete item;
}

void FlowLayout::addItem(QLayoutItem* item) { items_.append(item); }

QLayoutItem* FlowLayout::takeAt(int index) {
    // Qt's layout contract wants null for an index out of range, while QList::takeAt requires a
    // valid one.
    if (index < 0 || index >= items_.size()) return nullptr;
    return items_.takeAt(index);
}

std::vector<FlowSize> FlowLayout::childSizes() const {
    std::vector<FlowSize> sizes;
    for (QLayoutItem* item : items_) {
        // An empty item, such as that of a hidden widget, counts as 0 x 0 but keeps its entry, so
        // sizes and items_ still match by index.
        QSize hint = item->isEmpty() ? QSize(0, 0) : item->sizeHint();
        sizes.push_back({static_cast<double>(hint.width()), static_cast<double>(hint.height())});
    }
    return sizes;
}

int FlowLayout::heightForWidth(int width) const {
    QMargins margins = contentsMargins();
    // A width of 300 with side margins of 10 leaves 280 for the rows. A row height of 40.2 is
    // rounded up to 41, so nothing is cut, and the vertical margins are added back.
    double inner = width - margins.left() - margins.right();
    return static_cast<int>(std::ceil(geometry_.sizeThatFits(inner, childSizes()).height)) + margins.top() +
           margins.bottom();
}

QSize FlowLayout::sizeHint() const {
    // No width is proposed here, unlike in heightForWidth.
    FlowSize size = geometry_.sizeThatFits(std::nullopt, childSizes());
    QMargins margins = contentsMargins();
    return QSize(static_cast<int>(std::ceil(size.width)), static_cast<int>(std::ceil(size.height))) +
           QSize(margins.left() + margins.right(), margins.top() + margins.bottom());
}

QSize FlowLayout::minimumSize() const {
    // As narrow as its widest child; the height follows heightForWidth.
    QSize widest;
    for (QLayoutItem* item : items_) widest = widest.expandedTo(item->minimumSize());
    QMargins margins = contentsMargins();
    return widest + QSize(margins.left() + margins.right(), margins.top() + margins.bottom());
}

void FlowLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    QRect inner = rect.marginsRemoved(contentsMargins());
    std::vector<FlowSize> sizes = childSizes();
    std::vector<FlowPoint> points =
        geometry_.place({static_cast<double>(inner.x()), static_cast<double>(inner.y())}, inner.width(), sizes);
    // Point i belongs to item i, which relies on childSizes listing the items in order.
    for (int i = 0; i < items_.size(); ++i) {
        QPoint topLeft(static_cast<int>(std::lround(points[i].x)), static_cast<int>(std::lround(points[i].y)));
        items_[i]->setGeometry(QRect(topLeft, items_[i]->sizeHint()));
    }
}

}  // namespace vantoril::app
