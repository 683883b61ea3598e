#include "app/hotkey/command_shortcut.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "base/time/manual_clock.h"

namespace {

using namespace vantoril::app;

struct Recorder {
    std::string events;
    ShortcutEvents::Handler handler(char tag) {
        return [this, tag] { events += tag; };
    }
};

// Shortcuts are named by their display text here.
CommandShortcutTexts texts() {
    return {[](const GlobalShortcut& s) { return "bind " + s.displayText(); },
            [](const GlobalShortcut& s) { return std::optional<std::string>(s.displayText()); },
            "your sway key binding"};
}

const GlobalShortcut kFirst = GlobalShortcut::defaultShortcut();
const GlobalShortcut kSecond{2, "D", {ShortcutModifiers::command}};

DictationRequest request(char command, std::optional<std::uint64_t> startedAt = std::nullopt,
                         std::optional<std::string> shortcut = kFirst.displayText()) {
    const DictationCommand word = command == 'p'   ? DictationCommand::press
                                  : command == 'r' ? DictationCommand::release
                                                   : DictationCommand::cancel;
    return {word, startedAt, std::move(shortcut)};
}

// The kernel's process start ticks in a second.
const std::uint64_t kTicksPerSecond = processStartTicksPerSecond();

// The start, in ticks, of a process that started `ms` after the first
// key's event (tick 1000).
std::uint64_t ticksAt(int ms) { return 1000 + static_cast<std::int64_t>(ms) * kTicksPerSecond / 1000; }

// Where a command's process comes from, as the processes above it say.
enum class Launch {
    terminal,     // typed in a terminal: its shell started long before
    execs,        // sway's binding, whose shell execs our command: process 1 adopted it
    forks,        // sway's binding, whose shell (dash) forks our command
    waitsInChild  // sway's binding that waits, then runs our command in a child of its shell
};

// The parent of command `process` and the processes above it, its parent
// first; the binding's shell is process `process` - 1 and started at
// `shellTicks`.
std::pair<std::uint64_t, std::vector<ProcessStart>> processesAbove(Launch launch, std::uint64_t process,
                                                                   std::uint64_t shellTicks) {
    switch (launch) {
        case Launch::terminal: return {7, {{7, 1}, {5, 1}, {1, 1}}};
        case Launch::execs: return {1, {{1, 1}}};
        case Launch::forks:
        case Launch::waitsInChild: break;
    }
    return {process - 1, {{process - 1, shellTicks}, {1, 1}}};
}

std::chrono::steady_clock::time_point at(int milliseconds) {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(milliseconds));
}

class CommandShortcutTest : public testing::Test {
protected:
    void SetUp() override { reset(); }

    // A new shortcut, installed, on a new clock at 0 ms.
    void reset() {
        shortcut_.reset();
        clock_ = std::make_unique<base::ManualClock>();
        shortcut_ = std::make_unique<CommandShortcut>(texts(), nullptr, nullptr, *clock_);
        shortcut_->install(kFirst, recorder_.handler('P'), recorder_.handler('R'));
        recorder_.events.clear();
    }

    // p/r/c with the process start times `starts` and the times each
    // command began, in milliseconds `ran` (0: none of either), in arrival
    // order; the commands arrive 10 ms apart, the first at 10 ms. The
    // refusals, one letter per command: '-' taken, 'x' refused.
    std::string receive(const std::string& commands, const std::vector<std::uint64_t>& starts = {},
                        const std::vector<int>& ran = {}) {
        std::vector<Sent> sent;
        for (std::size_t i = 0; i < commands.size(); ++i)
            sent.push_back({commands[i], i < starts.size() ? starts[i] : 0, i < ran.size() ? ran[i] : 0});
        return receive(sent);
    }
    // A command as sent: its word, its process's start, when it began (in
    // milliseconds), its process and its parent (0: none).
    struct Sent {
        char command;
        std::uint64_t start = 0;
        int ran = 0;
        std::uint64_t process = 0;
        std::uint64_t parent = 0;
        // The processes above the command's, its parent first.
        std::vector<ProcessStart> ancestors = {};
    };
    std::string receive(const std::vector<Sent>& commands) {
        std::string refusals;
        for (const Sent& sent : commands) {
            clock_->advance(std::chrono::milliseconds(10));
            DictationRequest command = request(sent.command);
            if (sent.start != 0) command.startedAt = sent.start;
            if (sent.ran != 0) command.ranAt = at(sent.ran);
            if (sent.process != 0) command.processId = sent.process;
            if (sent.parent != 0) command.parentId = sent.parent;
            command.ancestors = sent.ancestors;
            refusals += shortcut_->receive(command) ? 'x' : '-';
        }
        return refusals;
    }

    std::unique_ptr<base::ManualClock> clock_;
    std::unique_ptr<CommandShortcut> shortcut_;
    Recorder recorder_;
};

