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
#include "platform/atspi/accessibility_bus.h"
#include "platform/x11/active_window.h"
#include "support/desktop/private_desktop.h"

namespace {

using namespace shell_test;
namespace fs = std::filesystem;

std::vector<app::HistoryEntry> storedHistory(const fs::path& root) {
    app::HistoryStore store(root);
    vantoril::capture::RecordingFileStore files(root);
    app::RecordingFolder folder(files);
    app::HistoryModel model(store, folder);
    model.setMaximumEntryCount(std::nullopt);
    return model.entries();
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

TEST(DictationRoad, OnADesktopTheTextLandsInTheWindowInFront) {
    test_support::PrivateDesktop desktop;
    DictationRuntime qa("xcb", {{"DISPLAY", desktop.display()}});
    const auto sentence = spokenSentence(qa.scratch.path());
    ASSERT_GT(sentence.size(), 48000u) << "espeak-ng and sox made no sentence";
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

    ASSERT_TRUE(qa.dictate(sentence));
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

}  // namespace
