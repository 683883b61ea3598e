/*
 * Runs the shortcut recorder's presenter against a store that writes down the calls it receives,
 * so a test can compare the order of those calls with what the presenter shows. A click on the
 * main button starts listening; key events then end it with a captured shortcut, cancel it, or are
 * refused with a message. The first test feeds keys from a table, the second ends the listening by
 * a click, a reset or leaving the pane. Each table row builds its own store and presenter, because
 * both carry state from call to call.
 */
#include "app/presenters/shortcut_recorder_presenter.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/qt/recording_shortcut_store.h"

namespace {

using namespace vantoril::app;
using vantoril::testing::RecordingShortcutStore;
using Caption = ShortcutRecorderCaption;

constexpr std::uint64_t kShiftFlag = 0x20000;
constexpr std::uint64_t kCommandFlag = 0x100000;
constexpr std::uint64_t kCapsLockFlag = 0x10000;
constexpr std::uint64_t kFunctionFlag = 0x800000;

// Leaving out characters makes an event without text. Code 122 with kCommandFlag is still recorded
// as Super+F1, so there the name has to come from the key code.
ShortcutKeyEvent keyDown(std::uint16_t code, std::uint64_t flags, std::optional<std::string> characters = {}) {
    return {code, flags, std::move(characters)};
}

TEST(ShortcutRecorderPresenter, KeyDownsWhileListening) {
    const std::string refused(ShortcutRecorderSession::kModifierRequiredMessage);
    const Caption hint{"Press Escape to cancel", Caption::Style::secondary};
    struct Case {
        const char* name;
        std::vector<ShortcutKeyEvent> keys;
        std::vector<std::string> calls;  // after "begin"
        std::string title;
        std::optional<Caption> caption;
        // How many of the keys keyDown claims. A refused key and a cancelling one count too; a key
        // that arrives after listening has ended does not.
        std::size_t taken;
    };
    const Case cases[] = {
        {"Shift+A is recorded", {keyDown(0, kShiftFlag, "a")}, {"finish Shift+A"}, "Shift+A", std::nullopt, 1},
        {"a key without modifiers is refused and listening goes on",
         {keyDown(0, 0, "a")},
         {},
         "Press shortcut\u2026",
         Caption{refused, Caption::Style::accent},
         1},
        {"Caps Lock and the function key are no modifiers",
         {keyDown(0, kCapsLockFlag | kFunctionFlag, "a")},
         {},
         "Press shortcut\u2026",
         Caption{refused, Caption::Style::accent},
         1},
        {"the message stays after a valid combination",
         {keyDown(0, 0, "a"), keyDown(122, kCommandFlag)},
         {"finish Super+F1"},
         "Super+F1",
         Caption{refused, Caption::Style::accent},
         2},
        {"Escape cancels", {keyDown(53, 0)}, {"clear", "apply"}, "Ctrl+Alt+Space", std::nullopt, 1},
        {"Shift+Escape cancels too", {keyDown(53, kShiftFlag)}, {"clear", "apply"}, "Ctrl+Alt+Space", std::nullopt, 1},
        {"keys after the capture are not taken",
         {keyDown(0, kShiftFlag, "a"), keyDown(11, kShiftFlag, "b"), keyDown(53, 0)},
         {"finish Shift+A"},
         "Shift+A",
         std::nullopt,
         1},
        {"nothing pressed yet", {}, {}, "Press shortcut\u2026", hint, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingShortcutStore store;
        ShortcutRecorderPresenter presenter(store);
        presenter.clickMainButton();
        std::size_t taken = 0;
        // Each result adds 0 or 1. For Shift+A, Shift+B and Escape the first key ends the capture,
        // so the sum is 1 + 0 + 0 = 1.
        for (const ShortcutKeyEvent& key : c.keys) taken += presenter.keyDown(key);
        std::vector<std::string> expected{"begin"};
        expected.insert(expected.end(), c.calls.begin(), c.calls.end());
        EXPECT_EQ(store.calls, expected);
        EXPECT_EQ(presenter.mainButtonTitle(), c.title);
        EXPECT_EQ(presenter.caption(), c.caption);
        EXPECT_EQ(taken, c.taken) << "keys swallowed";
    }
}

TEST(ShortcutRecorderPresenter, SecondClickResetAndDisappearingEndTheStoresRecording) {
    struct Case {
        const char* name;
        void (*act)(ShortcutRecorderPresenter&);
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"second click", [](ShortcutRecorderPresenter& p) { p.clickMainButton(); }, {"begin", "clear", "apply"}},
        {"reset while listening",
         [](ShortcutRecorderPresenter& p) { p.clickReset(); },
         {"begin", "finish Ctrl+Alt+Space"}},
        {"leaving the pane", [](ShortcutRecorderPresenter& p) { p.disappear(); }, {"begin", "clear", "apply"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingShortcutStore store;
        // A stored shortcut that differs from the default tells the two apart: reset has to finish
        // with Ctrl+Alt+Space, and finishing with the stored Shift+A would fail that row.
        store.shortcut = GlobalShortcut{0, "A", ShortcutModifiers{ShortcutModifiers::shift}};
        ShortcutRecorderPresenter presenter(store);
        presenter.clickMainButton();
        c.act(presenter);
        EXPECT_EQ(store.calls, c.calls);
        EXPECT_FALSE(presenter.session().isRecording());
        EXPECT_FALSE(presenter.keyDown(keyDown(11, kShiftFlag, "b"))) << "still taking keys";
    }

    // While a capture runs the store keeps its hotkey: ending the recorder
    // then must not reinstall it.
    RecordingShortcutStore store;
    ShortcutRecorderPresenter presenter(store);
    presenter.clickMainButton();
    // Clearing the flag behind the presenter's back leaves disappear with no recording to end, so
    // neither "clear" nor "apply" may follow "begin".
    store.recording = false;
    presenter.disappear();
    EXPECT_EQ(store.calls, std::vector<std::string>{"begin"});

    // Reset when already the default still saves it.
    presenter.clickReset();
    EXPECT_EQ(store.calls, (std::vector<std::string>{"begin", "finish Ctrl+Alt+Space"}));
}

}  // namespace
