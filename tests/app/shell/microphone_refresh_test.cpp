// Refreshing the microphones from the Microphone settings pane of the real
// settings window: both the pane's button and the picker's own entry list
// the devices of a private PulseAudio again, and the picker shows the new
// list, a microphone added or removed between two refreshes included.

#include <gtest/gtest.h>

#include <QPushButton>
#include <QToolButton>

#include "app/shell/application_shell.h"
#include "app/views/microphone_picker_view.h"
#include "app/views/settings_panes.h"
#include "dictation_runtime_fixture.h"

namespace {

using namespace shell_test;

// The rows of the picker's open popover, by their text.
QStringList pickerRows(app::MicrophonePopoverPicker* picker) {
    QStringList rows;
    if (!picker->isPresented()) return rows;
    for (QToolButton* button : picker->popover()->findChildren<QToolButton*>()) rows.push_back(button->text());
    return rows;
}

QToolButton* pickerButton(app::MicrophonePopoverPicker* picker, const QString& text) {
    for (QToolButton* button : picker->popover()->findChildren<QToolButton*>()) {
        if (button->text() == text) return button;
    }
    return nullptr;
}

TEST(MicrophoneRefresh, ThePanesButtonsListTheSoundServersMicrophonesAgain) {
    DictationRuntime qa("offscreen", {});
    auto& runtime = qa.start();
    auto& store = runtime.store();
    runtime.services().preferences.setOnboardingComplete(true);
    app::UpdateController updates(std::nullopt, nullptr);
    bool exited = false;
    app::ApplicationShell::Options options;
    options.trayAvailable = false;
    options.exit = [&] { exited = true; };
    auto shell = std::make_unique<app::ApplicationShell>(runtime, updates, options);
    shell->launch();
    ASSERT_TRUE(shell->mainWindow());

    shell->navigation().go(app::Destination::settings(app::SettingsPane::microphone));
    app::MicrophoneSettingsPane* pane = nullptr;
    ASSERT_TRUE(spinUntil([&] {
        return (pane = dynamic_cast<app::MicrophoneSettingsPane*>(shell->mainWindow()->view()->page())) != nullptr;
    }));
    app::MicrophonePopoverPicker* picker = pane->picker();
    picker->present();
    ASSERT_TRUE(spinUntil([&] { return pickerRows(picker).contains("Virtual Mic"); }))
        << pickerRows(picker).join(", ").toStdString();
    ASSERT_FALSE(pickerRows(picker).contains("Desk Mic"));

    // A microphone plugged in meanwhile appears with the pane's button...
    const unsigned desk = qa.pulse.loadPipeSource("desk", 48000, 1, "Desk Mic");
    pane->refreshButton()->click();
    EXPECT_TRUE(spinUntil([&] { return pickerRows(picker).contains("Desk Mic"); }))
        << pickerRows(picker).join(", ").toStdString();
    EXPECT_TRUE(pickerRows(picker).contains("Virtual Mic"));

    // ... and one unplugged goes with the picker's own entry, which leaves
    // the list open.
    qa.pulse.unloadModule(desk);
    QToolButton* refresh = pickerButton(picker, "Refresh microphones");
    ASSERT_TRUE(refresh);
    refresh->click();
    EXPECT_TRUE(spinUntil([&] { return !pickerRows(picker).contains("Desk Mic"); }))
        << pickerRows(picker).join(", ").toStdString();
    EXPECT_TRUE(picker->isPresented());
    EXPECT_TRUE(pickerRows(picker).contains("Virtual Mic"));
    ASSERT_EQ(store.inputDevices().size(), 1u);
    EXPECT_EQ(store.inputDevices()[0].name, "Virtual Mic");

    shell->requestQuit();
    spinUntil([&] { return exited; });
    shell.reset();
}

}  // namespace
