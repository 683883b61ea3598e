#pragma once
// Files a model folder names, held to the rule the model runtime applies to
// its own files: a link on the way to a file (a subfolder that is a link,
// say), or a compiled model's folder that is itself a link, may lead only
// to another place inside the folder. A file is then read without following
// a link (base::fs::readRegularFile).

#include <filesystem>

namespace ossavin {

// `folder / relative`, once it is found to resolve inside `folder`: the
// path itself when it is there, else the folder it lies in. Throws
// base::fs::FileError (ELOOP) naming the path when it leads outside through
// a link; a path whose folder does not exist is returned as it is, for its
// reader to report as missing.
std::filesystem::path insideModelFolder(const std::filesystem::path& folder, const std::filesystem::path& relative);

}  // namespace ossavin
