// A dictation through the application's own composition root: the store
// gets the real capture service, delivery, context and cues, and a held
// shortcut turns speech into text. On a desktop (Xvfb, openbox, the
// accessibility bus) the text is pasted into the window in front; without
// one it is only copied, with the notice that says why.

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>

#include "app/history/history_model.h"
#include "app/history/history_recordings.h"
#include "app/history/history_store.h"
#include "base/fs/files.h"
#include "base/json/json.h"
#include "capture/recording/recording_file_store.h"
#include "dictation_runtime_fixture.h"
#include "window_map_state.h"
#include "app/delivery/system_output_controller.h"
#include "platform/atspi/accessibility_bus.h"
#include "platform/pulse/pulse_connection.h"
#include "app/shell/capsule_host.h"
#include "app/views/capsule_window.h"
#include "app/views/qt_capsule_desktop.h"
#include "platform/x11/active_window.h"
#include "support/desktop/private_desktop.h"
#include "support/x11/key_injector.h"

#include <X11/keysym.h>

namespace {

using namespace shell_test;
namespace fs = std::filesystem;

// History is written by a worker after the dictation ends: wait for the
// file to hold the entry rather than read it at once.
std::vector<app::HistoryEntry> storedHistory(const fs::path& root) {
    std::vector<app::HistoryEntry> entries;
    spinUntil([&] {
        entries = app::HistoryStore(root).read().entries;
        return !entries.empty();
    });
    return entries;
}

std::optional<app::DictationDeliveryMetrics> storedMetrics(const fs::path& root) {
    const auto text = base::fs::readRegularFile(root / app::kQAMetricsFileName, 1 << 20);
    if (!text) return std::nullopt;
    return base::json::decode<app::DictationDeliveryMetrics>(
        *text, {.dateDecoding = base::json::DateDecodingStrategy::iso8601});
}

TEST(DictationRoad, WithoutADisplayTheTextIsCopiedWithTheNoticeThatSaysWhy) {
    DictationRuntime qa("offscreen", {});
    const auto sentence = spokenSentence(qa.scratch.path());
    ASSERT_GT(sentence.size(), 48000u) << "espeak-ng and sox made no sentence";
    auto& runtime = qa.start();
    ASSERT_TRUE(runtime.services().desktop->degradedReason());
    ASSERT_TRUE(qa.installModel());

    ASSERT_TRUE(qa.dictate(sentence));
    auto& store = runtime.store();
    EXPECT_EQ(store.lastDictationMetrics()->outcome, app::DictationDeliveryOutcome::copied);
    EXPECT_EQ(store.notice(), "Copied to clipboard; no app to paste into");
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "hola mundo");
    const auto history = storedHistory(qa.root());
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].text, "hola mundo");
    const auto metrics = storedMetrics(qa.root());
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->outcome, app::DictationDeliveryOutcome::copied);
}

