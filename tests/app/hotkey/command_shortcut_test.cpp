#include "app/hotkey/command_shortcut.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace vantoril::app;

struct Recorder {
    std::string events;
    ShortcutEvents::Handler press(char tag = 'P') {
        return [this, tag] { events += tag; };
    }
    ShortcutEvents::Handler release(char tag = 'R') {
        return [this, tag] { events += tag; };
    }
};

CommandShortcut makeShortcut() {
    return CommandShortcut([](const GlobalShortcut& s) { return "bind " + s.displayText(); }, "your sway key binding");
}

TEST(CommandShortcut, RepeatedPressesAndLoneReleasesChangeNothing) {
    struct Case {
        const char* commands;  // p = press, r = release
        const char* expected;
    };
    const Case cases[] = {
        {"pr", "PR"},  {"pppr", "PR"},  // a held key's binding repeats
        {"r", ""},                      // a release binding without its press
        {"prr", "PR"}, {"prpr", "PRPR"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.commands);
        CommandShortcut shortcut = makeShortcut();
        Recorder recorder;
        shortcut.install(GlobalShortcut::defaultShortcut(), recorder.press(), recorder.release());
        for (const char* command = c.commands; *command; ++command)
            shortcut.receive(*command == 'p' ? DictationCommand::press : DictationCommand::release);
        EXPECT_EQ(recorder.events, c.expected);
    }
}

TEST(CommandShortcut, AQuickTapsReleaseThatOvertookItsPressEndsThePressAtOnce) {
    CommandShortcut::Clock::time_point now{};
    CommandShortcut shortcut([](const GlobalShortcut&) { return std::string(); }, "binding", [&] { return now; });
    Recorder recorder;
    shortcut.install(GlobalShortcut::defaultShortcut(), recorder.press(), recorder.release());
    shortcut.receive(DictationCommand::release);
    now += std::chrono::milliseconds(40);
    shortcut.receive(DictationCommand::press);
    EXPECT_EQ(recorder.events, "PR");
    // A lone release long before a press is only a stray one.
    shortcut.receive(DictationCommand::release);
    now += CommandShortcut::reorderWindow + std::chrono::milliseconds(1);
    shortcut.receive(DictationCommand::press);
    EXPECT_EQ(recorder.events, "PRP");
    shortcut.receive(DictationCommand::release);
    EXPECT_EQ(recorder.events, "PRPR");
}

TEST(CommandShortcut, AskForTheBindingUntilTheCommandIsHeard) {
    CommandShortcut shortcut = makeShortcut();
    Recorder recorder;
    shortcut.install(GlobalShortcut::defaultShortcut(), recorder.press(), recorder.release());
    GlobalShortcutStatus before = shortcut.status();
    EXPECT_EQ(before.kind, GlobalShortcutStatus::Kind::needsBinding);
    EXPECT_EQ(before.reason, "bind Ctrl+Alt+Space");
    auto presentation = GlobalShortcutStatusPresentation::make(before, "Ctrl+Alt+Space");
    ASSERT_TRUE(presentation);
    EXPECT_EQ(presentation->detail, "bind Ctrl+Alt+Space");
    EXPECT_EQ(presentation->action, GlobalShortcutRepair::retry);

    int changes = 0;
    shortcut.onStatusChanged = [&] { ++changes; };
    shortcut.receive(DictationCommand::press);
    shortcut.receive(DictationCommand::press);
    EXPECT_EQ(changes, 1);  // only the first word heard changes the status
    GlobalShortcutStatus after = shortcut.status();
    EXPECT_EQ(after.kind, GlobalShortcutStatus::Kind::active);
    EXPECT_EQ(after.route, "your sway key binding");
    EXPECT_EQ(recorder.events, "P");
}

TEST(CommandShortcut, ANewShortcutEndsThePressOfTheOldOneWithItsRelease) {
    CommandShortcut shortcut = makeShortcut();
    Recorder recorder;
    shortcut.install(GlobalShortcut::defaultShortcut(), recorder.press('a'), recorder.release('A'));
    shortcut.receive(DictationCommand::press);
    // Same shortcut again (a reinstall): the press goes on to the new release.
    shortcut.install(GlobalShortcut::defaultShortcut(), recorder.press('b'), recorder.release('B'));
    shortcut.receive(DictationCommand::release);
    shortcut.receive(DictationCommand::press);
    GlobalShortcut other{2, "D", {ShortcutModifiers::command}};
    shortcut.install(other, recorder.press('c'), recorder.release('C'));
    shortcut.receive(DictationCommand::release);  // the old press already ended
    EXPECT_EQ(recorder.events, "aBbB");
}

TEST(CommandShortcut, UninstalledHearsNothing) {
    CommandShortcut shortcut = makeShortcut();
    Recorder recorder;
    shortcut.install(GlobalShortcut::defaultShortcut(), recorder.press(), recorder.release());
    shortcut.receive(DictationCommand::press);
    shortcut.uninstall();
    shortcut.receive(DictationCommand::release);
    shortcut.receive(DictationCommand::press);
    EXPECT_EQ(recorder.events, "P");
}

TEST(CommandShortcut, ParsesOnlyTheTwoWords) {
    EXPECT_EQ(parseDictationCommand("press"), DictationCommand::press);
    EXPECT_EQ(parseDictationCommand("release"), DictationCommand::release);
    EXPECT_FALSE(parseDictationCommand("Press"));
    EXPECT_FALSE(parseDictationCommand(""));
}

}  // namespace
