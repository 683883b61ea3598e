#pragma once
// A pop-up picker that turns with the mouse wheel only while it has the
// keyboard focus, so scrolling a settings page past it never changes (and
// never rewrites) what it chooses.
#include <QComboBox>

namespace vantoril::app {

class FocusWheelComboBox : public QComboBox {
public:
    explicit FocusWheelComboBox(QWidget* parent = nullptr) : QComboBox(parent) { setFocusPolicy(Qt::StrongFocus); }

protected:
    void wheelEvent(QWheelEvent* event) override;
};

}  // namespace vantoril::app
