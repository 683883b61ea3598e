#pragma once
// The microphone controls as widgets, thin over the presenters:
// fillMicrophonePicker puts the shared option rows (default, unavailable,
// favourites, other, excluded) into a menu as a single-choice picker;
// MicrophonePopoverPicker is a button naming the microphone that opens a
// list to choose, favour, exclude and refresh; MicrophoneManagementMenu is
// "Manage microphones" with one submenu per device. None keeps state: each
// reads MicrophoneSettings afresh, and the host calls reload() when the
// store or the preferences change.
#include <QFrame>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <functional>
#include <optional>
#include <string>

#include "app/presenters/microphone_device_groups.h"
#include "app/presenters/microphone_picker.h"

namespace vantoril::app {

// Adds the option rows to menu; choosing one calls choose with its UID
// (absent: the system default). The stored choice is checked.
void fillMicrophonePicker(QMenu* menu, const MicrophonePickerOptions& options,
                          std::function<void(const std::optional<std::string>&)> choose);

class MicrophonePopoverPicker : public QPushButton {
public:
    explicit MicrophonePopoverPicker(MicrophoneSettings& settings, QWidget* parent = nullptr);

    // Re-reads the title and, while open, the list.
    void reload();
    bool isPresented() const { return popover_ && popover_->isVisible(); }
    void present();
    QFrame* popover() const { return popover_; }

private:
    void rebuildPopover();

    MicrophoneSettings& settings_;
    QPointer<QFrame> popover_;
};

class MicrophoneManagementMenu : public QMenu {
public:
    explicit MicrophoneManagementMenu(MicrophoneSettings& settings, QWidget* parent = nullptr);
    // Rebuilt from the settings each time it opens (and on demand).
    void rebuild();

private:
    MicrophoneSettings& settings_;
};

}  // namespace vantoril::app
