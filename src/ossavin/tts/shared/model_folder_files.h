#pragma once
// Files a model folder names, held to the rule the model runtime applies to
// its own files: a link on the way to a file (a subfolder that is a link,
// say), or a compiled model's folder that is itself a link, may lead only
// to another place inside the folder. A file is then read without following
// a link at its own name.
//
// The rule is checked on what was actually opened, never on a path opened
// again afterwards: the file or folder is opened once and the real path of
// that descriptor (its entry in /proc/self/fd) must lie inside the folder's,
// so a link swapped between the check and the use cannot lead elsewhere.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace ossavin {

// `folder / relative`, once what it names is found to lie inside `folder`,
// as the real path that was checked: a folder's own (a compiled model, an
// asset folder), or for a file its folder's real path and its own name, so
// a reader that does not follow a link at the name still refuses one. A
// link swapped on the way afterwards no longer changes where that path
// leads. For a path not there yet its folder is checked and returned the
// same way. Throws base::fs::FileError (ELOOP) naming the path when it
// leads outside through a link; a path whose folder does not exist is
// returned as it is, for its reader to report as missing.
std::filesystem::path insideModelFolder(const std::filesystem::path& folder, const std::filesystem::path& relative);

// The whole of the file `folder / relative`, opened once without following
// a link at its name and read from that descriptor once the descriptor is
// found to lie inside `folder`. None when nothing is there (a missing file
// under a link leading outside is that FileError, not none); otherwise as
// base::fs::readRegularFile (FileError ELOOP for a link, EINVAL for what is
// no regular file, FileTooLargeError over `limit`).
std::optional<std::string> readModelFolderFile(const std::filesystem::path& folder,
                                               const std::filesystem::path& relative, std::uintmax_t limit);

}  // namespace ossavin
