#pragma once
// Installed applications' names from their desktop entries: the id
// "org.example.Editor" is the file "org.example.Editor.desktop" in one of the
// XDG applications folders, and its name is the [Desktop Entry] group's
// Name key. Only plain desktop-file ids are looked up: an id with a path
// separator, a ".." or characters outside letters, digits, ".", "-" and "_"
// never becomes a path. Entries are read up to a size limit.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantoril::app {

class DesktopApplicationNames {
public:
    static constexpr std::size_t maximumEntryBytes = 256 * 1024;
    static constexpr std::size_t maximumIdentifierLength = 255;

    // Searched in order; the first folder holding the file wins.
    explicit DesktopApplicationNames(std::vector<std::filesystem::path> applicationFolders);
    // XDG_DATA_HOME (or ~/.local/share) and XDG_DATA_DIRS (or
    // /usr/local/share:/usr/share), each with "applications".
    static DesktopApplicationNames fromEnvironment();

    static bool isPlainDesktopID(std::string_view identifier);
    std::optional<std::string> operator()(const std::string& bundleIdentifier) const;

private:
    std::vector<std::filesystem::path> folders_;
};

}  // namespace vantoril::app
