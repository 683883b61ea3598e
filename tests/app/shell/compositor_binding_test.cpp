// The shortcut on a wlroots desktop: sway's configuration holds the lines
// the application shows for the shortcut, a key press on sway's seat runs
// `vantoril --dictation press` as sway's user and its release `... release`,
// and each reaches the instance that holds the one-instance lock.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/hotkey/dictation_request.h"
#include "app/session/shortcut_route_status.h"
#include "platform/wayland/virtual_keyboard.h"
#include "support/common/poll.h"
#include "support/wayland/headless_sway.h"

namespace {

using namespace vantoril::app;
namespace fs = std::filesystem;

using vantoril::testing::fileText;

TEST(CompositorBinding, SwaysBindingRunsOurCommandOnPressAndRelease) {
    const GlobalShortcut shortcut{101, "F9", {ShortcutModifiers::control}};
    // sway's user runs the command: a copy it may execute wherever the build is.
    char pattern[] = "/tmp/vantoril-command-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path folder = pattern;
    const fs::path command = folder / "vantoril";
    fs::copy_file(VANTORIL_APP_PATH, command);
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);

    std::optional<std::string> lines = swayBindingLines(shortcut, command);
    ASSERT_TRUE(lines);
    vantoril::testing::HeadlessSway sway(*lines);
    if (sway.unavailableReason()) {
        fs::remove_all(folder);
        GTEST_SKIP() << *sway.unavailableReason();
    }
    const fs::path received = sway.folder() / "received.txt";
    sway.launchAsCompositorUser({VANTORIL_INSTANCE_RECEIVER, received.string()});
    ASSERT_TRUE(test_support::pollUntil([&] { return fileText(received) == "ready\n"; })) << sway.log();

    platform::wayland::VirtualKeyboard keyboard(sway.socket());
    ASSERT_TRUE(keyboard.post({{0xffe3}, 0xffc6}));  // Control_L, F9
    // sway starts both commands at once for a quick tap: either may arrive
    // first, and each says when it started, so the press is known to be first.
    std::vector<DictationRequest> requests;
    EXPECT_TRUE(test_support::pollUntil([&] {
        requests.clear();
        std::istringstream lines(fileText(received));
        for (std::string line; std::getline(lines, line);)
            if (auto request = parseDictationHandOver(line)) requests.push_back(*request);
        return requests.size() == 2;
    })) << fileText(received)
        << sway.log();
    ASSERT_EQ(requests.size(), 2u);
    for (const DictationRequest& request : requests) {
        ASSERT_TRUE(request.startedAt);
        EXPECT_EQ(request.shortcut, "Ctrl+F9");
    }
    // The clock ticks in hundredths: a tap's two commands may share one.
    const bool pressFirst = requests[0].command == DictationCommand::press;
    const DictationRequest& press = requests[pressFirst ? 0 : 1];
    const DictationRequest& release = requests[pressFirst ? 1 : 0];
    EXPECT_EQ(press.command, DictationCommand::press);
    EXPECT_EQ(release.command, DictationCommand::release);
    EXPECT_LE(*press.startedAt, *release.startedAt);
    fs::remove_all(folder);
}

}  // namespace