TEST_F(CommandShortcutTest, CommandsArriveInTheOrderTheKeyWentWhenTheirStartsSaySo) {
    struct Case {
        const char* name;
        const char* commands;
        std::vector<std::uint64_t> starts;
        std::vector<int> ran;
        const char* expected;
        const char* refusals;
    };
    // Commands of an older version, which name no parent.
    const Case cases[] = {
        {"a hold", "pr", {10, 50}, {}, "PR", "--"},
        {"a release binding without its press", "r", {10}, {}, "", "-"},
        {"two holds", "prpr", {10, 20, 30, 40}, {}, "PRPR", "----"},
        // A held key's repeated binding (lines written by hand without
        // --no-repeat): the repeats that overtook the release start nothing.
        {"late repeats of an ended press", "prpp", {10, 50, 30, 40}, {}, "PR", "--xx"},
        {"a new press after late repeats", "prpp", {10, 50, 40, 60}, {}, "PRP", "--x-"},
        // A quick tap whose release overtook its press.
        {"a tap's release first", "rp", {11, 10}, {}, "PR", "--"},
        {"a stray release, then a later press", "rp", {10, 11}, {}, "P", "--"},
        // Started before the press in force: a release of an earlier press.
        {"an earlier press's release after the next press", "prpr", {10, 30, 40, 35}, {}, "PRP", "---x"},
        // Begun after the press arrived (at 10 ms, 20 ms, ...), a release
        // came after it, whatever its start.
        {"a release begun after the press arrived", "pr", {20, 10}, {5, 15}, "PR", "--"},
        {"an overtaken release that began early", "prpr", {10, 30, 40, 35}, {5, 15, 25, 29}, "PRP", "---x"},
        // A press that began late may still have gone first.
        {"a tap's press that began late", "rp", {11, 10}, {5, 15}, "PR", "--"},
        {"a late repeat that began late", "prp", {10, 50, 30}, {5, 15, 25}, "PR", "--x"},
        // A late repeat that arrives during the next hold leaves that hold on.
        {"a late repeat during the next hold", "prpp", {10, 50, 60, 40}, {}, "PRP", "---x"},
        {"a late repeat during a hold after a lone release", "rprpp", {10, 20, 30, 40, 25}, {}, "PRP", "----x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        EXPECT_EQ(receive(c.commands, c.starts, c.ran), c.refusals);
        EXPECT_EQ(recorder_.events, c.expected);
    }
}

// The shapes in which a compositor or a shell runs our commands, each
// process with its parent. A press's process may be slow to reach its
// command: it then begins after the release arrived (at 10 ms, 20 ms, ...).
// Whatever the order of arrival, a release heard leaves no press in force.
TEST_F(CommandShortcutTest, TheProcessesThatRanTheCommandsPlaceThem) {
    struct Case {
        const char* name;
        std::vector<Sent> commands;
        const char* expected;
        const char* refusals;
    };
    const Case cases[] = {
        // sway runs each binding as `/bin/sh -c "<command>"` from a child
        // that goes at once. A shell that execs the command (bash) leaves
        // the commands children of one reaper, started in the key's order,
        // often in the same tick.
        {"sway's tap, the press slow to begin", {{'r', 10, 5, 31, 1}, {'p', 10, 15, 30, 1}}, "PR", "--"},
        {"sway's tap in order", {{'p', 10, 5, 30, 1}, {'r', 10, 8, 31, 1}}, "PR", "--"},
        {"sway's stray release, then a hold", {{'r', 10, 5, 30, 1}, {'p', 11, 15, 31, 1}}, "P", "--"},
        {"sway's late repeat, slow to begin",
         {{'p', 10, 5, 30, 1}, {'r', 50, 15, 32, 1}, {'p', 30, 25, 31, 1}},
         "PR",
         "--x"},
        // dash (/bin/sh on Debian) forks the command instead: each is the
        // child of a shell of its own, and only starts far apart place them.
        {"sway on dash: a tap, the press slow to begin", {{'r', 10, 5, 43, 42}, {'p', 10, 15, 41, 40}}, "PR", "--"},
        {"sway on dash: a tap whose press's shell forked late",
         {{'r', 10, 5, 43, 42}, {'p', 14, 15, 41, 40}},
         "PR",
         "--"},
        {"sway on dash: a tap in order", {{'p', 10, 5, 41, 40}, {'r', 11, 8, 43, 42}}, "PR", "--"},
        // A press binding that waits 0.6 s before our command: its process
        // starts half a second after the release's.
        {"sway on dash: a tap whose press binding waits",
         {{'r', 10 + kTicksPerSecond / 10, 5, 43, 42}, {'p', 10 + kTicksPerSecond * 6 / 10, 15, 41, 40}},
         "PR",
         "--"},
        {"sway on dash: a stray release, then a hold",
         {{'r', 10, 5, 43, 42}, {'p', 10 + 2 * kTicksPerSecond, 15, 45, 44}},
         "P",
         "--"},
        {"sway on dash: a late repeat started long before the release",
         {{'p', 10, 5, 41, 40},
          {'r', 10 + 2 * kTicksPerSecond, 15, 43, 42},
          {'p', 10 + kTicksPerSecond / 2, 25, 45, 44}},
         "PR",
         "--x"},
        {"a release typed in a terminal, then a script's press",
         {{'r', 10, 5, 51, 50}, {'p', 10 + 2 * kTicksPerSecond, 15, 61, 60}},
         "P",
         "--"},
        // A process's number names its parent only if that parent started
        // no later: otherwise the number was reused.
        {"a lone release whose shell's number the press reused",
         {{'r', 10, 5, 43, 42}, {'p', 12, 15, 42, 40}},
         "PR",
         "--"},
        {"a release whose shell's number the press in force reused",
         {{'p', 12, 5, 42, 40}, {'r', 10, 8, 43, 42}},
         "PR",
         "--"},
        // `P & R`: both children of the shell, the press started first.
        {"P & R, the press slow to begin", {{'r', 11, 5, 23, 20}, {'p', 10, 15, 22, 20}}, "PR", "--"},
        {"P & R in order", {{'p', 10, 5, 22, 20}, {'r', 11, 8, 23, 20}}, "PR", "--"},
        // `( { P; } & R )`: the subshell (21) starts the group (22), which
        // starts the press, after the subshell started the release (23).
        {"( { P; } & R ), the press slow to begin", {{'r', 10, 5, 23, 21}, {'p', 11, 15, 24, 22}}, "PR", "--"},
        {"( { P; } & R ) in order", {{'p', 11, 5, 24, 22}, {'r', 10, 8, 23, 21}}, "PR", "--"},
        // `( { P; } & sleep 0.05; R )`: the release, a child of the
        // subshell, starts after the press or, with a slow group, before.
        {"( { P; } & sleep 0.05; R ), the press slow to begin",
         {{'r', 15, 5, 25, 21}, {'p', 11, 15, 24, 22}},
         "PR",
         "--"},
        {"( { P; } & sleep 0.05; R ), a slow group", {{'r', 15, 5, 25, 21}, {'p', 16, 15, 24, 22}}, "PR", "--"},
        {"( { P; } & sleep 0.05; R ) in order", {{'p', 16, 5, 24, 22}, {'r', 15, 8, 25, 21}}, "PR", "--"},
        // `( P; R )`: the subshell runs its last command in its own,
        // older process, which started the press's.
        {"a subshell's last release", {{'p', 20, 5, 22, 21}, {'r', 10, 15, 21, 20}}, "PR", "--"},
        {"a subshell's last press after a release",
         {{'p', 20, 5, 22, 21}, {'r', 30, 15, 23, 21}, {'p', 10, 25, 21, 20}},
         "PRP",
         "---"},
        {"a subshell's last press after a lone release", {{'r', 20, 5, 22, 21}, {'p', 10, 15, 21, 20}}, "P", "--"},
        // `( sleep 1; R ) & P`: the release's process started first but
        // began the release after the press arrived.
        {"a background release begun late", {{'p', 11, 5, 22, 20}, {'r', 10, 15, 21, 20}}, "PR", "--"},
        // `( R & P )` with the press run in the subshell's own process: the
        // release, begun before the press arrived, went before it.
        {"a release started by the press's process", {{'p', 10, 5, 21, 20}, {'r', 11, 8, 22, 21}}, "P", "-x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        EXPECT_EQ(receive(c.commands), c.refusals);
        EXPECT_EQ(recorder_.events, c.expected);
    }
}

// Each command names the processes above its own. Where two lines meet,
// the processes just below the one they share are the commands' launchers,
// started by it in the key's order: sway's shell for each binding (dash
// forks our command from it; sway starts it through a child that exits at
// once, so process 1 adopts it), or a script's `sh -c` line. Each case
// begins with a hold in doubt (a hold pressed after a release typed in a
// terminal, with no grab to tell), whose end by a release leaves the next
// press's order to tell: the commands in arrival order, each line given as
// (process, start) pairs; starts in ticks, 1000 being the first key's event
// after that hold began. 'n': the user was told nothing records.
TEST_F(CommandShortcutTest, TheLinesOfProcessesAboveTheCommandsPlaceThem) {
    const std::uint64_t t = 1000, second = kTicksPerSecond;
    // sway's binding run at `shell`: its shell (`process` - 1), adopted by
    // process 1; our command, forked by the shell `wait` ticks later.
    auto sway = [](char command, std::uint64_t process, std::uint64_t shell, std::uint64_t wait = 1, int ran = 0) {
        return Sent{command, shell + wait, ran, process, process - 1, {{process - 1, shell}, {1, 1}}};
    };
    const std::vector<Sent> holdInDoubt = {Sent{'r', t - 3 * second, 0, 51, 50, {{50, 100}, {40, 90}, {1, 1}}},
                                           sway('p', 9, t - 2 * second)};
    struct Case {
        const char* name;
        std::vector<Sent> commands;
        const char* expected;
    };
    const Case cases[] = {
        // Let go, and pressed again 0.3 s later, twice: each a new hold.
        {"holds soon after one another",
         {sway('r', 13, t), sway('p', 15, t + second * 3 / 10), sway('r', 17, t + second * 13 / 10),
          sway('p', 19, t + second * 16 / 10)},
         "PRPRP"},
        // A quick tap whose press is slow to begin, or whose press binding
        // waits 0.6 s: its release arrives first and ends the hold, and its
        // press starts nothing.
        {"a tap whose release arrives first", {sway('r', 13, t + 8, 1, 5), sway('p', 11, t, 1, 15)}, "PR"},
        {"a tap whose press binding waits", {sway('r', 13, t + 8, 1, 5), sway('p', 11, t, second * 6 / 10, 15)}, "PR"},
        // Two shells started in the same tick: the press may have gone first.
        {"a tap in one tick", {sway('r', 13, t), sway('p', 11, t)}, "PR"},
        // Waited longer than a binding does, the shell says nothing: the
        // press started long after the release is a new hold.
        {"a press whose binding waited over a second",
         {sway('r', 13, t + 8), sway('p', 11, t, second * 13 / 10)},
         "PRP"},
        // A process whose start came after the process below it has a
        // reused number: the line ends there, and nothing tells.
        {"a line through a reused number",
         {sway('r', 13, t + 2), Sent{'p', t + 3, 0, 11, 10, {{10, t}, {9, t + 3}, {1, 1}}}},
         "PRn"},
        // `sh -c P; sh -c R` from one script: the lines meet at the script.
        {"a script's tap, the release first",
         {Sent{'r', t + 6, 5, 23, 22, {{22, t + 5}, {20, 50}, {1, 1}}},
          Sent{'p', t + 8, 15, 21, 19, {{19, t}, {20, 50}, {1, 1}}}},
         "PR"},
        // Older commands, which name only their parent: the press may be a
        // new hold as well as the tap's.
        {"an older version's tap", {Sent{'r', t + 8, 5, 13, 12}, Sent{'p', t + 1, 15, 11, 10}}, "PRn"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        shortcut_->onNotice = [this](const std::string&) { recorder_.events += 'n'; };
        std::vector<Sent> commands = holdInDoubt;
        commands.insert(commands.end(), c.commands.begin(), c.commands.end());
        EXPECT_EQ(receive(commands), std::string(commands.size(), '-'));
        EXPECT_EQ(recorder_.events, c.expected);
    }
}

TEST_F(CommandShortcutTest, ARefusedCommandSaysWhy) {
    receive("pr", {20, 10});
    EXPECT_EQ(recorder_.events, "P");
    DictationRequest release = request('r', 15);
    EXPECT_EQ(shortcut_->receive(release),
              "This release was taken for one of an earlier press, since it went before "
              "the press in force; the press goes on.");
    EXPECT_EQ(shortcut_->receive(request('c')), "There is no recording to cancel.");
    shortcut_->uninstall();
    EXPECT_EQ(
        shortcut_->receive(request('r', 30)),
        "The dictation shortcut is off right now: a new one is being recorded, or Vantoril is starting or quitting.");
    EXPECT_EQ(recorder_.events, "P");
}

TEST_F(CommandShortcutTest, WithoutStartTimesALoneReleaseEndsOnlyAPressThatFollowsQuickly) {
    receive("r");
    clock_->advance(std::chrono::milliseconds(30));
    receive("p");
    EXPECT_EQ(recorder_.events, "PR");
    receive("r");
    clock_->advance(CommandShortcut::reorderWindow);
    receive("p");
    EXPECT_EQ(recorder_.events, "PRP");
    receive("r");
    EXPECT_EQ(recorder_.events, "PRPR");
}

TEST_F(CommandShortcutTest, ASecondPressFromOurLinesEndsAHoldWhoseReleaseWasLost) {
    receive("pp", {10, 90});
    EXPECT_EQ(recorder_.events, "PR");
    // Lines without a shortcut may repeat the press: it changes nothing.
    shortcut_->receive(request('p', 100, std::nullopt));
    shortcut_->receive(request('p', 110, std::nullopt));
    EXPECT_EQ(recorder_.events, "PRP");
}

TEST_F(CommandShortcutTest, TheBindingIsAskedForUntilACommandForTheCurrentShortcutArrives) {
    std::vector<std::string> notices;
    int statusChanges = 0;
    shortcut_->onNotice = [&](const std::string& notice) { notices.push_back(notice); };
    shortcut_->onStatusChanged = [&] { ++statusChanges; };
    EXPECT_EQ(shortcut_->status(), GlobalShortcutStatus::needsBinding("bind Ctrl+Alt+Space", "your sway key binding"));
    auto presentation = GlobalShortcutStatusPresentation::make(shortcut_->status(), "Ctrl+Alt+Space");
    ASSERT_TRUE(presentation);
    EXPECT_EQ(presentation->action, GlobalShortcutRepair::retry);

    receive("pr");
    EXPECT_EQ(shortcut_->status(), GlobalShortcutStatus::active("your sway key binding"));
    EXPECT_EQ(statusChanges, 1);

    // Another shortcut: its lines are on show again, and the old binding
    // is refused with a hint.
    shortcut_->install(kSecond, recorder_.handler('p'), recorder_.handler('r'));
    EXPECT_EQ(shortcut_->status(),
              GlobalShortcutStatus::needsBinding("bind " + kSecond.displayText(), "your sway key binding"));
    receive("pr");
    EXPECT_EQ(recorder_.events, "PR");
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0], "A key binding for Ctrl+Alt+Space ran Vantoril, but the shortcut is now " +
                              kSecond.displayText() +
                              ". Replace its lines in the desktop's configuration with the ones the Home page shows.");

    shortcut_->receive(request('p', std::nullopt, kSecond.displayText()));
    shortcut_->receive(request('r', std::nullopt, kSecond.displayText()));
    EXPECT_EQ(recorder_.events, "PRpr");
    EXPECT_EQ(shortcut_->status(), GlobalShortcutStatus::active("your sway key binding"));
    EXPECT_EQ(statusChanges, 2);
}

TEST_F(CommandShortcutTest, CommandsThatNameNoShortcutServeOnlyTheFirstOneAndNeverMakeTheRoadActive) {
    std::vector<std::string> notices;
    shortcut_->onNotice = [&](const std::string& notice) { notices.push_back(notice); };
    shortcut_->receive(request('p', std::nullopt, std::nullopt));
    shortcut_->receive(request('r', std::nullopt, std::nullopt));
    EXPECT_EQ(recorder_.events, "PR");
    EXPECT_EQ(shortcut_->status().kind, GlobalShortcutStatus::Kind::needsBinding);
    EXPECT_TRUE(notices.empty());

    shortcut_->install(kSecond, recorder_.handler('p'), recorder_.handler('r'));
    shortcut_->receive(request('p', std::nullopt, std::nullopt));
    EXPECT_EQ(recorder_.events, "PR");
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0],
              "A key binding made for an earlier shortcut ran Vantoril. Replace its lines in the desktop's "
              "configuration with the ones the Home page shows.");
}

