#pragma once
// Resolving files a model folder names. The folder's own ".." and
// absolute-path checks look at the text only; a link inside the folder (a
// weight file, the weights folder, model.mil) could still lead anywhere, so
// every file is resolved with its links followed and must stay inside the
// resolved folder.

#include <filesystem>
#include <string>

namespace mlrt {

// The folder with every link resolved. Throws ModelError (io) when it
// cannot be resolved.
std::filesystem::path resolveModelFolder(const std::filesystem::path& folder);

// `relative` (a path inside the folder) with every link resolved, checked
// to stay inside `resolvedFolder` (from resolveModelFolder). Throws
// ModelError (invalidModel) naming `relative` when it leads outside, (io)
// when it does not exist.
std::filesystem::path resolveInsideModelFolder(const std::filesystem::path& resolvedFolder,
                                               const std::filesystem::path& relative);

}  // namespace mlrt
