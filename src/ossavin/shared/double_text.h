#pragma once
// A double as the package prints it in log lines: the shortest text that
// reads back to the same value, with ".0" added to whole numbers
// (48000 → "48000.0", 2.75625 → "2.75625").

#include <string>

namespace ossavin {

std::string doubleDescription(double value);

}  // namespace ossavin
