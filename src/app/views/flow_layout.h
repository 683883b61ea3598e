#pragma once
// A wrapping Qt layout: children at their size hints, left to right, a new
// row when the next one would pass the width (FlowLayoutGeometry decides).
#include <QLayout>
#include <QList>

#include "app/presenters/flow_layout_geometry.h"

namespace vantoril::app {

class FlowLayout : public QLayout {
public:
    explicit FlowLayout(QWidget* parent = nullptr, int spacing = 8, int rowSpacing = 8);
    ~FlowLayout() override;

    void addItem(QLayoutItem* item) override;
    int count() const override { return static_cast<int>(items_.size()); }
    QLayoutItem* itemAt(int index) const override { return items_.value(index); }
    QLayoutItem* takeAt(int index) override;

    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    void setGeometry(const QRect& rect) override;

private:
    std::vector<FlowSize> childSizes() const;

    QList<QLayoutItem*> items_;
    FlowLayoutGeometry geometry_;
};

}  // namespace vantoril::app
