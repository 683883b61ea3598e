// The shortcut on a wlroots desktop: sway's configuration holds the lines
// the application shows for the shortcut, a key press on sway's seat runs
// `vantoril --dictation press` as sway's user and its release `... release`,
// and each reaches the instance that holds the one-instance lock.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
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

std::vector<std::string> linesOf(const fs::path& file) {
    std::vector<std::string> lines;
    std::istringstream in(fileText(file));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A press whose process starts at once but runs our command only once the
// release reached the application (the receiver wrote its line to
// `received`): a binding that waits, or a process slow to reach its
// command on a loaded machine. Arguments: the received file and our
// command. Readable and runnable by everyone.
fs::path writeLatePress(const fs::path& folder) {
    const fs::path script = folder / "late-press";
    std::ofstream(script) << "#!/bin/sh\n"
                             "until grep -q '^dictation release' \"$1\"; do sleep 0.01; done\n"
                             "exec \"$2\" --dictation press Ctrl+F9\n";
    fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    return script;
}

// What the receiver heard of a tap whose release arrived first: the two
// commands, then the press and its release.
void expectATapReleaseFirst(const fs::path& received) {
    std::vector<std::string> lines;
    EXPECT_TRUE(test_support::pollUntil([&] {
        lines = linesOf(received);
        return std::count(lines.begin(), lines.end(), "released") == 1;
    })) << fileText(received);
    std::vector<DictationRequest> requests;
    for (const std::string& line : lines)
        if (auto request = parseDictationHandOver(line)) requests.push_back(*request);
    ASSERT_EQ(requests.size(), 2u) << fileText(received);
    EXPECT_EQ(requests[0].command, DictationCommand::release);
    EXPECT_EQ(requests[1].command, DictationCommand::press);
    const std::vector<std::string> events(lines.end() - std::min<std::ptrdiff_t>(2, std::ssize(lines)), lines.end());
    EXPECT_EQ(events, (std::vector<std::string>{"pressed", "released"})) << "a hold began after its release";
}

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
    // sway starts both bindings at once for a quick tap: either command may
    // arrive first, and each says which processes it came from, so the press
    // is known to be first.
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
    const bool pressFirst = requests[0].command == DictationCommand::press;
    const DictationRequest& press = requests[pressFirst ? 0 : 1];
    const DictationRequest& release = requests[pressFirst ? 1 : 0];
    EXPECT_EQ(press.command, DictationCommand::press);
    EXPECT_EQ(release.command, DictationCommand::release);
    // Each command is the child of a shell of its own (dash forks it, maybe
    // after the other shell forked its own on a busy machine), which sway
    // started for its binding through a child that exited at once: one
    // process adopted both shells, the press's started no later (the clock
    // ticks in hundredths: a tap's two may share one).
    ASSERT_GE(press.ancestors.size(), 2u);
    ASSERT_GE(release.ancestors.size(), 2u);
    EXPECT_NE(press.ancestors[0], release.ancestors[0]);
    EXPECT_EQ(press.ancestors[1], release.ancestors[1]);
    EXPECT_LE(press.ancestors[0].startedAt, release.ancestors[0].startedAt);
    fs::remove_all(folder);
}

// sway forks the press's command, then the release's; the press's process,
// though started first, reaches our command after the release arrived. The
// tap still ends: nothing stays held.
TEST(CompositorBinding, ATapWhosePressRunsLateLeavesNothingHeld) {
    char pattern[] = "/tmp/vantoril-command-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path folder = pattern;
    const fs::path command = folder / "vantoril";
    fs::copy_file(VANTORIL_APP_PATH, command);
    const fs::path latePress = writeLatePress(folder);
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);

    // The receiver, run as sway's user, writes where the binding reads.
    const fs::path received = folder / "received.txt";
    std::ofstream{received};
    fs::permissions(received, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                  fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
    const std::string lines = "bindsym --no-repeat Ctrl+F9 exec " + latePress.string() + " " + received.string() + " " +
                              command.string() + "\nbindsym --release Ctrl+F9 exec " + command.string() +
                              " --dictation release Ctrl+F9";
    vantoril::testing::HeadlessSway sway(lines);
    if (sway.unavailableReason()) {
        fs::remove_all(folder);
        GTEST_SKIP() << *sway.unavailableReason();
    }
    sway.launchAsCompositorUser({VANTORIL_INSTANCE_RECEIVER, received.string(), "Ctrl+F9"});
    ASSERT_TRUE(test_support::pollUntil([&] { return fileText(received) == "ready\n"; })) << sway.log();

    platform::wayland::VirtualKeyboard keyboard(sway.socket());
    ASSERT_TRUE(keyboard.post({{0xffe3}, 0xffc6}));  // Control_L, F9
    expectATapReleaseFirst(received);
    fs::remove_all(folder);
}

// Runs `script` in bash with our command as $0 and only PATH and
// XDG_RUNTIME_DIR set, its errors into `errors`; its exit status.
int runScript(const fs::path& runtime, const std::string& script, const fs::path& errors) {
    const std::string command = "env -i PATH=/usr/bin:/bin XDG_RUNTIME_DIR='" + runtime.string() + "' bash -c '" +
                                script + "' '" + VANTORIL_APP_PATH + "' 2>'" + errors.string() + "'";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The instance receiver in a runtime folder of its own, answering as the
// application does for Control+F9; it goes with the object.
class Receiver {
public:
    Receiver() {
        char pattern[] = "/tmp/vantoril-runtime-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) return;
        runtime_ = pattern;
        received_ = runtime_ / "received.txt";
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
            ::execl(VANTORIL_INSTANCE_RECEIVER, VANTORIL_INSTANCE_RECEIVER, received_.c_str(), "Ctrl+F9", nullptr);
            ::_exit(127);
        }
    }
    ~Receiver() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (!runtime_.empty()) fs::remove_all(runtime_);
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    bool ready() const {
        return pid_ > 0 && test_support::pollUntil([&] { return fileText(received_) == "ready\n"; });
    }
    const fs::path& runtime() const { return runtime_; }
    const fs::path& received() const { return received_; }

private:
    fs::path runtime_;
    fs::path received_;
    pid_t pid_ = -1;
};

