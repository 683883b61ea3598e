#pragma once
// Files a model folder names, held to the rule the model runtime applies to
// its own files: a link on the way to a file (a subfolder that is a link,
// say) may lead only to another place inside the folder. The file itself is
// then read without following a link (base::fs::readRegularFile).

#include <filesystem>

namespace ossavin {

// `folder / relative`, once the folder it lies in is found to resolve
// inside `folder`. Throws base::fs::FileError (ELOOP) naming the path when
// it leads outside through a link; a path whose folder does not exist is
// returned as it is, for its reader to report as missing.
std::filesystem::path insideModelFolder(const std::filesystem::path& folder, const std::filesystem::path& relative);

}  // namespace ossavin
