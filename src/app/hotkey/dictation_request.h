#pragma once
// One run of our command by a compositor binding or a script (`vantoril
// --dictation press|release|cancel [SHORTCUT]`) as it travels to the running
// application: the word, when the command's process started and when the
// command itself began, the command's process and its parent, and which
// shortcut the binding was made for.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantoril::app {

enum class DictationCommand { press, release, cancel };

// "press", "release" or "cancel", as our command line carries them.
std::optional<DictationCommand> parseDictationCommand(std::string_view word);

struct DictationRequest {
    DictationCommand command = DictationCommand::press;
    // When the command's process started, in the kernel's clock ticks since
    // boot. A compositor starts the commands in the order of the key's
    // events, whatever order they reach us in.
    std::optional<std::uint64_t> startedAt;
    // The shortcut the binding was made for, in sway's notation; none from
    // a binding written before commands named their shortcut.
    std::optional<std::string> shortcut;
    // When the command began its work, on the steady clock every process of
    // the machine shares (CLOCK_MONOTONIC): a release that began after the
    // press reached the application came after it, whatever its process's
    // start says. (A press may begin late: its process may be slow to reach
    // its command.)
    std::optional<std::chrono::steady_clock::time_point> ranAt;
    // The command's process and the one that started it. A shell runs a
    // subshell's last command in the subshell's own process, once the
    // commands it started as its children ran; a compositor's commands are
    // children of one process, started in the order of the key's events.
    std::optional<std::uint64_t> processId;
    std::optional<std::uint64_t> parentId;

    friend bool operator==(const DictationRequest&, const DictationRequest&) = default;
};

// The hand-over line ("dictation press started=123 ran=456789 pid=77
// parent=70 shortcut=Ctrl+F9", the steady clock in nanoseconds) and its
// reading; nothing for a line that is not a dictation request. Each field
// but the word may be missing (a command of an older version).
std::string dictationHandOver(const DictationRequest& request);
std::optional<DictationRequest> parseDictationHandOver(std::string_view line);

// The start time of the calling process (field 22 of /proc/self/stat).
std::optional<std::uint64_t> ownProcessStartTicks();
// How many of those ticks make a second.
std::uint64_t processStartTicksPerSecond();

}  // namespace vantoril::app
