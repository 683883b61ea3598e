#pragma once
// The text the platform's floating-point `description` gives (also what
// string interpolation of a number prints): the shortest digits that read
// back to the same value, in decimal form with at least one fractional digit
// ("48000.0", "0.1", "0.0001") unless the magnitude is below 1e-4 or above
// 2^54 for a double (2^25 for a float), where it switches to exponent form
// with a signed exponent of at least two digits ("1e-05", "1.8446744073709552e+19").
// Non-finite values are "inf", "-inf", "nan" and "-nan".

#include <string>

namespace base::format {

std::string description(double value);
std::string description(float value);

}  // namespace base::format