TEST_F(CommandShortcutTest, ANewShortcutEndsThePressOfTheOldOneWithItsRelease) {
    receive("p");
    // Same shortcut again (a reinstall): the press goes on to the new release.
    shortcut_->install(kFirst, recorder_.handler('b'), recorder_.handler('B'));
    receive("rp");
    shortcut_->install(kSecond, recorder_.handler('c'), recorder_.handler('C'));
    shortcut_->receive(request('r', std::nullopt, kSecond.displayText()));  // the old press already ended
    EXPECT_EQ(recorder_.events, "PBbB");
}

TEST_F(CommandShortcutTest, UninstalledHearsNothing) {
    receive("p");
    shortcut_->uninstall();
    receive("rp");
    EXPECT_EQ(recorder_.events, "P");
}

struct CancelKey final : CancelKeyBinding {
    std::vector<bool> calls;
    void setBound(bool bound) override { calls.push_back(bound); }
};

TEST(CommandShortcut, EscapeCancelsOnlyWhileCancellationIsOnAndEndsTheHold) {
    CancelKey key;
    CommandShortcut shortcut(texts(), &key);
    Recorder recorder;
    shortcut.install(kFirst, recorder.handler('P'), recorder.handler('R'));
    shortcut.receive(request('c'));  // no capture to cancel
    shortcut.receive(request('p'));
    shortcut.setCancellation(recorder.handler('C'));
    shortcut.receive(request('c'));
    // The hold ended with the cancel (the compositor drops the release of
    // a hold in which Escape went down): the next press starts.
    shortcut.receive(request('p'));
    shortcut.setCancellation(nullptr);
    shortcut.receive(request('r'));
    EXPECT_EQ(recorder.events, "PCPR");
    EXPECT_EQ(key.calls, (std::vector<bool>{true, false}));
    shortcut.uninstall();
    EXPECT_EQ(key.calls.back(), false);
}

