#pragma once
// Writes the numbers of French or Spanish text out as words before the
// language's front end reads it: whole numbers below a million millions
// (10^12), thousands grouped with "." (Spanish) or "." and spaces (French:
// plain, no-break and narrow no-break), decimals after "," (or after "."
// when the digits are no correct grouping), and a percent sign after them.
// Numbers are found anywhere, inside words too; a minus sign stays as it
// is. Nothing fails: digits too many to read as a number are read one by
// one by their names, since the front ends drop digits; a number written
// in digits of another script comes out as its characters separated by
// blanks.
//
//   Spanish: 21 "veintiún", 1.500 "mil quinientos", 50% "cincuenta por ciento",
//            10000000000000 "uno cero cero cero cero cero cero cero cero cero
//            cero cero cero cero"
//   French:  71 "soixante et onze", 1 500 "mille cinq cents",
//            3,05 "trois virgule zéro cinq"

#include <cstdint>
#include <string>
#include <string_view>

namespace ossavin {

struct RomanceNumberNormalizer {
    enum class Language { spanish, french };

    static std::string normalize(std::string_view text, Language language);

    // The words of 0 <= value (the forms used before a noun: Spanish 1 "un",
    // 21 "veintiún"; French 80 "quatre-vingts", 1001 "mille et un").
    static std::string spell(std::int64_t value, Language language);
};

}  // namespace ossavin
