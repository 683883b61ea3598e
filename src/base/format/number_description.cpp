/*
 * Prints a floating-point number with the fewest digits that read back to the same value. describe
 * settles the non-finite values and zero itself, has decompose split the rest into digits and a
 * power of ten, and passes those to decimal or exponential.
 */
#include "base/format/number_description.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace base::format {

namespace {

// Shortest round-trip digits and exponent from to_chars' scientific form
// "d.ddde+XX": value = 0.d1d2...dn x 10^exponent10 (exponent10 = XX + 1).
struct Decomposed {
    std::string digits;
    int exponent10 = 0;
};

// Expects a finite, positive magnitude. For 48000 to_chars writes "4.8e+04", which gives digits
// "48" and exponent10 5.
template <class T>
Decomposed decompose(T magnitude) {
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific);
    std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
    Decomposed out;
    auto e = text.find('e');
    for (char c : text.substr(0, e))
        if (c != '.') out.digits.push_back(c);
    // atoi accepts the sign, so "+04" reads as 4 and "-05" as -5.
    out.exponent10 = std::atoi(std::string(text.substr(e + 1)).c_str()) + 1;
    return out;
}

std::string exponential(bool negative, const Decomposed& d) {
    std::string out = negative ? "-" : "";
    out.push_back(d.digits[0]);
    if (d.digits.size() > 1) {
        out.push_back('.');
        out.append(d.digits, 1);
    }
    int exponent = d.exponent10 - 1;
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    int magnitude = std::abs(exponent);
    if (magnitude < 10) out.push_back('0');
    out += std::to_string(magnitude);
    return out;
}

std::string decimal(bool negative, const Decomposed& d) {
    std::string out = negative ? "-" : "";
    int n = static_cast<int>(d.digits.size());
    int e = d.exponent10;
    // The point falls before, after or inside the digits. 0.001 has digits "1" and e = -2, giving
    // "0." + "00" + "1"; 48000 has e = 5 and two digits, giving "48" + "000" + ".0"; 12.5 has e =
    // 2 and splits into "12" and "5".
    if (e <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-e), '0');
        out += d.digits;
    } else if (e >= n) {
        out += d.digits;
        out.append(static_cast<std::size_t>(e - n), '0');
        out += ".0";
    } else {
        out.append(d.digits, 0, static_cast<std::size_t>(e));
        out.push_back('.');
        out.append(d.digits, static_cast<std::size_t>(e));
    }
    return out;
}

template <class T>
std::string describe(T value, T exponentThreshold) {
    // signbit also sees the sign of -0.0 and of a NaN, which a comparison with zero would miss.
    bool negative = std::signbit(value);
    if (std::isnan(value)) return negative ? "-nan" : "nan";
    if (std::isinf(value)) return negative ? "-inf" : "inf";
    if (value == 0) return negative ? "-0.0" : "0.0";
    T magnitude = std::fabs(value);
    Decomposed d = decompose(magnitude);
    // 0.0001 has exponent10 -3 and stays decimal. The upper bound is exclusive, so a value equal
    // to the threshold stays decimal too.
    if (d.exponent10 < -3 || magnitude > exponentThreshold) return exponential(negative, d);
    return decimal(negative, d);
}

}  // namespace

std::string description(double value) { return describe<double>(value, 0x1.0p54); }

std::string description(float value) { return describe<float>(value, 0x1.0p25f); }

}  // namespace base::format
