#pragma once
// `vantoril --dictation press|release|cancel [SHORTCUT]`: the command a
// Wayland compositor's key binding runs. It hands the request, with when
// this process and those above it started and the shortcut the binding
// names, to the running application over the one-instance socket and never
// starts the application itself, so a binding pressed while Vantoril is
// closed does nothing but say so.
#include <optional>

#include "base/fs/environment.h"

namespace vantoril::app {

// The exit status when argv asks for a dictation command; nothing when it
// does not (the application starts as usual).
std::optional<int> runDictationCommand(int argc, char** argv, const base::fs::Environment& environment);

}  // namespace vantoril::app
