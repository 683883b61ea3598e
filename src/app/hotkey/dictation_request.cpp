/*
 * Turns one run of the dictation command into a single line of text, reads such a line back, and
 * looks up in /proc the start times and ancestors that a request can carry. The writer puts the
 * command word first and then each known fact as a space-separated key=value field. The parser
 * takes the fields after the word in any order, but one unknown, repeated or malformed field
 * refuses the whole line. Both sides share the key constants and kMaximumAncestors, so a change to
 * the format has to be made in writer and parser together.
 */
#include "app/hotkey/dictation_request.h"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <vector>

namespace vantoril::app {
namespace {

constexpr std::string_view kPrefix = "dictation ";
// Each key includes its '=', so a prefix match cannot accept a longer name: "pidx=5" does not
// start with "pid=".
constexpr std::string_view kStartedKey = "started=";
constexpr std::string_view kRanKey = "ran=";
constexpr std::string_view kProcessKey = "pid=";
constexpr std::string_view kParentKey = "parent=";
constexpr std::string_view kAncestorsKey = "ancestors=";
constexpr std::string_view kShortcutKey = "shortcut=";
// A word, two times, two processes, the ancestors and a shortcut: more
// fields are not a request of ours.
constexpr std::size_t kMaximumFields = 7;
// Anything past this many bytes is cut off; only the fields up to the 22nd are needed.
constexpr std::streamsize kMaximumStatBytes = 4096;

std::string_view wordOf(DictationCommand command) {
    switch (command) {
        case DictationCommand::press: return "press";
        case DictationCommand::release: return "release";
        case DictationCommand::cancel: return "cancel";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return "press";
}

// Accepts only plain decimal digits filling the whole text: "12x", "-1", " 5", an empty text and a
// number above 64 bits all give nothing. The end check matters because from_chars stops happily at
// the first other character.
std::optional<std::uint64_t> parseNumber(std::string_view text) {
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// The parts are views into the text, which must outlive them. Two separators in a row give an
// empty part, but one at the very end does not: "a,,b" gives three parts and "a," only one.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    while (!text.empty()) {
        const std::size_t at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) break;
        text.remove_prefix(at + 1);
    }
    return parts;
}

std::vector<std::string_view> fields(std::string_view text) { return split(text, ' '); }

// "70:120,1:5", at most kMaximumAncestors of them; nothing when any is not
// a process and its start.
std::optional<std::vector<ProcessStart>> parseAncestors(std::string_view text) {
    const std::vector<std::string_view> parts = split(text, ',');
    // split drops an empty last part, so a trailing comma has to be refused here: "70:120," would
    // otherwise read like "70:120".
    if (parts.empty() || parts.size() > kMaximumAncestors || text.ends_with(',')) return std::nullopt;
    std::vector<ProcessStart> ancestors;
    for (std::string_view part : parts) {
        const std::size_t colon = part.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        const std::optional<std::uint64_t> process = parseNumber(part.substr(0, colon));
        // A second colon stays in the start's text and makes it no number, so "70:1:2" is refused.
        const std::optional<std::uint64_t> start = parseNumber(part.substr(colon + 1));
        if (!process || !start) return std::nullopt;
        ancestors.push_back({*process, *start});
    }
    return ancestors;
}

// A process's parent and start, from its /proc stat file.
struct ProcessStat {
    std::uint64_t parentId = 0;
    std::uint64_t startedAt = 0;
};

// Gives nothing for a file that cannot be opened, is too short or has no number where one is
// expected. A failed open needs no check of its own: the read then yields zero bytes and the
// search for ')' fails.
std::optional<ProcessStat> readProcessStat(const std::string& path) {
    std::ifstream in(path);
    std::string text(kMaximumStatBytes, '\0');
    in.read(text.data(), kMaximumStatBytes);
    // A file shorter than the buffer is the normal case; without the cut, the zero bytes left over
    // would count as text.
    text.resize(static_cast<std::size_t>(in.gcount()));
    // The command name may hold spaces and parentheses: fields count from
    // the last ')', which closes it; the parent is field 4, the start 22.
    const std::size_t close = text.rfind(')');
    // Two characters are skipped, the ')' and the space after it; the size check keeps substr from
    // throwing when the text ends right there.
    if (close == std::string::npos || close + 2 > text.size()) return std::nullopt;
    const std::vector<std::string_view> rest = fields(std::string_view(text).substr(close + 2));
    // Index 0 is field 3, so field 4 is index 1 and field 22 is index 19. From "77 (a) b) S 70
    // ..." the rest begins "S", "70", and the parent is 70.
    constexpr std::size_t kParentAfterName = 4 - 3;  // fields 3.. follow the name
    constexpr std::size_t kStartTimeAfterName = 22 - 3;
    if (rest.size() <= kStartTimeAfterName) return std::nullopt;
    const std::optional<std::uint64_t> parent = parseNumber(rest[kParentAfterName]);
    const std::optional<std::uint64_t> start = parseNumber(rest[kStartTimeAfterName]);
    if (!parent || !start) return std::nullopt;
    return ProcessStat{*parent, *start};
}

}  // namespace

// The match is exact, case included; going through wordOf keeps the words read the same as the
// words written.
std::optional<DictationCommand> parseDictationCommand(std::string_view word) {
    for (DictationCommand command : {DictationCommand::press, DictationCommand::release, DictationCommand::cancel})
        if (word == wordOf(command)) return command;
    return std::nullopt;
}

