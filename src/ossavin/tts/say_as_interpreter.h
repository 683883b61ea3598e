#pragma once
// Reads a short piece of text (a number, date, time, telephone number,
// fraction or code) as the English words a speech engine should say, the way
// an SSML say-as element names it. Never fails: what a rule cannot read comes
// back unchanged (trimmed, except for an unknown interpret-as value and the
// year rule, which return the content as passed in).
//
//   interpret-as               example
//   characters, spell-out      "ABC"        -> "A B C"
//   cardinal, number           "1,234"      -> "one thousand two hundred thirty-four"
//                              "3.5"        -> "three point five"
//   ordinal                    "21st"       -> "twenty-first"
//   year                       "1984"       -> "nineteen eighty-four"
//   digits                     "123"        -> "one two three"
//   date (format mdy, dmy,     "12/25/2023" -> "December twenty-fifth twenty twenty-three"
//         ymd, md, dm, y, m, d)
//   time                       "3:05"       -> "three oh five"; 5'30" -> "five minutes thirty seconds"
//   telephone                  "555-1234"   -> "five five five one two three four"
//   fraction                   "1 1/2"      -> "one and one half"
//
// Cardinals come from ICU's English spell-out rules. Stateless; calls may run
// on any thread at once.

#include <optional>
#include <string>
#include <string_view>

namespace ossavin::SayAsInterpreter {

std::string interpret(std::string_view content, std::string_view interpretAs,
                      const std::optional<std::string>& format = std::nullopt);

}  // namespace ossavin::SayAsInterpreter
