#pragma once
// Locale-aware comparison (ICU collation) and case-insensitive search.
//
// Locales are ICU/POSIX ids ("en_US", "de", "tr_TR"). The overloads without a
// locale use the user's current locale (currentLocale()). An unknown id falls
// back to the root collation order, and so does the POSIX locale
// ("en_US_POSIX", what LANG=C gives), whose ICU order is ASCII code-point
// order with case as a primary difference. Safe to call from any thread.

#include <compare>
#include <string>
#include <string_view>

namespace base::text {

// The user's locale id as ICU took it from the environment (LC_ALL,
// LC_COLLATE/LC_MESSAGES, LANG), e.g. "en_US"; "en_US_POSIX" for the C locale.
std::string currentLocale();

// Foundation's localizedCaseInsensitiveCompare: collation order of the
// locale with case (and width) ignored; accents are significant; digit runs
// compare character by character ("a10" < "a2").
std::weak_ordering localizedCaseInsensitiveCompare(std::string_view a, std::string_view b);
std::weak_ordering localizedCaseInsensitiveCompare(std::string_view a, std::string_view b, std::string_view locale);

// Foundation's localizedStandardCompare, the order of file names in a file
// manager: digit runs compare by numeric value ("File 2" < "File 10"), case and
// width are ignored at first, and texts that are equal that way are still put
// in a fixed order (case, then scalar values), so only identical texts compare
// equal.
std::weak_ordering localizedStandardCompare(std::string_view a, std::string_view b);
std::weak_ordering localizedStandardCompare(std::string_view a, std::string_view b, std::string_view locale);

// Foundation's localizedCaseInsensitiveContains: true when needle occurs in
// haystack with letter case ignored under the locale's case rules (Turkish
// dotted and dotless i in "tr" and "az"); accents, width and canonical
// equivalence as in a plain search ("e" does not find "é", and a match may
// not end inside a character). An empty needle is never found.
bool localizedCaseInsensitiveContains(std::string_view haystack, std::string_view needle);
bool localizedCaseInsensitiveContains(std::string_view haystack, std::string_view needle, std::string_view locale);

}  // namespace base::text