// Our command run by a script: bash runs a subshell's last command in the
// subshell's own process, which started before the commands it ran first.
// That release still ends the press it follows; and a command the running
// instance refuses fails with the reason.
TEST(DictationCommand, AScriptsCommandsAreHeardInTheirOrderAndARefusedOneFails) {
    Receiver receiver;
    ASSERT_TRUE(receiver.ready());
    const fs::path& received = receiver.received();
    const fs::path errors = receiver.runtime() / "errors.txt";

    // The first sleep gives the press a process that started later than the subshell's.
    EXPECT_EQ(
        runScript(receiver.runtime(),
                  "( sleep 0.05; \"$0\" --dictation press Ctrl+F9; sleep 0.3; \"$0\" --dictation release Ctrl+F9 )",
                  errors),
        0)
        << fileText(errors);
    std::vector<DictationRequest> requests;
    for (const std::string& line : linesOf(received))
        if (auto request = parseDictationHandOver(line)) requests.push_back(*request);
    ASSERT_EQ(requests.size(), 2u) << fileText(received);
    ASSERT_TRUE(requests[0].startedAt && requests[1].startedAt);
    ASSERT_LT(*requests[1].startedAt, *requests[0].startedAt) << "bash ran the release in a process of its own";
    EXPECT_EQ(requests[0].parentId, requests[1].processId) << "the release ran in the press's parent";
    EXPECT_EQ(linesOf(received), (std::vector<std::string>{"ready", dictationHandOver(requests[0]), "pressed",
                                                           dictationHandOver(requests[1]), "released"}));

    EXPECT_EQ(runScript(receiver.runtime(), "\"$0\" --dictation release Ctrl+F10", errors), 1);
    EXPECT_NE(fileText(errors).find("vantoril: A key binding for Ctrl+F10 ran Vantoril"), std::string::npos)
        << fileText(errors);
    const std::vector<std::string> lines = linesOf(received);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "released"), 1) << "the refused release ended something";
}

// A script's quick tap, the press started first but running our command only
// after the release arrived: whatever the shape, the tap ends.
TEST(DictationCommand, AScriptsQuickTapWhosePressRunsLateLeavesNothingHeld) {
    Receiver receiver;
    ASSERT_TRUE(receiver.ready());
    const fs::path errors = receiver.runtime() / "errors.txt";
    const std::string press =
        "\"" + writeLatePress(receiver.runtime()).string() + "\" \"" + receiver.received().string() + "\" \"$0\"";
    const std::string release = "\"$0\" --dictation release Ctrl+F9";
    for (const std::string& shape : {press + " & " + release, "( { " + press + "; } & " + release + " )",
                                     "( { " + press + "; } & sleep 0.05; " + release + " )"}) {
        SCOPED_TRACE(shape);
        fs::resize_file(receiver.received(), 0);
        EXPECT_EQ(runScript(receiver.runtime(), shape, errors), 0) << fileText(errors);
        expectATapReleaseFirst(receiver.received());
    }
}

// Holds made of `sh -c` lines, a shell of their own for each command as
// sway's bindings have on Debian, each pressed 0.4 s after the last was let
// go, following a stray release (typed in a terminal, or a script's that
// released first): every hold begins at its press and ends at its release.
TEST(DictationCommand, HoldsFromShellsOfTheirOwnEachBeginAtTheirPressHoweverSoonAfterTheLast) {
    const std::string release = "\"$0\" --dictation release Ctrl+F9";
    const std::string holds =
        "for hold in 1 2 3; do sleep 0.4; sh -c \"\\\"$0\\\" --dictation press Ctrl+F9\"; "
        "sleep 0.6; sh -c \"\\\"$0\\\" --dictation release Ctrl+F9\"; done";
    struct Shape {
        const char* name;
        std::vector<std::string> scripts;  // run one after another
    };
    const Shape shapes[] = {{"after a release typed in a terminal", {release, holds}},
                            {"after a script that released first", {release + "; " + holds}}};
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        Receiver receiver;
        ASSERT_TRUE(receiver.ready());
        const fs::path errors = receiver.runtime() / "errors.txt";
        for (const std::string& script : shape.scripts)
            EXPECT_EQ(runScript(receiver.runtime(), script, errors), 0) << fileText(errors);
        // Each handler runs as its command is heard, before the next one.
        std::vector<std::string> heard;
        for (const std::string& line : linesOf(receiver.received())) {
            if (const std::optional<DictationRequest> request = parseDictationHandOver(line))
                heard.push_back(request->command == DictationCommand::press ? "press" : "release");
            else
                heard.push_back(line);
        }
        EXPECT_EQ(heard, (std::vector<std::string>{"ready", "release", "press", "pressed", "release", "released",
                                                   "press", "pressed", "release", "released", "press", "pressed",
                                                   "release", "released"}))
            << fileText(receiver.received());
    }
}

}  // namespace
