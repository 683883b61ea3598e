/*
 * Resolves an application id to a display name by reading its desktop entry from disk.
 * fromEnvironment() fixes the list of folders once; each lookup then checks the id, walks the
 * folders in order and hands the text of the first readable file to entryName(). Names are not
 * cached, so every call reads the disk again. Any failure along the way ends in an empty optional,
 * which leaves the choice of a fallback to the caller.
 */
#include "app/presenters/desktop_application_names.h"

#include <cstdlib>
#include <fstream>

namespace vantoril::app {

namespace fs = std::filesystem;

namespace {

// Splits at colons and keeps the order of the list, which is the order of precedence. Empty
// pieces, as in "/a::/b", are skipped.
void appendDataFolders(std::vector<fs::path>& folders, std::string_view list) {
    while (!list.empty()) {
        const auto colon = list.find(':');
        std::string_view piece = list.substr(0, colon);
        // Relative entries are invalid in the XDG lists and are ignored.
        if (!piece.empty() && piece.front() == '/') folders.push_back(fs::path(piece) / "applications");
        if (colon == std::string_view::npos) break;
        list.remove_prefix(colon + 1);
    }
}

// Dropping the carriage return makes files with CRLF line ends parse like others. The result is a
// view into the caller's text and must not outlive it.
std::string_view trimmedLine(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    return line;
}

// The unlocalised Name of the [Desktop Entry] group.
std::optional<std::string> entryName(std::string_view text) {
    bool inEntry = false;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = trimmedLine(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            // The next group header ends the search, so the Name of a following group such as an
            // action is never taken for the application's.
            if (inEntry) break;
            inEntry = line == "[Desktop Entry]";
            continue;
        }
        if (!inEntry) continue;
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        // The key must match exactly, which passes over translated keys such as "Name[de]".
        if (trimmedLine(line.substr(0, equals)) != "Name") continue;
        std::string_view value = trimmedLine(line.substr(equals + 1));
        if (value.empty()) return std::nullopt;
        return std::string(value);
    }
    return std::nullopt;
}

}  // namespace

DesktopApplicationNames::DesktopApplicationNames(std::vector<fs::path> applicationFolders)
    : folders_(std::move(applicationFolders)) {}

DesktopApplicationNames DesktopApplicationNames::fromEnvironment() {
    std::vector<fs::path> folders;
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    // A relative or unset value falls back to HOME; if that is not absolute either, no user folder
    // is searched. The user's folder goes in before the system ones so that its entries win.
    if (dataHome && *dataHome == '/') {
        folders.push_back(fs::path(dataHome) / "applications");
    } else if (const char* home = std::getenv("HOME"); home && *home == '/') {
        folders.push_back(fs::path(home) / ".local/share/applications");
    }
    const char* dataDirs = std::getenv("XDG_DATA_DIRS");
    appendDataFolders(folders, dataDirs && *dataDirs ? std::string_view(dataDirs) : "/usr/local/share:/usr/share");
    return DesktopApplicationNames(std::move(folders));
}

bool DesktopApplicationNames::isPlainDesktopID(std::string_view identifier) {
    if (identifier.empty() || identifier.size() > maximumIdentifierLength) return false;
    // Refuses hidden-file names and any double dot, even inside a name such as "a..b".
    if (identifier.front() == '.' || identifier.find("..") != std::string_view::npos) return false;
    for (char c : identifier) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                             c == '-' || c == '_';
        if (!allowed) return false;
    }
    return true;
}

std::optional<std::string> DesktopApplicationNames::operator()(const std::string& bundleIdentifier) const {
    if (!isPlainDesktopID(bundleIdentifier)) return std::nullopt;
    const std::string file = bundleIdentifier + ".desktop";
    for (const auto& folder : folders_) {
        const fs::path path = folder / file;
        std::error_code error;
        // The overload with an error code returns false for an unreadable folder instead of
        // throwing, so the search goes on.
        if (!fs::is_regular_file(path, error)) continue;
        std::ifstream in(path, std::ios::binary);
        if (!in) continue;
        std::string text(maximumEntryBytes, '\0');
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        // A file shorter than the buffer sets the stream's fail state, but gcount() still holds
        // the bytes read; resizing to it removes the padding. In a longer file, a Name beyond the
        // limit is not found.
        text.resize(static_cast<std::size_t>(in.gcount()));
        // The first folder that has the file decides, as for launching it.
        return entryName(text);
    }
    return std::nullopt;
}

}  // namespace vantoril::app
