#pragma once
// One run of our command by a compositor binding or a script (`vantoril
// --dictation press|release|cancel [SHORTCUT]`) as it travels to the running
// application: the word, when the command's process started and when the
// command itself began, the command's process, its parent and the processes
// above it, and which shortcut the binding was made for.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantoril::app {

enum class DictationCommand { press, release, cancel };

// A process and when it started, in the kernel's clock ticks since boot; the
// start tells a process from a later one that reuses its number.
struct ProcessStart {
    std::uint64_t processId = 0;
    std::uint64_t startedAt = 0;

    friend bool operator==(const ProcessStart&, const ProcessStart&) = default;
};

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
    // The processes above the command's, its parent first, as far as
    // kMaximumAncestors: where two commands' lines meet, the processes just
    // below that common one were started by it in the order of their starts
    // (a compositor's shell for each binding, started as the key's event
    // came; a script's `sh -c` lines). Empty from an older version.
    std::vector<ProcessStart> ancestors;

    friend bool operator==(const DictationRequest&, const DictationRequest&) = default;
};

// The most ancestors a request carries: enough to reach past a binding's
// shells to the compositor or the process that adopted them.
inline constexpr std::size_t kMaximumAncestors = 8;

// The hand-over line ("dictation press started=123 ran=456789 pid=77
// parent=70 ancestors=70:120,1:5 shortcut=Ctrl+F9", the steady clock in
// nanoseconds, each ancestor as its process and start) and its reading;
// nothing for a line that is not a dictation request. Each field but the
// word may be missing (a command of an older version).
std::string dictationHandOver(const DictationRequest& request);
std::optional<DictationRequest> parseDictationHandOver(std::string_view line);

// The start time of the calling process (field 22 of /proc/self/stat).
std::optional<std::uint64_t> ownProcessStartTicks();
// The processes above the calling one, its parent first, up to
// kMaximumAncestors or the first whose facts cannot be read (gone, or
// outside this process's view), stopping after the first process of the
// system.
std::vector<ProcessStart> ownProcessAncestors();
// How many of those ticks make a second.
std::uint64_t processStartTicksPerSecond();

}  // namespace vantoril::app