// Stands in for the keyboard grab: what it was asked to watch, and the
// handler it would call when the key went up; each watch tells
// `seesHeld`'s answer (false without one).
struct ReleaseWatch final : ShortcutReleaseWatch {
    std::function<void()> onRelease;
    std::string calls;
    std::function<bool()> seesHeld;
    bool watch(const GlobalShortcut&, std::function<void()> handler) override {
        onRelease = std::move(handler);
        calls += 'w';
        return seesHeld && seesHeld();
    }
    void stop() override {
        onRelease = nullptr;
        calls += 's';
    }
};

TEST(CommandShortcut, TheReleaseWatchFollowsEachPressAndItsReportEndsOnlyThatPress) {
    ReleaseWatch watch;
    CommandShortcut shortcut(texts(), nullptr, &watch);
    Recorder recorder;
    shortcut.install(kFirst, recorder.handler('P'), recorder.handler('R'));
    shortcut.receive(request('p', 10));
    ASSERT_EQ(watch.calls, "w");
    // The release binding ended the press: the watch stops.
    shortcut.receive(request('r', 20));
    EXPECT_EQ(watch.calls, "ws");
    EXPECT_EQ(recorder.events, "PR");

    // sway dropped the release binding; the watch saw the key go up.
    shortcut.receive(request('p', 30));
    const std::function<void()> firstReport = watch.onRelease;
    firstReport();
    EXPECT_EQ(recorder.events, "PRPR");
    // A report of that press after the next one began ends nothing.
    shortcut.receive(request('p', 40));
    firstReport();
    EXPECT_EQ(recorder.events, "PRPRP");
    EXPECT_EQ(watch.calls, "wsww");
    shortcut.uninstall();
    EXPECT_EQ(watch.calls, "wswws");
}

// A capture that ended by itself (a limit, an error) ends the press it
// began: the watch lets the keyboard go, no release handler runs, and the
// key's release, when it comes, ends nothing; the next press starts anew.
TEST(CommandShortcut, ACaptureThatEndedEndsItsPressAndItsWatch) {
    ReleaseWatch watch;
    CommandShortcut shortcut(texts(), nullptr, &watch);
    Recorder recorder;
    shortcut.install(kFirst, recorder.handler('P'), recorder.handler('R'));
    shortcut.receive(request('p', 10));
    ASSERT_EQ(watch.calls, "w");
    shortcut.captureEnded();
    EXPECT_EQ(watch.calls, "ws") << "the keyboard grab outlived its capture";
    EXPECT_EQ(recorder.events, "P");
    EXPECT_EQ(shortcut.receive(request('r', 20)), std::nullopt);
    EXPECT_EQ(recorder.events, "P");
    shortcut.receive(request('p', 30));
    EXPECT_EQ(recorder.events, "PP");
    EXPECT_EQ(watch.calls, "wsw");
    // With no press in force it changes nothing.
    shortcut.receive(request('r', 40));
    shortcut.captureEnded();
    EXPECT_EQ(recorder.events, "PPR");
    EXPECT_EQ(watch.calls, "wsws");
}

// sway reloaded during the hold: its release binding cannot be counted on,
// so the press ends as its release would, once.
TEST(CommandShortcut, AReloadDuringAHoldEndsItAsItsRelease) {
    ReleaseWatch watch;
    CommandShortcut shortcut(texts(), nullptr, &watch);
    Recorder recorder;
    shortcut.install(kFirst, recorder.handler('P'), recorder.handler('R'));
    shortcut.releaseHold();
    EXPECT_EQ(recorder.events, "");
    shortcut.receive(request('p', 10));
    shortcut.releaseHold();
    EXPECT_EQ(recorder.events, "PR");
    EXPECT_EQ(watch.calls, "ws");
    shortcut.releaseHold();
    shortcut.receive(request('r', 20));
    EXPECT_EQ(recorder.events, "PR");
}

