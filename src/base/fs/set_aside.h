#pragma once
// Keeping a file the application cannot use out of the way without losing
// it: the file is renamed, in its own folder, to
// "<stem>.<tag>-<UTC time><extension>" (a numbered name when that one is taken),
// and a file already there is never replaced.

#include <filesystem>
#include <optional>
#include <string_view>

namespace base::fs {

// Moves `file` (whatever it is, a link itself included: its target is left
// alone) to a free name beside it and returns that name; nothing when
// `file` no longer exists. FileError when it cannot be moved.
std::optional<std::filesystem::path> setAside(const std::filesystem::path& file, std::string_view tag = "unreadable");

}  // namespace base::fs
