#include "app/views/focus_wheel_combo_box.h"

#include <QWheelEvent>

namespace vantoril::app {

void FocusWheelComboBox::wheelEvent(QWheelEvent* event) {
    if (!hasFocus()) {
        // Left to the scroll area around the picker.
        event->ignore();
        return;
    }
    QComboBox::wheelEvent(event);
}

}  // namespace vantoril::app