// A day on sway: stray releases, holds and quick taps in turn, each command
// run as sway's shell runs it. After every step: the handlers that ran so
// far, and '*' while a press is in force (its keyboard grab on).
TEST(CommandShortcut, AfterAStrayReleaseEveryHoldRecordsAndEveryTapEnds) {
    struct Step {
        // 'p', 'r': sway's binding; 'w': the press of a binding that waits
        // before our command, which runs in a child of the binding's shell;
        // 't': a release typed in a terminal; 'e': the capture ended by
        // itself (Stop Recording, no microphone), or a delivery's paste;
        // 'k': the key went up after another key went down, so sway skipped
        // its release binding and only the release watch, if on, sees it.
        char kind;
        int keyMs;  // when the command's process started
        int arrivesMs;
        const char* after;
        // Where a shell that execs each command places it otherwise.
        const char* afterExec = nullptr;
    };
    struct Sequence {
        const char* name;
        std::vector<Step> steps;
    };
    const Sequence sequences[] = {
        {"a release from a terminal, then holds and taps in turn",
         {{'t', 0, 30, ""},
          {'p', 2000, 2030, "P*"},
          {'r', 3000, 3030, "PR"},
          // A tap whose release overtook its press.
          {'r', 4020, 4050, "PR"},
          {'p', 4000, 4090, "PRPR"},
          {'p', 6000, 6030, "PRPRP*"},
          {'r', 7000, 7030, "PRPRPR"},
          {'p', 8000, 8030, "PRPRPRP*"},
          {'r', 8020, 8050, "PRPRPRPR"},
          {'p', 10000, 10030, "PRPRPRPRP*"},
          {'r', 11000, 11030, "PRPRPRPRPR"}}},
        // Stop Recording during a hold: its release ends nothing, and a
        // press soon after it is a hold.
        {"the capture ends by itself during a hold, then holds",
         {{'p', 0, 30, "P*"},
          {'e', 500, 500, "P"},
          {'r', 1000, 1030, "P"},
          // Pressed again at once after letting go.
          {'p', 1300, 1330, "PP*"},
          {'r', 2300, 2330, "PPR"},
          {'p', 4000, 4030, "PPRP*"},
          {'r', 5000, 5030, "PPRPR"}}},
        {"the capture ends by itself during a hold, then a tap whose release overtook its press",
         {{'p', 0, 30, "P*"},
          {'e', 500, 500, "P"},
          {'r', 1000, 1030, "P"},
          {'r', 2020, 2050, "P"},
          {'p', 2000, 2090, "PPR"},
          {'p', 4000, 4030, "PPRP*"},
          {'r', 5000, 5030, "PPRPR"}}},
        // sway dropped the first hold's release (another key went down):
        // a second press ends that hold, and its own release ends nothing.
        {"a second press ends a hold whose release was lost, then holds",
         {{'p', 0, 30, "P*"},
          {'p', 2000, 2030, "PR"},
          {'r', 2500, 2530, "PR"},
          {'p', 2900, 2930, "PRP*"},
          {'r', 3500, 3530, "PRPR"},
          {'p', 5000, 5030, "PRPRP*"},
          {'r', 6000, 6030, "PRPRPR"}}},
        // The release of a tap whose press binding waited came more than a
        // second before the press, which is then a hold with the key up (a
        // press started that much later cannot be told from a new hold).
        // Once its capture ended, no release is awaited: the next tap ends.
        {"a tap's press started long after its release, its capture ends, then a tap whose release overtook its press",
         {{'r', 0, 30, ""},
          {'w', 1200, 1230, "P*"},
          {'e', 1500, 1500, "P"},
          {'r', 3020, 3050, "P"},
          {'p', 3000, 3090, "PPR"},
          {'p', 5000, 5030, "PPRP*"},
          {'r', 6000, 6030, "PPRPR"}}},
        // Such a hold ended by a quick tap, the user's way out: its release
        // came before its press, which is then the tap's (a shell that execs
        // each command places it before that release: a late repeat) and
        // starts nothing; the paste of the hold's words changes nothing, the
        // next tap ends at once and the next hold records.
        {"a tap whose release ended a hold before its press came starts nothing, then a paste, a tap and a hold",
         {{'r', 0, 30, ""},
          {'w', 1200, 1230, "P*"},
          {'r', 3020, 3050, "PR"},
          {'p', 3000, 3090, "PR", "PR"},
          {'e', 3500, 3500, "PR"},
          {'r', 5020, 5050, "PR"},
          {'p', 5000, 5090, "PRPR"},
          {'p', 5400, 5430, "PRPRP*"},
          {'r', 6400, 6430, "PRPRPR"}}},
        {"a tap in order ends such a hold and starts nothing",
         {{'r', 0, 30, ""},
          {'w', 1200, 1230, "P*"},
          {'p', 3000, 3030, "PR"},
          {'r', 3100, 3130, "PR"},
          {'p', 5000, 5030, "PRP*"},
          {'r', 6000, 6030, "PRPR"}}},
        // A release awaited after the capture ended, then lost: the next
        // press takes its place, and the release after that ends that press
        // and awaits nothing more.
        {"the capture ends, its release is lost, then a hold and a tap whose release overtook its press",
         {{'p', 0, 30, "P*"},
          {'e', 500, 500, "P"},
          {'k', 1000, 1000, "P"},
          {'p', 2000, 2030, "PP*"},
          {'r', 3000, 3030, "PPR"},
          {'r', 4020, 4050, "PPR"},
          {'p', 4000, 4090, "PPRPR"}}},
    };
    // A 'w' binding's shell started with the tap's press, 20 ms before its
    // release at 0 ms: 1.22 s before our command.
    constexpr int kBindingWaitMs = 1220;
    for (const bool forks : {true, false}) {
        SCOPED_TRACE(forks ? "dash, which forks each command" : "a shell that execs each command");
        for (const bool lines : {false, true}) {
            SCOPED_TRACE(lines ? "commands that name the processes above them" : "commands of an older version");
            for (const Sequence& sequence : sequences) {
                SCOPED_TRACE(sequence.name);
                base::ManualClock clock;
                ReleaseWatch watch;
                CommandShortcut shortcut(texts(), nullptr, &watch, clock);
                Recorder recorder;
                shortcut.install(kFirst, recorder.handler('P'), recorder.handler('R'));
                std::uint64_t process = 100;
                for (const Step& step : sequence.steps) {
                    SCOPED_TRACE(std::string(1, step.kind) + " at " + std::to_string(step.keyMs) + " ms");
                    clock.advanceTo(base::Clock::Instant(std::chrono::milliseconds(step.arrivesMs)));
                    if (step.kind == 'e') {
                        shortcut.captureEnded();
                    } else if (step.kind == 'k') {
                        // The watch lets the keyboard go and reports once.
                        if (const std::function<void()> report = std::exchange(watch.onRelease, nullptr)) report();
                    } else {
                        process += 2;
                        DictationRequest command = request(step.kind == 'p' || step.kind == 'w' ? 'p' : 'r');
                        command.startedAt = ticksAt(step.keyMs);
                        command.ranAt = at(step.arrivesMs - 1);
                        command.processId = process;
                        const Launch launch = step.kind == 't'   ? Launch::terminal
                                              : step.kind == 'w' ? Launch::waitsInChild
                                              : forks            ? Launch::forks
                                                                 : Launch::execs;
                        const auto [parent, above] = processesAbove(
                            launch, process, ticksAt(step.keyMs - (step.kind == 'w' ? kBindingWaitMs : 0)));
                        command.parentId = parent;
                        if (lines) command.ancestors = above;
                        const std::optional<std::string> refusal = shortcut.receive(command);
                        // There it may be a late repeat, refused.
                        if (forks || !step.afterExec) EXPECT_EQ(refusal, std::nullopt);
                    }
                    const char* after = !forks && step.afterExec ? step.afterExec : step.after;
                    EXPECT_EQ(recorder.events + (watch.onRelease ? "*" : ""), after);
                }
            }
        }
    }
}