TEST(DictationRoad, AHeldShortcutDictatesIntoTheWindowInFrontWhileTheCapsuleShows) {
    auto& desktop = test_support::processDesktop();
    DictationRuntime qa("xcb", {{"DISPLAY", desktop.display()}});
    const auto sentence = spokenSentence(qa.scratch.path());
    ASSERT_GT(sentence.size(), 48000u) << "espeak-ng and sox made no sentence";
    qa.hostsCapsule = true;
    auto& runtime = qa.start();
    ASSERT_FALSE(runtime.services().desktop->degradedReason());
    ASSERT_TRUE(qa.installModel());

    // The store learns of the window coming to the front as it happens.
    desktop.openTextWindow("TargetApp", "note: ");
    auto& store = runtime.store();
    ASSERT_TRUE(spinUntil([&] {
        return store.contextualApplication() && store.contextualApplication()->bundleIdentifier == "TargetApp";
    }));
    platform::x11::ActiveWindowWatcher windows(desktop.display(), {});
    platform::atspi::AccessibilityBus accessibility;
    std::uint32_t target = 0;
    ASSERT_TRUE(spinUntil([&] {
        auto front = windows.current();
        if (!front || front->desktopID != "TargetApp" || !front->processID) return false;
        target = *front->processID;
        return accessibility.focusedText(target).has_value();
    }));

    // Bootstrap installs the default shortcut, Ctrl+Alt+Space, which XTEST
    // holds; the window manager keeps Alt+Space for its window menu.
    // Past the first run: its practice dictation never pastes.
    runtime.services().preferences.setOnboardingComplete(true);
    // No resting indicator: the capsule shows only while capturing.
    runtime.services().preferences.setShowActivationIndicator(false);
    store.bootstrap();
    ASSERT_TRUE(spinUntil([&] { return store.globalShortcutStatus() == app::GlobalShortcutStatus::active(); }));
    vantoril::testing::KeyInjector keys(desktop.display());
    qa.press = [&] {
        keys.key(XK_Control_L, true);
        keys.key(XK_Alt_L, true);
        keys.key(XK_space, true);
    };
    qa.release = [&] {
        keys.key(XK_space, false);
        keys.key(XK_Alt_L, false);
        keys.key(XK_Control_L, false);
    };
    auto& capsule = runtime.services().capsule->desktop();
    bool capsuleShown = false;
    std::optional<std::string> frontWhileShown;
    ASSERT_TRUE(qa.dictate(sentence, [&] {
        // The capsule maps during the capture, never taking the focus.
        capsuleShown = spinUntil([&] {
            return capsule.window() && shell_test::windowViewable(desktop.display(), capsule.window()->winId());
        });
        if (auto front = windows.current()) frontWhileShown = front->desktopID;
    }));
    EXPECT_TRUE(capsuleShown);
    EXPECT_EQ(frontWhileShown, "TargetApp");
    EXPECT_TRUE(spinUntil([&] { return !shell_test::windowViewable(desktop.display(), capsule.window()->winId()); }));
    EXPECT_EQ(store.lastDictationMetrics()->outcome, app::DictationDeliveryOutcome::inserted);
    const auto fieldText = [&]() -> std::optional<std::string> {
        auto field = accessibility.focusedText(target);
        auto count = field ? field->characterCount() : std::nullopt;
        return count ? field->text(0, *count) : std::nullopt;
    };
    EXPECT_TRUE(spinUntil([&] { return fieldText() == "note: hola mundo"; })) << fieldText().value_or("(unreadable)");
    const auto history = storedHistory(qa.root());
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].text, "hola mundo");
    const auto metrics = storedMetrics(qa.root());
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->outcome, app::DictationDeliveryOutcome::inserted);
    // Qt leaves before its X server does.
    ASSERT_TRUE(qa.stop());
}

// A run that ended while the output was lowered for a dictation left its
// record; the next start-up puts the volume back.
TEST(DictationRoad, StartUpRestoresAnOutputAPreviousRunLeftLowered) {
    DictationRuntime qa("offscreen", {});
    qa.pulse.pactl("set-sink-volume spk 60%");
    {
        app::PulseSystemOutputController previous(platform::PulseConnection::connect("previous run"),
                                                  qa.root() / app::DesktopServices::outputRecordName);
        fs::create_directories(qa.root());
        ASSERT_TRUE(previous.suppress(app::OutputSuppressionMode::lowerVolume));
    }
    ASSERT_NE(qa.pulse.pactl("get-sink-volume spk").find(" 15%"), std::string::npos);
    auto& runtime = qa.start();
    runtime.store().bootstrap();
    EXPECT_TRUE(spinUntil([&] { return qa.pulse.pactl("get-sink-volume spk").find(" 60%") != std::string::npos; }))
        << qa.pulse.pactl("get-sink-volume spk");
    EXPECT_FALSE(fs::exists(qa.root() / app::DesktopServices::outputRecordName));
}

}  // namespace
