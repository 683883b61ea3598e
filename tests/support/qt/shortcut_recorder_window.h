#pragma once
// A shortcut recorder in a window beside a text field: keys go to the field
// unless the recorder takes them.
#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include "app/views/shortcut_recorder_button.h"

namespace vantoril::testing {

struct ShortcutRecorderWindow {
    explicit ShortcutRecorderWindow(app::ShortcutRecordingStore& store)
        : field(new QLineEdit(&window)), recorder(new app::ShortcutRecorderButton(store, &window)) {
        auto* layout = new QVBoxLayout(&window);
        layout->addWidget(field);
        layout->addWidget(recorder);
    }
    // Shows the window and gives the field the focus; false when the window
    // was never exposed.
    bool show() {
        window.show();
        if (!QTest::qWaitForWindowExposed(&window)) return false;
        field->setFocus();
        return true;
    }

    QWidget window;
    QLineEdit* field;
    app::ShortcutRecorderButton* recorder;
};

}  // namespace vantoril::testing