// After a release with nothing held, commands that name only their parent
// cannot tell a hold from the press of a tap whose release came first, nor
// whether the release that ends it is its own or that of a quick tap pressed
// meanwhile: a press close to that release is taken for the tap's, and the
// user is told that nothing records ('n'). Two facts tell: the processes
// above the commands, where sway's shell for each binding started in the
// key's order; and the keyboard grab, which as it begins sees the
// shortcut's modifiers down while the shortcut is held, which makes the
// hold one of its own. Each command run as dash runs sway's (a shell of its
// own per command); `keyDown`: whether the shortcut is held once the step
// happened, as the grab sees it where it can.
TEST(CommandShortcut, EveryHoldRecordsAndATapDuringAStrayHoldEndsItAndStartsNothing) {
    struct Step {
        char kind;  // as in the day on sway
        int keyMs;
        int arrivesMs;
        bool keyDown;
        const char* withGrab;
        const char* withLines;  // the commands name the processes above them, no grab
        const char* commandsAlone;
        // When the binding's shell started, as far as it did before our command.
        int waitedMs = 0;
    };
    struct Sequence {
        const char* name;
        std::vector<Step> steps;
    };
    const Sequence sequences[] = {
        // Three holds, each pressed 0.3 s after the last was let go.
        {"a release from a terminal, then holds pressed soon after letting go",
         {{'t', 0, 30, false, "", "", ""},
          {'p', 2000, 2030, true, "P*", "P*", "P*"},
          {'r', 3000, 3030, false, "PR", "PR", "PR"},
          // Alone, the commands take it for the press of a tap whose
          // release ended that hold.
          {'p', 3300, 3330, true, "PRP*", "PRP*", "PRn"},
          {'r', 4300, 4330, false, "PRPR", "PRPR", "PRn"},
          // Alone, that release was a lone one, which a press 0.3 s after
          // it may have been overtaken by: a tap.
          {'p', 4600, 4630, true, "PRPRP*", "PRPRP*", "PRnPR"},
          {'r', 5600, 5630, false, "PRPRPR", "PRPRPR", "PRnPR"}}},
        {"a hold after a release from a terminal ends by itself, then a hold pressed soon after letting go",
         {{'t', 0, 30, false, "", "", ""},
          {'p', 2000, 2030, true, "P*", "P*", "P*"},
          {'e', 2500, 2500, true, "P", "P", "P"},
          // With the grab, the release was awaited; else it is a lone
          // release, which the next press may have been overtaken by, unless
          // the processes above them say it came first.
          {'r', 3000, 3030, false, "P", "P", "P"},
          {'p', 3300, 3330, true, "PP*", "PP*", "PPR"},
          {'r', 4300, 4330, false, "PPR", "PPR", "PPR"}}},
        // The press of a tap started 1.2 s after its release (a binding that
        // waited longer than one does): every way, a new hold with the key
        // up. The next quick tap ends it and starts nothing, whichever of
        // its commands comes first, and the next hold records.
        {"a tap's press started long after its release, then a quick tap whose release comes first, then a hold",
         {{'r', 0, 30, false, "", "", ""},
          {'w', 1200, 1230, false, "P*", "P*", "P*", 1220},
          {'r', 3020, 3050, false, "PR", "PR", "PR"},
          {'p', 3000, 3090, false, "PR", "PR", "PRn"},
          {'p', 3400, 3430, true, "PRP*", "PRP*", "PRnP*"},
          {'r', 4400, 4430, false, "PRPR", "PRPR", "PRnPR"}}},
        {"the same, the tap's press first",
         {{'r', 0, 30, false, "", "", ""},
          {'w', 1200, 1230, false, "P*", "P*", "P*", 1220},
          {'p', 3000, 3030, false, "PR", "PR", "PR"},
          {'r', 3020, 3050, false, "PR", "PR", "PR"},
          {'p', 3400, 3430, true, "PRP*", "PRP*", "PRP*"},
          {'r', 4400, 4430, false, "PRPR", "PRPR", "PRPR"}}},
        // The tap's press binding waits 0.6 s: its release arrives first.
        // Alone, the commands cannot place that press, and the user is told.
        {"the same, the tap's press binding waiting 0.6 s",
         {{'r', 0, 30, false, "", "", ""},
          {'w', 1200, 1230, false, "P*", "P*", "P*", 1220},
          {'r', 3020, 3050, false, "PR", "PR", "PR"},
          {'w', 3600, 3630, false, "PR", "PR", "PRn", 600},
          {'p', 5000, 5030, true, "PRP*", "PRP*", "PRnP*"},
          {'r', 6000, 6030, false, "PRPR", "PRPR", "PRnPR"}}},
    };
    enum class Facts { grab, lines, commandsAlone };
    for (const Facts facts : {Facts::grab, Facts::lines, Facts::commandsAlone}) {
        SCOPED_TRACE(facts == Facts::grab    ? "with the grab"
                     : facts == Facts::lines ? "the commands and the processes above them"
                                             : "the commands alone");
        for (const Sequence& sequence : sequences) {
            SCOPED_TRACE(sequence.name);
            base::ManualClock clock;
            bool keyDown = false;
            ReleaseWatch watch;
            watch.seesHeld = [&] { return facts == Facts::grab && keyDown; };
            CommandShortcut shortcut(texts(), nullptr, &watch, clock);
            Recorder recorder;
            shortcut.install(kFirst, recorder.handler('P'), recorder.handler('R'));
            shortcut.onNotice = [&](const std::string&) { recorder.events += 'n'; };
            std::uint64_t process = 100;
            for (const Step& step : sequence.steps) {
                SCOPED_TRACE(std::string(1, step.kind) + " at " + std::to_string(step.keyMs) + " ms");
                clock.advanceTo(base::Clock::Instant(std::chrono::milliseconds(step.arrivesMs)));
                keyDown = step.keyDown;
                if (step.kind == 'e') {
                    shortcut.captureEnded();
                } else {
                    process += 2;
                    DictationRequest command = request(step.kind == 'p' || step.kind == 'w' ? 'p' : 'r');
                    command.startedAt = ticksAt(step.keyMs);
                    command.ranAt = at(step.arrivesMs - 1);
                    command.processId = process;
                    const auto [parent, above] = processesAbove(step.kind == 't' ? Launch::terminal : Launch::forks,
                                                                process, ticksAt(step.keyMs - step.waitedMs));
                    command.parentId = parent;
                    if (facts != Facts::commandsAlone) command.ancestors = above;
                    EXPECT_EQ(shortcut.receive(command), std::nullopt);
                }
                const char* expected = facts == Facts::grab    ? step.withGrab
                                       : facts == Facts::lines ? step.withLines
                                                               : step.commandsAlone;
                EXPECT_EQ(recorder.events + (watch.onRelease ? "*" : ""), expected);
            }
        }
    }
}

// A person and sway with the shortcut, each command run as sway's shell
// runs it: whether the key is down, and whether the application holds it.
class SwayKeyModel {
public:
    // `forks`: each command the child of a shell of its own (dash), else of
    // sway's reaper. `gapMs`: the time between two actions. `grab`: whether
    // the release watch's keyboard grab can be had (not where another input
    // method serves the keyboard). The grab sees the shortcut held as it
    // begins (its modifiers down) exactly while the key is down. `lines`:
    // each command names the processes above it (else it is of an older
    // version, which names only its parent).
    SwayKeyModel(bool forks, int gapMs, bool grab, bool lines)
        : forks_(forks), gapMs_(gapMs), grab_(grab), lines_(lines) {
        watch_.seesHeld = [this] { return grab_ && keyDown_; };
        shortcut_.install(kFirst, recorder_.handler('P'), recorder_.handler('R'));
        shortcut_.setCancellation(recorder_.handler('C'));
        shortcut_.onNotice = [this](const std::string&) { ++notices_; };
    }

