#pragma once
// The capture module's log. Failures that the module handles by going on
// (a device list that cannot be read, a cleanup step that fails) are logged
// here rather than dropped.

#include <exception>
#include <string>
#include <string_view>

#include "base/log/logger.h"

namespace vantoril::capture {

const base::Logger& captureLogger();

// An error as one log line: its text, then the text of each cause it wraps
// ("A (cause: B (cause: C))"). Control characters, which may come from file
// names and requests we did not write, are shown escaped (\n, \x1b).
std::string describeForLog(const std::exception_ptr& error);

// The text with every control character escaped, for values from outside.
std::string escapedForLog(std::string_view text);

}  // namespace vantoril::capture
