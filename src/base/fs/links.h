#pragma once
// Following a symbolic link the user made to where it points, for the few
// files whose users keep them elsewhere (a dotfile manager's settings file,
// a chosen export destination).

#include <filesystem>

namespace base::fs {

// The path `path` names once every link at its last component is followed
// (at most `maximumHops`); `path` itself when it is no link. The target
// need not exist. FileError (ELOOP) past the hops, or when a link cannot be
// read.
std::filesystem::path followLinks(const std::filesystem::path& path, int maximumHops = 16);

// Whether `folder` and the `levels - 1` folders above it are real folders,
// none of them a link: the folders an application makes for itself (such as
// "Vantoril/Logs" in the state home), where a link someone planted would
// send its files elsewhere. The folders above those are the user's to link.
bool isOwnFolder(const std::filesystem::path& folder, int levels = 2);

// Creates what is missing of `folder` so that isOwnFolder holds: the folders
// above the last `levels` are made as usual, the last `levels` one by one
// (new ones with `mode`, less the umask), and none of those may be a link.
// False, with nothing made below a link, when that fails.
bool makeOwnFolder(const std::filesystem::path& folder, int levels = 2, unsigned mode = 0777);

}  // namespace base::fs
