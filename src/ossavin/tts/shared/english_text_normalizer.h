#pragma once
// Spells the numerals of an English sentence as words before phonemization,
// so that the lexicon and the neural G2P model only ever see letters.
// Passes, in this order, each over the output of the one before:
//
//   meridiem time   "3:05 pm"  -> "three oh five p m"
//   dollars         "$4.99"    -> "four dollars and ninety nine cents",
//                   "$5 million" -> "five million dollars"
//   percent         "45%"      -> "forty five percent"
//   grouped number  "1,250"    -> "one thousand two hundred fifty"
//   decade          "1990s"    -> "nineteen nineties", "'80s" -> "eighties"
//   decimal         "3.14"     -> "three point one four"
//   ordinal         "21st"     -> "twenty first", "1,000th" -> "one thousandth"
//                   ("1th" stays)
//   leading zero    "007"      -> "zero zero seven"
//   year            "1999"     -> "nineteen ninety nine" (1000 to 2099)
//   cardinal        "42"       -> "forty two"
//
// A number glued on its left to a letter, digit, ".", "," or ":" is never
// matched, nor one followed by a letter or digit or by ".", "," or ":" and a
// digit, so "1,5", "1.2.3" and "12:30" stay. What the say-as reader cannot
// spell (it gives digits back) is left exactly as written; text without
// numbers passes through byte for byte. The words come from
// SayAsInterpreter with every "-" turned into a space.
//
// Each pass is one left-to-right walk over the text, so the work grows with
// the text's length; a long run of digits that no pass can read is kept out
// of the walks. Between passes, and every few hundred numbers within one, it
// throws base::CancellationError when the current task is cancelled. Stateless; the patterns (english_number_passes.h) are compiled
// once per process and only read afterwards, so calls may run on any thread
// at once.

#include <string>
#include <string_view>
#include <unordered_set>

namespace ossavin {

namespace EnglishTextNormalizer {
std::string normalize(std::string_view text);
}  // namespace EnglishTextNormalizer

namespace EnglishInitialisms {
// "AI" and "US", compared case-sensitively: spelled by their letter names
// before any whole-word lexicon lookup, so they are never read as the
// ordinary words that share their letters.
const std::unordered_set<std::string>& letterNameOverrides();
}  // namespace EnglishInitialisms

}  // namespace ossavin
