#pragma once
// `vantoril --dictation press|release`: the command a Wayland compositor's
// key binding runs. It hands the word to the running application over the
// one-instance socket and never starts the application itself, so a
// binding pressed while Vantoril is closed does nothing but say so.
#include <optional>
#include <string>
#include <string_view>

#include "base/fs/environment.h"

namespace vantoril::app {

// The hand-over line of a dictation command, and its reading.
std::string dictationHandOver(std::string_view word);
std::optional<std::string> dictationWordOf(std::string_view handOver);

// The exit status when argv asks for a dictation command; nothing when it
// does not (the application starts as usual).
std::optional<int> runDictationCommand(int argc, char** argv, const base::fs::Environment& environment);

}  // namespace vantoril::app
