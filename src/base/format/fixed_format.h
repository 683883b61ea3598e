#pragma once
// printf-style formatting that never looks at the process locale: the
// decimal separator is always a full stop ("%.2f" of 0.5 is "0.50" whatever
// LC_NUMERIC says). Conversions follow printf, rounding the exact binary
// value ("%.1f×" of 2.25 is "2.2×"). A format that does not match its
// arguments throws fmt::format_error.

#include <string>
#include <string_view>

#include <fmt/printf.h>

namespace base::format {

template <class... Args>
std::string sprintf(std::string_view format, const Args&... args) {
    return fmt::sprintf(format, args...);
}

}  // namespace base::format
