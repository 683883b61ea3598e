// The first run inside the real shell over a QA-isolated runtime: the main
// window shows the steps until setup is complete, every gate is the store's
// state, and finishing never leaves the application unreachable.

#include <gtest/gtest.h>

#include <QApplication>

#include "app/views/home_page.h"
#include "app/views/onboarding_view.h"
#include "launched_shell_fixture.h"

namespace {

using namespace shell_test;
namespace core = vantoril::core;

class OnboardingShellTest : public LaunchedShellTest {
protected:
    void start(bool trayAvailable) {
        qa.microphoneGranted = true;
        qa.accessibilityGranted = true;
        launchShell(trayAvailable);
    }

    app::OnboardingView* onboarding() {
        return shell->mainWindow() ? dynamic_cast<app::OnboardingView*>(shell->mainWindow()->view()->page()) : nullptr;
    }
    QString primaryTitle() {
        keepModelReady();
        return onboarding()->primaryButton()->text();
    }
    // Once the test has "installed" the model, every refresh that finds it
    // missing in the QA folders is answered with the ready state again, as
    // if the files were there.
    void keepModelReady() {
        if (!modelInstalled) return;
        app::ModelRuntimeState ready;
        ready.modelID = core::SpeechModelID("local.parakeet-tdt-v3-es-batch");
        ready.status = app::ModelRuntimeState::Status::of(app::ModelRuntimeState::Status::Kind::ready);
        auto found = store().modelStates().find(ready.modelID);
        if (found == store().modelStates().end() || !(found->second.status == ready.status))
            store().setModelState(ready);
    }
    // Presses the primary button once it reads `title` and is enabled.
    bool press(const QString& title) {
        if (!spinUntil(
                [&] { return onboarding() && primaryTitle() == title && onboarding()->primaryButton()->isEnabled(); }))
            return false;
        onboarding()->primaryButton()->click();
        return true;
    }

    // What the capture half records when the shortcut is pressed and a
    // dictation delivers text during setup.
    void practiseAsTheCaptureRoadDoes() {
        store().preferences().setOnboardingShortcutVerified(true);
        store().setLastTranscript("hello from the practice");
        store().preferences().setOnboardingPracticeComplete(true);
    }

    void walkToReady() {
        ASSERT_TRUE(spinUntil([&] { return onboarding() != nullptr; }));
        EXPECT_FALSE(shell->mainWindow()->view()->sidebar()->isVisible());
        EXPECT_FALSE(onboarding()->backButton()->isVisible());
        // The test's build has no diagnostics address: sharing is never
        // asked about, and the model step follows the welcome.
        ASSERT_TRUE(press("Get started"));
        EXPECT_FALSE(onboarding()->pageButton("Don't share"));
        EXPECT_EQ(onboarding()->progress()->accessibleName(), "Setup step 2 of 6");
        // The model is not installed in the QA folders: the refresh says so.
        ASSERT_TRUE(spinUntil([&] { return primaryTitle() == "Download Parakeet first"; }))
            << primaryTitle().toStdString();
        ASSERT_TRUE(onboarding()->pageButton("Download"));
        // A finished download records the model as ready.
        modelInstalled = true;
        ASSERT_TRUE(press("Set up my shortcut"));
        ASSERT_TRUE(press("Try it now"));
        ASSERT_TRUE(spinUntil([&] { return primaryTitle() == "Press the shortcut first"; }));
        practiseAsTheCaptureRoadDoes();
        ASSERT_TRUE(spinUntil([&] {
            auto* text = onboarding()->page()->findChild<QLabel*>("onboarding.transcript");
            return text && text->text() == "hello from the practice";
        }));
        ASSERT_TRUE(press("Show me modes"));
        ASSERT_TRUE(press("Finish setup"));
        ASSERT_TRUE(spinUntil([&] { return primaryTitle() == "Start using Vantoril"; }));
    }

    bool modelInstalled = false;
};

TEST_F(OnboardingShellTest, WithoutATrayHostFinishingKeepsTheWindowAndShowsTheApplication) {
    start(false);
    walkToReady();
    onboarding()->primaryButton()->click();
    EXPECT_TRUE(store().preferences().onboardingComplete());
    EXPECT_EQ(store().notice(), std::optional<std::string>("Vantoril is ready"));
    ASSERT_TRUE(
        spinUntil([&] { return dynamic_cast<app::HomePage*>(shell->mainWindow()->view()->page()) != nullptr; }));
    EXPECT_TRUE(shell->mainWindow()->isVisible());
    EXPECT_TRUE(shell->mainWindow()->view()->sidebar()->isVisible());
}

TEST_F(OnboardingShellTest, WithATrayFinishingHidesTheWindow) {
    start(true);
    walkToReady();
    onboarding()->primaryButton()->click();
    EXPECT_TRUE(store().preferences().onboardingComplete());
    EXPECT_FALSE(shell->mainWindow()->isVisible());
}

TEST_F(OnboardingShellTest, ALaunchAtLoginFailureKeepsItsNotice) {
    // The autostart folder (in the QA root, as every file of the run) cannot
    // be made: registering fails.
    std::filesystem::create_directories(qa.root());
    base::fs::writeAtomically(qa.root() / "autostart", "not a folder");
    start(false);
    walkToReady();
    ASSERT_TRUE(store().preferences().launchAtLogin());
    onboarding()->primaryButton()->click();
    EXPECT_TRUE(store().preferences().onboardingComplete());
    EXPECT_EQ(store().notice(), std::optional<std::string>("Launch at login could not be updated"));
}

TEST_F(OnboardingShellTest, RunningOnboardingAgainKeepsWhatRealUseProved) {
    qa.presetPreferences(R"("preferences.onboardingComplete": true, "preferences.onboardingShortcutVerified": true,
                            "preferences.onboardingPracticeComplete": true, "preferences.onboardingStep": 6)");
    start(false);
    auto* window = shell->mainWindow();
    window->settingsCommand()->trigger();
    ASSERT_TRUE(spinUntil([&] { return window->view()->page()->objectName() == "settings.general"; }));
    store().setLastTranscript("old");
    QPushButton* again = nullptr;
    for (auto* button : window->view()->page()->findChildren<QPushButton*>())
        if (button->text() == "Run onboarding again") again = button;
    ASSERT_TRUE(again);
    again->click();
    EXPECT_EQ(store().preferences().onboardingStep(), app::OnboardingStep::welcome);
    EXPECT_EQ(store().lastTranscript(), "");
    ASSERT_TRUE(spinUntil([&] { return onboarding() != nullptr; }));
    EXPECT_TRUE(store().preferences().onboardingShortcutVerified());
    EXPECT_TRUE(store().preferences().onboardingPracticeComplete());
}

}  // namespace
