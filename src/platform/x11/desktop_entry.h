#pragma once
// Desktop-file ids of other applications and the names in their .desktop
// entries. An id comes from another client's window properties, so it is
// validated before it becomes part of a path.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::x11 {

// Letters, digits, '.', '_' and '-' only, 1 to 255 bytes, not starting with '.'.
bool isValidDesktopID(std::string_view id);

// The folders that hold "applications/" entries: $XDG_DATA_HOME (or
// ~/.local/share) first, then $XDG_DATA_DIRS (or /usr/local/share:/usr/share).
std::vector<std::filesystem::path> desktopEntryDataDirectories();

// The Name= of "<id>.desktop" in the first folder that has it; absent when
// the id is invalid, no entry exists, the entry is over 256 KiB or it has no
// name in its [Desktop Entry] group.
std::optional<std::string> desktopEntryName(const std::vector<std::filesystem::path>& dataDirectories,
                                            std::string_view id);

}  // namespace platform::x11