    // Whether `action` can happen now: the key goes down only while up,
    // and so on.
    bool possible(char action) const {
        switch (action) {
            case 'P':
            case 'T':
            case 'S': return !keyDown_;
            case 'R':
            case 'K': return keyDown_;
            default: return true;
        }
    }

    // 'P' the key goes down; 'R' it goes up; 'K' another key goes down, then
    // the key goes up; 'T' a quick tap whose release arrives first (its
    // press's process, started first, is slow to begin); 'S' a tap whose
    // press binding waits 1.2 s (a binding that waits, on a busy machine)
    // before our command; 'E' the capture ends by itself, or a delivery is
    // pasted; 'X' Escape; 'L' sway reloads its configuration.
    void act(char action) {
        const int t = nowMs_ + gapMs_;
        switch (action) {
            case 'P':
                keyDown_ = true;
                dropped_ = false;
                releaseNeverHeard_ = false;
                press(t, t, t, t + 10, false, false);
                break;
            case 'R':
            case 'K': {
                keyDown_ = false;
                // sway runs the release binding and hands the key's release
                // to it alone; it skips the binding after another key,
                // Escape or a reload during the hold, and then the grab, if
                // on, sees the key go up.
                if (action == 'R' && !dropped_) {
                    release(t, t, t + 10);
                } else if (!keyWentUp(t)) {
                    unheardKeyUp_ = true;
                    // Without the grab nothing tells the press in force
                    // that its key went up: its recording runs on until the
                    // shortcut is pressed again.
                    if (holding()) releaseNeverHeard_ = true;
                }
                break;
            }
            case 'T': {
                // sway's bindings take both halves: the grab sees neither.
                const bool ended = release(t + 40, t + 45, t + 50);
                // Pressed again, the shortcut ended that recording; one
                // whose key went up unheard, ended so, cannot be told from
                // a hold let go just before this press.
                const bool unheardHoldEnded = ended && (releaseNeverHeard_ || strayTookAwaitedRelease_);
                if (ended) releaseNeverHeard_ = false;
                press(t, t, t + 55, t + 60, false, unheardHoldEnded || unheardKeyUp_);
                break;
            }
            case 'S': {
                // A release awaited that sway skipped: this one is taken for
                // it, and the press that follows it for a hold of its own.
                const bool awaitedUnheard = unheardKeyUp_;
                release(t + 100, t + 100, t + 110);
                press(t, t + 1200, t + 1200, t + 1210, true, true);
                strayTookAwaitedRelease_ = awaitedUnheard && holding();
                break;
            }
            case 'E':
                advance(t);
                shortcut_.captureEnded();
                break;
            case 'X':
                advance(t);
                shortcut_.receive(request('c'));
                if (keyDown_) dropped_ = true;
                break;
            case 'L':
                advance(t);
                shortcut_.releaseHold();
                if (keyDown_) dropped_ = true;
                break;
        }
    }

    bool keyDown() const { return keyDown_; }
    // The keyboard grab is on while a press is in force.
    bool holding() const { return static_cast<bool>(watch_.onRelease); }
    // Whether the press in force arrived after its own release, in a way
    // the commands cannot tell from a new hold; or, without the grab, a
    // hold's key went up unheard and the shortcut did not go down since.
    bool holdMayOutliveItsKey() const { return holdMayOutliveItsKey_ || releaseNeverHeard_; }
    // How many times the user was told something.
    int notices() const { return notices_; }

private:
    void advance(int ms) {
        nowMs_ = std::max(nowMs_, ms);
        clock_.advanceTo(base::Clock::Instant(std::chrono::milliseconds(nowMs_)));
    }
    // The binding's shell started at `shellMs`, as the key's event came.
    std::optional<std::string> send(char word, int shellMs, int startMs, int ranMs, int arrivesMs, bool ownShell) {
        advance(arrivesMs);
        process_ += 2;
        DictationRequest command = request(word);
        command.startedAt = ticksAt(startMs);
        command.ranAt = at(ranMs);
        command.processId = process_;
        const auto [parent, above] = processesAbove(ownShell ? Launch::waitsInChild
                                                    : forks_ ? Launch::forks
                                                             : Launch::execs,
                                                    process_, ticksAt(shellMs));
        command.parentId = parent;
        if (lines_) command.ancestors = above;
        return shortcut_.receive(command);
    }
    // `mayOutliveKey`: its release came first and the commands cannot tell.
    void press(int shellMs, int startMs, int ranMs, int arrivesMs, bool ownShell, bool mayOutliveKey) {
        const std::size_t watches = watch_.calls.size();
        strayTookAwaitedRelease_ = false;
        send('p', shellMs, startMs, ranMs, arrivesMs, ownShell);
        unheardKeyUp_ = false;
        if (watch_.calls.size() > watches && watch_.calls.back() == 'w') holdMayOutliveItsKey_ = mayOutliveKey;
    }
    // Whether the release ended a hold.
    bool release(int startMs, int ranMs, int arrivesMs) {
        const auto ends = std::count(recorder_.events.begin(), recorder_.events.end(), 'R');
        send('r', startMs, startMs, ranMs, arrivesMs, false);
        return std::count(recorder_.events.begin(), recorder_.events.end(), 'R') > ends;
    }
    // The release watch, if on with its grab, sees the key go up that sway
    // ran no release binding for; it lets the keyboard go and reports once.
    // Whether it saw it.
    bool keyWentUp(int ms) {
        advance(ms);
        if (!grab_ || !watch_.onRelease) return false;
        const std::function<void()> report = std::move(watch_.onRelease);
        watch_.onRelease = nullptr;
        report();
        return true;
    }

    const bool forks_;
    const int gapMs_;
    const bool grab_;
    const bool lines_;
    base::ManualClock clock_;
    ReleaseWatch watch_;
    Recorder recorder_;
    CommandShortcut shortcut_{texts(), nullptr, &watch_, clock_};
    int nowMs_ = 0;
    std::uint64_t process_ = 100;
    int notices_ = 0;
    bool keyDown_ = false;
    bool dropped_ = false;       // sway skips the release binding of this hold
    bool unheardKeyUp_ = false;  // since the last press
    bool holdMayOutliveItsKey_ = false;
    // Of a hold, until the shortcut pressed again ends its recording.
    bool releaseNeverHeard_ = false;
    // Of a hold begun by a late press whose release was taken for one
    // awaited that sway skipped.
    bool strayTookAwaitedRelease_ = false;
};

