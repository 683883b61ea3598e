#pragma once
// Whether the X server shows a window, asked over a connection of its own
// (Xlib's macros stay out of the files that include Qt).

#include <string>

namespace shell_test {

bool windowViewable(const std::string& display, unsigned long window);

}  // namespace shell_test
