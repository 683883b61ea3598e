// The whole first run on a private desktop (Xvfb, openbox, the accessibility
// bus) with a private PulseAudio and the tiny model set on a loopback hub:
// every step through the window's own buttons, the recommended model
// downloaded for real, and a practice dictation spoken into the microphone
// and transcribed by the tiny model. The practice text shows in the setup
// window and is never pasted into the application behind it.

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>

#include "app/shell/application_shell.h"
#include "app/views/home_page.h"
#include "app/views/onboarding_view.h"
#include "core/catalog/vantoril_models.h"
#include "dictation_runtime_fixture.h"
#include "ossavin/download/repo.h"
#include "platform/atspi/accessibility_bus.h"
#include "platform/x11/active_window.h"
#include "support/desktop/private_desktop.h"

namespace {

using namespace shell_test;
namespace core = vantoril::core;

class FirstRunWindow {
public:
    explicit FirstRunWindow(app::ApplicationShell& shell) : shell_(shell) {}

    app::OnboardingView* view() const {
        auto* window = shell_.mainWindow();
        return window ? dynamic_cast<app::OnboardingView*>(window->view()->page()) : nullptr;
    }
    // Presses the primary button once it reads `title` and can be pressed.
    bool press(const QString& title, std::chrono::seconds limit = std::chrono::seconds(30)) {
        if (!spinUntil(
                [&] {
                    auto* page = view();
                    return page && page->primaryButton()->text() == title && page->primaryButton()->isEnabled();
                },
                limit))
            return false;
        view()->primaryButton()->click();
        return true;
    }
    QString primaryTitle() const { return view() ? view()->primaryButton()->text() : QString(); }

private:
    app::ApplicationShell& shell_;
};

TEST(FirstRun, EveryStepThroughThePracticeDictationTranscribedByTheTinyModel) {
    auto& desktop = test_support::processDesktop();
    DictationRuntime qa("xcb", {{"DISPLAY", desktop.display()}});
    const auto sentence = spokenSentence(qa.scratch.path());
    ASSERT_GT(sentence.size(), 48000u) << "espeak-ng and sox made no sentence";
    auto& runtime = qa.start();
    auto& store = runtime.store();
    ASSERT_FALSE(store.preferences().onboardingComplete());

    app::UpdateController updates(std::nullopt, nullptr);
    bool exited = false;
    app::ApplicationShell::Options options;
    options.trayAvailable = false;  // openbox hosts no tray
    options.exit = [&] { exited = true; };
    auto shell = std::make_unique<app::ApplicationShell>(runtime, updates, options);
    shell->launch();
    FirstRunWindow first(*shell);
    ASSERT_TRUE(spinUntil([&] { return first.view() != nullptr; }));

    // This build has no diagnostics address: the model step follows.
    ASSERT_TRUE(first.press("Get started"));

    // Nothing is installed yet: the page offers the download, which comes
    // from the loopback hub. The hub refuses the first one: the page says
    // why, in the words the Models page shows, beside Retry.
    ASSERT_TRUE(spinUntil([&] { return first.view()->pageButton("Download") != nullptr; }, std::chrono::seconds(30)))
        << first.primaryTitle().toStdString();
    EXPECT_EQ(first.primaryTitle(), "Download Parakeet first");
    qa.hub.addFault(test_support::HubServer::treePath(ossavin::remotePath(ossavin::Repo::parakeetV3),
                                                      core::VantorilModels::parakeetV3CoreMLRevision),
                    test_support::Fault::withStatus(404, "not here"));
    first.view()->pageButton("Download")->click();
    ASSERT_TRUE(spinUntil([&] { return first.view()->pageButton("Retry") != nullptr; }, std::chrono::seconds(60)));
    const auto failed = store.modelStates().find(core::VantorilModels::parakeetTDTSpanishBatch);
    ASSERT_NE(failed, store.modelStates().end());
    auto* reason = first.view()->page()->findChild<QLabel*>("onboarding.modelFailure");
    ASSERT_TRUE(reason && reason->isVisibleTo(first.view()));
    EXPECT_FALSE(failed->second.status.message().empty());
    EXPECT_EQ(reason->text().toStdString(), "Failed: " + failed->second.status.message());
    first.view()->pageButton("Retry")->click();
    ASSERT_TRUE(first.press("Set up my shortcut", std::chrono::seconds(180))) << first.primaryTitle().toStdString();
    ASSERT_TRUE(first.press("Try it now"));
    ASSERT_TRUE(spinUntil([&] { return first.primaryTitle() == "Press the shortcut first"; }));

    // Another application comes to the front with a text field.
    desktop.openTextWindow("TargetApp", "note: ");
    platform::x11::ActiveWindowWatcher windows(desktop.display(), {});
    platform::atspi::AccessibilityBus accessibility;
    std::uint32_t target = 0;
    ASSERT_TRUE(spinUntil([&] {
        auto front = windows.current();
        if (!front || front->desktopID != "TargetApp" || !front->processID) return false;
        target = *front->processID;
        return accessibility.focusedText(target).has_value();
    }));

    // The shortcut held, a sentence spoken, the shortcut released.
    ASSERT_TRUE(qa.dictate(sentence));
    EXPECT_TRUE(store.preferences().onboardingShortcutVerified());
    ASSERT_TRUE(spinUntil([&] {
        auto* transcript = first.view()->page()->findChild<QLabel*>("onboarding.transcript");
        return transcript && transcript->isVisibleTo(first.view()) && transcript->text() == "hola mundo";
    }));
    EXPECT_EQ(store.lastDictationMetrics()->outcome, app::DictationDeliveryOutcome::copied);
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "hola mundo");
    auto field = accessibility.focusedText(target);
    ASSERT_TRUE(field);
    const auto count = field->characterCount();
    ASSERT_TRUE(count);
    EXPECT_EQ(field->text(0, *count), "note: ");

    ASSERT_TRUE(first.press("Show me modes"));
    ASSERT_TRUE(first.press("Finish setup"));
    ASSERT_TRUE(first.press("Start using Vantoril"));
    EXPECT_TRUE(store.preferences().onboardingComplete());
    // No tray host: the window stays and shows the application.
    ASSERT_TRUE(
        spinUntil([&] { return dynamic_cast<app::HomePage*>(shell->mainWindow()->view()->page()) != nullptr; }));
    EXPECT_TRUE(shell->mainWindow()->isVisible());

    shell->requestQuit();
    ASSERT_TRUE(spinUntil([&] { return exited; }));
    shell.reset();
    // Qt leaves before its X server does.
    ASSERT_TRUE(qa.stop());
}

}  // namespace
