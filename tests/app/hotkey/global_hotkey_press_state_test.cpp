/*
 * Feeds hand-made key events straight into GlobalHotkeyPressState, with no display involved, and
 * checks the action returned for each and whether swallowsEvent holds the event back. The first
 * test runs a table of sequences, each on a fresh state, so an expectation depends on the events
 * before it in the same row. The second drives one state through reconfiguring, resetting and
 * switching cancellation, so its steps cannot be reordered.
 */
#include "app/hotkey/global_hotkey_press_state.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace vantoril::app;
using Action = GlobalHotkeyEventAction;

// The default shortcut's modifiers (Ctrl+Alt).
constexpr std::uint8_t kChord = ShortcutModifiers::control | ShortcutModifiers::option;
constexpr std::uint8_t kShift = ShortcutModifiers::shift;

struct Event {
    std::uint32_t type;
    std::int64_t keyCode;
    std::uint8_t modifiers;
    bool isRepeat;
    Action expected;
    bool swallowed;
};

Event down(std::int64_t key, std::uint8_t mods, Action a, bool swallowed, bool repeat = false) {
    return {kKeyDownEvent, key, mods, repeat, a, swallowed};
}
Event up(std::int64_t key, std::uint8_t mods, Action a, bool swallowed) {
    return {kKeyUpEvent, key, mods, false, a, swallowed};
}
// The expected swallowing is fixed at false: a modifier change passes through even when it ends
// the press.
Event flags(std::uint8_t mods, Action a) { return {kFlagsChangedEvent, 58, mods, false, a, false}; }

TEST(GlobalHotkeyPressState, KeySequencesGiveTheirActionsAndSwallowing) {
    struct Case {
        const char* name;
        bool cancellation;
        std::vector<Event> events;
    };
    // No row configures a shortcut, so key 49 with kChord is what a new state matches. Escape, key
    // 53, is latched after a cancel: the repeat gives consume, the key-up gives consume and frees
    // the latch, and the next key-down cancels again.
    const Case cases[] = {
        {"hold with auto-repeat",
         false,
         {down(49, kChord, Action::press, true), down(49, kChord, Action::consume, true, true),
          down(49, kChord, Action::consume, true, true), up(49, kChord, Action::release, true)}},
        {"modifiers let go first",
         false,
         {down(49, kChord, Action::press, true), flags(0, Action::release), up(49, 0, Action::ignore, false)}},
        {"extra modifier does not end the press",
         false,
         {down(49, kChord, Action::press, true), flags(kChord | kShift, Action::ignore),
          up(49, kChord | kShift, Action::release, true)}},
        {"modifiers must match exactly",
         false,
         {down(49, kChord | kShift, Action::ignore, false), down(49, 0, Action::ignore, false),
          down(50, kChord, Action::ignore, false)}},
        {"lost key-up gives no second press",
         false,
         {down(49, kChord, Action::press, true), down(49, kChord, Action::consume, true)}},
        {"repeat without a press is swallowed", false, {down(49, kChord, Action::consume, true, true)}},
        {"escape cancels once with any modifiers",
         true,
         {down(53, kShift, Action::cancel, true), down(53, kShift, Action::consume, true, true),
          up(53, 0, Action::consume, true), down(53, 0, Action::cancel, true)}},
        {"escape passes while cancellation is off",
         false,
         {down(53, 0, Action::ignore, false), up(53, 0, Action::ignore, false)}},
        {"other event types", false, {{14, 49, kChord, false, Action::ignore, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GlobalHotkeyPressState state;
        state.setCancellationEnabled(c.cancellation);
        for (std::size_t i = 0; i < c.events.size(); ++i) {
            SCOPED_TRACE(i);
            const Event& e = c.events[i];
            Action action = state.handle(e.type, e.keyCode, ShortcutModifiers{e.modifiers}, e.isRepeat);
            EXPECT_EQ(action, e.expected);
            // The action alone does not decide this: a release is swallowed when it comes from a
            // key-up, but not when it comes from a modifier change.
            EXPECT_EQ(swallowsEvent(e.type, action), e.swallowed);
        }
    }
}

TEST(GlobalHotkeyPressState, ConfigureAndResetEndAPressAndTheEscapeLatch) {
    GlobalHotkeyPressState state;
    state.setCancellationEnabled(true);
    EXPECT_EQ(state.handle(kKeyDownEvent, 49, ShortcutModifiers{kChord}, false), Action::press);
    EXPECT_EQ(state.handle(kKeyDownEvent, 53, ShortcutModifiers{}, false), Action::cancel);
    // Key 49 is still held here, so this call ends a press and returns true; the same shortcut
    // again, with nothing held, returns false.
    EXPECT_TRUE(state.configure(GlobalShortcut{0, "A", ShortcutModifiers{kShift}}));
    EXPECT_FALSE(state.configure(GlobalShortcut{0, "A", ShortcutModifiers{kShift}}));
    EXPECT_EQ(state.handle(kKeyDownEvent, 53, ShortcutModifiers{}, false), Action::cancel)
        << "configure cleared the Escape latch but kept cancellation on";

    state.setCancellationEnabled(false);
    // Escape was latched by the cancel just above. With cancellation off its key-up gives ignore,
    // where the table's row with cancellation on gives consume.
    EXPECT_EQ(state.handle(kKeyUpEvent, 53, ShortcutModifiers{}, false), Action::ignore);
    EXPECT_EQ(state.handle(kKeyDownEvent, 0, ShortcutModifiers{kShift}, false), Action::press);
    EXPECT_TRUE(state.reset());
    EXPECT_EQ(state.handle(kKeyUpEvent, 0, ShortcutModifiers{kShift}, false), Action::ignore);

    // The extra bit 16 is kept in the comparison. If it were dropped, the next event would match
    // Ctrl+Alt and give press.
    state.configure(GlobalShortcut{49, "Space", ShortcutModifiers{kChord | 16}});
    EXPECT_EQ(state.handle(kKeyDownEvent, 49, ShortcutModifiers{kChord}, false), Action::ignore)
        << "unnamed stored bits never match";
}

}  // namespace