// Every sequence of up to five actions, close together (where only the
// order of commands places them) and far apart, in both shells, with the
// keyboard grab and without, from commands that name the processes above
// them and from commands of an older version. After each action, while the
// key is up, no press stays in force (its grab on), unless the press that
// began it arrived after its own release and the commands could not tell it
// from a new hold: its release started more than a second before it (a
// press started that late is a new hold), or its release ended the hold in
// force (one whose key was up already), or came while one was awaited that
// sway skipped (the capture had ended during a hold in which another key,
// or Escape, went down). Without the grab, a hold whose key went up after
// another key runs on as well, until the shortcut pressed again ends it.
// And where the commands name the processes above them, every press of the
// key with no press in force begins a hold, however soon after the last.
TEST(CommandShortcut, NoSequenceLeavesAPressInForceWhileTheKeyIsUpAndEveryHoldRecords) {
    const std::string actions = "PRKTSEXL";
    constexpr std::size_t kLength = 5;
    for (const bool lines : {true, false}) {
        for (const bool forks : {true, false}) {
            for (const int gapMs : {300, 2000}) {
                for (const bool grab : {true, false}) {
                    auto where = [&] {
                        return std::string(" (") + (forks ? "dash" : "a shell that execs") + ", " +
                               std::to_string(gapMs) + " ms apart, " + (grab ? "with" : "without") +
                               " the keyboard grab, " + (lines ? "with" : "without") + " the processes above)";
                    };
                    std::vector<std::size_t> digits(kLength, 0);
                    for (bool more = true; more;) {
                        std::string sequence;
                        for (std::size_t digit : digits) sequence += actions[digit];
                        SwayKeyModel model(forks, gapMs, grab, lines);
                        std::size_t done = 0;
                        for (; done < sequence.size() && model.possible(sequence[done]); ++done) {
                            const bool resting = !model.holding();
                            model.act(sequence[done]);
                            if (!model.keyDown() && model.holding() && !model.holdMayOutliveItsKey()) {
                                ADD_FAILURE() << sequence.substr(0, done + 1)
                                              << " leaves a press in force with the key up" << where();
                                return;
                            }
                            if (lines && sequence[done] == 'P' && resting && !model.holding()) {
                                ADD_FAILURE() << sequence.substr(0, done + 1) << " records nothing" << where();
                                return;
                            }
                            if (lines && model.notices() > 0) {
                                ADD_FAILURE()
                                    << sequence.substr(0, done + 1) << " told the user the order was open" << where();
                                return;
                            }
                        }
                        // Next sequence; those that share an impossible prefix are skipped.
                        std::size_t position = std::min(done, kLength - 1);
                        for (std::size_t i = position + 1; i < kLength; ++i) digits[i] = actions.size() - 1;
                        more = false;
                        for (std::size_t i = kLength; i-- > 0;) {
                            if (++digits[i] < actions.size()) {
                                more = true;
                                break;
                            }
                            digits[i] = 0;
                        }
                    }
                }
            }
        }
    }
}

TEST(DictationRequest, TheHandOverLineCarriesTheRequest) {
    const DictationRequest requests[] = {
        {DictationCommand::press, 123, "Ctrl+F9",
         std::chrono::steady_clock::time_point(std::chrono::nanoseconds(456789)), 77, 70},
        {DictationCommand::release, 5, std::nullopt, std::nullopt, std::nullopt, 1},
        {DictationCommand::release, std::nullopt, "Mod4+space"},
        {DictationCommand::cancel, 7, std::nullopt},
        {DictationCommand::press, std::nullopt, std::nullopt},
        {DictationCommand::release, 9, "Ctrl+F9", std::nullopt, 12, 11, {{11, 8}, {1, 1}}},
    };
    for (const DictationRequest& sent : requests) {
        const std::string line = dictationHandOver(sent);
        SCOPED_TRACE(line);
        EXPECT_EQ(parseDictationHandOver(line), sent);
    }
    EXPECT_EQ(dictationHandOver(requests[0]),
              "dictation press started=123 ran=456789 pid=77 parent=70 shortcut=Ctrl+F9");
    EXPECT_EQ(dictationHandOver(requests[5]),
              "dictation release started=9 pid=12 parent=11 ancestors=11:8,1:1 shortcut=Ctrl+F9");
    // A line of an older version.
    EXPECT_EQ(parseDictationHandOver("dictation release started=5 ran=9 shortcut=Ctrl+F9"),
              (DictationRequest{DictationCommand::release, 5, "Ctrl+F9",
                                std::chrono::steady_clock::time_point(std::chrono::nanoseconds(9))}));
    for (const char* line : {"activate",
                             "dictation",
                             "dictation Press",
                             "dictation press started=x",
                             "dictation press started=1 started=2",
                             "dictation press shortcut=",
                             "dictation press other=1",
                             "dictation press started=1 ran=2 shortcut=A extra",
                             "dictation press ran=1 ran=2",
                             "dictation press ran=-1",
                             "dictation press ran=99999999999999999999",
                             "dictation press pid=1 pid=2",
                             "dictation press parent=x",
                             "dictation press started=1 ran=2 pid=3 parent=4 shortcut=A extra",
                             "dictation press ancestors=",
                             "dictation press ancestors=1",
                             "dictation press ancestors=1:",
                             "dictation press ancestors=:1",
                             "dictation press ancestors=1:2,",
                             "dictation press ancestors=1:2,,3:4",
                             "dictation press ancestors=1:x",
                             "dictation press ancestors=1:2 ancestors=3:4",
                             "dictation press ancestors=1:1,2:2,3:3,4:4,5:5,6:6,7:7,8:8,9:9",
                             "dictation press started=1 ran=2 pid=3 parent=4 ancestors=4:1 shortcut=A extra"}) {
        SCOPED_TRACE(line);
        EXPECT_FALSE(parseDictationHandOver(line));
    }
}

TEST(DictationRequest, TheProcessStartTimeIsReadFromTheKernel) {
    const std::optional<std::uint64_t> start = ownProcessStartTicks();
    ASSERT_TRUE(start);
    EXPECT_GT(*start, 0u);
    EXPECT_EQ(ownProcessStartTicks(), start);
}

// The processes above this one, and those a child of it reads: this
// process first, then the ones above it.
TEST(DictationRequest, TheProcessesAboveAreReadFromTheKernel) {
    const std::vector<ProcessStart> mine = ownProcessAncestors();
    ASSERT_FALSE(mine.empty());
    EXPECT_EQ(mine.front().processId, static_cast<std::uint64_t>(::getppid()));
    EXPECT_LE(mine.size(), kMaximumAncestors);
    for (std::size_t i = 1; i < mine.size(); ++i) EXPECT_LE(mine[i].startedAt, mine[i - 1].startedAt) << i;
    EXPECT_LE(mine.front().startedAt, *ownProcessStartTicks());

    // A child's line holds this process and, above it, this process's own.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(fds[0]);
        std::string line;
        for (const ProcessStart& ancestor : ownProcessAncestors())
            line += std::to_string(ancestor.processId) + ":" + std::to_string(ancestor.startedAt) + " ";
        const ssize_t written = ::write(fds[1], line.data(), line.size());
        ::_exit(written == static_cast<ssize_t>(line.size()) ? 0 : 1);
    }
    ::close(fds[1]);
    std::string text;
    char buffer[512];
    for (ssize_t got; (got = ::read(fds[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(got));
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::string expected = std::to_string(::getpid()) + ":" + std::to_string(*ownProcessStartTicks()) + " ";
    for (std::size_t i = 0; i + 1 < mine.size() && i + 1 < kMaximumAncestors; ++i)
        expected += std::to_string(mine[i].processId) + ":" + std::to_string(mine[i].startedAt) + " ";
    EXPECT_EQ(text.substr(0, expected.size()), expected);
}

}  // namespace
