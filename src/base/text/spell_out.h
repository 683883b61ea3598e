#pragma once
// Numbers in words through ICU's rule-based spell-out rules.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base::text {

// The cardinal words of value in locale (default "en_US_POSIX", which uses
// the English rules): 42 -> "forty-two", 101 -> "one hundred one",
// 1234 -> "one thousand two hundred thirty-four", -5 -> "minus five".
// From 10^18 on (and for INT64_MIN) the English rules give digits instead
// of words ("9,223,372,036,854,775,807"). None when the locale's rules
// cannot be loaded.
std::optional<std::string> spellOut(std::int64_t value, std::string_view locale = "en_US_POSIX");

}  // namespace base::text
