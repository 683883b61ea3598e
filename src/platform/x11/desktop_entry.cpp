/*
 * Validates an id, joins it to each data folder in turn and scans the first entry found, line by
 * line, for its name. Folder order is precedence: a user's entry hides a system one with the same
 * id. The search ends at the first regular file, even when that file yields no name.
 */
#include "platform/x11/desktop_entry.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace platform::x11 {
namespace {

constexpr std::uintmax_t kMaximumEntryBytes = 256 * 1024;

std::vector<std::filesystem::path> splitPaths(const char* value) {
    std::vector<std::filesystem::path> paths;
    std::stringstream stream(value);
    std::string piece;
    // Empty and relative pieces are dropped: "/a::b:/c" gives /a and /c.
    while (std::getline(stream, piece, ':'))
        if (!piece.empty() && piece.front() == '/') paths.emplace_back(piece);
    return paths;
}

}  // namespace

bool isValidDesktopID(std::string_view id) {
    // With '/' outside the allowed set and no leading '.', an id stays a single path component and
    // can never be "..".
    if (id.empty() || id.size() > 255 || id.front() == '.') return false;
    for (char c : id) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                  c == '-';
        if (!ok) return false;
    }
    return true;
}

std::vector<std::filesystem::path> desktopEntryDataDirectories() {
    std::vector<std::filesystem::path> dirs;
    if (const char* dataHome = std::getenv("XDG_DATA_HOME"); dataHome && dataHome[0] == '/')
        dirs.emplace_back(dataHome);
    else if (const char* home = std::getenv("HOME"); home && home[0] == '/')
        dirs.push_back(std::filesystem::path(home) / ".local/share");
    const char* dataDirs = std::getenv("XDG_DATA_DIRS");
    for (auto& dir : splitPaths(dataDirs && dataDirs[0] ? dataDirs : "/usr/local/share:/usr/share"))
        dirs.push_back(std::move(dir));
    return dirs;
}

std::optional<std::string> desktopEntryName(const std::vector<std::filesystem::path>& dataDirectories,
                                            std::string_view id) {
    if (!isValidDesktopID(id)) return std::nullopt;
    for (const auto& dir : dataDirectories) {
        std::filesystem::path file = dir / "applications" / (std::string(id) + ".desktop");
        std::error_code error;
        if (!std::filesystem::is_regular_file(file, error)) continue;
        // A failed file_size returns the largest value, so it ends the search like an oversized
        // entry; exactly 256 KiB is still read.
        if (std::filesystem::file_size(file, error) > kMaximumEntryBytes || error) return std::nullopt;
        std::ifstream in(file);
        std::string line;
        bool inMainGroup = false;
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!line.empty() && line.front() == '[') {
                // A later group such as [Desktop Action new] switches this off, so an action's
                // Name= is not taken for the application's.
                inMainGroup = line == "[Desktop Entry]";
                continue;
            }
            if (inMainGroup && line.rfind("Name=", 0) == 0) return line.substr(5);
        }
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace platform::x11
