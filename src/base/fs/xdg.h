#pragma once
// The user's base folders (XDG Base Directory rules): each comes from its
// variable when that holds an absolute path, else from the home folder.
//   data   $XDG_DATA_HOME    or ~/.local/share
//   state  $XDG_STATE_HOME   or ~/.local/state
//   config $XDG_CONFIG_HOME  or ~/.config
//   cache  $XDG_CACHE_HOME   or ~/.cache
// The home folder is $HOME when set to an absolute path, else the account's
// home from the password database, else "/". Nothing is created here.

#include <filesystem>

#include "base/fs/environment.h"

namespace base::fs {

std::filesystem::path homeDirectory(const Environment& env = Environment::process());
std::filesystem::path dataHome(const Environment& env = Environment::process());
std::filesystem::path stateHome(const Environment& env = Environment::process());
std::filesystem::path configHome(const Environment& env = Environment::process());
std::filesystem::path cacheHome(const Environment& env = Environment::process());

}  // namespace base::fs