// Absent fields are left out rather than written empty, since the parser refuses a key without a
// value.
std::string dictationHandOver(const DictationRequest& request) {
    std::string line = std::string(kPrefix) + std::string(wordOf(request.command));
    if (request.startedAt) line += " " + std::string(kStartedKey) + std::to_string(*request.startedAt);
    if (request.ranAt) {
        const auto nanoseconds =
            std::chrono::duration_cast<std::chrono::nanoseconds>(request.ranAt->time_since_epoch()).count();
        line += " " + std::string(kRanKey) + std::to_string(nanoseconds);
    }
    if (request.processId) line += " " + std::string(kProcessKey) + std::to_string(*request.processId);
    if (request.parentId) line += " " + std::string(kParentKey) + std::to_string(*request.parentId);
    if (!request.ancestors.empty()) {
        line += " " + std::string(kAncestorsKey);
        // The parser refuses a longer list outright, so the surplus is cut here; the nearest
        // ancestors come first and are the ones kept.
        for (std::size_t i = 0; i < request.ancestors.size() && i < kMaximumAncestors; ++i) {
            if (i > 0) line += ",";
            line +=
                std::to_string(request.ancestors[i].processId) + ":" + std::to_string(request.ancestors[i].startedAt);
        }
    }
    // The shortcut is written as it is, so it must be non-empty and hold no space: "Ctrl F9" would
    // split into two fields and the parser would refuse the line.
    if (request.shortcut) line += " " + std::string(kShortcutKey) + *request.shortcut;
    return line;
}

std::optional<DictationRequest> parseDictationHandOver(std::string_view line) {
    if (!line.starts_with(kPrefix)) return std::nullopt;
    const std::vector<std::string_view> parts = fields(line.substr(kPrefix.size()));
    // parts[0] is read next, so a line with nothing after the prefix has to stop here.
    if (parts.empty() || parts.size() > kMaximumFields) return std::nullopt;
    std::optional<DictationCommand> command = parseDictationCommand(parts[0]);
    if (!command) return std::nullopt;
    DictationRequest request{.command = *command};
    // Reads a number field met for the first time; false for another field,
    // a repeated one or one that is no number.
    auto number = [](std::string_view part, std::string_view key, std::optional<std::uint64_t>& field) {
        if (!part.starts_with(key) || field) return false;
        field = parseNumber(part.substr(key.size()));
        return field.has_value();
    };
    for (std::size_t i = 1; i < parts.size(); ++i) {
        const std::string_view part = parts[i];
        // A malformed number such as "pid=x" makes all three calls false, matches no branch below
        // either and ends in the final refusal.
        if (number(part, kStartedKey, request.startedAt) || number(part, kProcessKey, request.processId) ||
            number(part, kParentKey, request.parentId))
            continue;
        if (part.starts_with(kRanKey) && !request.ranAt) {
            const std::optional<std::uint64_t> nanoseconds = parseNumber(part.substr(kRanKey.size()));
            // The count goes into a signed 64-bit value below; a larger one would turn into a
            // negative time.
            if (!nanoseconds || *nanoseconds > static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count()))
                return std::nullopt;
            request.ranAt =
                std::chrono::steady_clock::time_point(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    std::chrono::nanoseconds(static_cast<std::int64_t>(*nanoseconds))));
        } else if (part.starts_with(kAncestorsKey) && request.ancestors.empty()) {
            std::optional<std::vector<ProcessStart>> ancestors = parseAncestors(part.substr(kAncestorsKey.size()));
            // An accepted list has at least one entry, which is why an empty request.ancestors can
            // stand for a field not met yet.
            if (!ancestors) return std::nullopt;
            request.ancestors = std::move(*ancestors);
        } else if (part.starts_with(kShortcutKey) && !request.shortcut && part.size() > kShortcutKey.size()) {
            request.shortcut = std::string(part.substr(kShortcutKey.size()));
        } else {
            return std::nullopt;
        }
    }
    return request;
}

std::optional<std::uint64_t> ownProcessStartTicks() {
    const std::optional<ProcessStat> stat = readProcessStat("/proc/self/stat");
    if (!stat) return std::nullopt;
    return stat->startedAt;
}

// Climbs one parent at a time. With parent 70, whose own parent is 1, it reads /proc/70/stat and
// then /proc/1/stat, and stops at parent 0.
std::vector<ProcessStart> ownProcessAncestors() {
    std::vector<ProcessStart> ancestors;
    // The first process of the system has no parent (0).
    for (auto process = static_cast<std::uint64_t>(::getppid());
         process != 0 && ancestors.size() < kMaximumAncestors;) {
        const std::optional<ProcessStat> stat = readProcessStat("/proc/" + std::to_string(process) + "/stat");
        // What was gathered so far is still returned, so a short list is a valid result.
        if (!stat) break;
        ancestors.push_back({process, stat->startedAt});
        process = stat->parentId;
    }
    return ancestors;
}

std::uint64_t processStartTicksPerSecond() {
    const long ticks = ::sysconf(_SC_CLK_TCK);
    // sysconf gives -1 on failure; 100 is the usual Linux value.
    return ticks > 0 ? static_cast<std::uint64_t>(ticks) : 100;
}

}  // namespace vantoril::app
