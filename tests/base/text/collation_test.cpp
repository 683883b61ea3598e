/*
 * Locale-aware comparison and search are checked with explicit locale names, so that results do
 * not hang on the machine's settings, plus one test that uses the current locale. The
 * case-insensitive comparison may call different strings equivalent, while the standard one orders
 * numbers by value and separates strings that differ only in case or width. Substring search
 * follows the same locale rules for case and accents.
 */
#include "base/text/collation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace base::text;

// The comparison returns an ordering, which is turned into the less-than predicate the sort needs.
// A stable sort keeps the input order of equivalent names, so ties show up in the result; the
// vector is taken by value and the caller's list stays as it was.
template <class Compare>
std::vector<std::string> sorted(std::vector<std::string> names, Compare compare) {
    std::stable_sort(names.begin(), names.end(), [&](const auto& a, const auto& b) { return compare(a, b) < 0; });
    return names;
}

// Base letters weigh more than accents: the accented "Éditeur" comes before "editor" because e
// precedes o at the fifth letter, and the accent is never reached.
TEST(Collation, CaseInsensitiveCompareIgnoresCaseButNotAccents) {
    const auto cmp = [](const std::string& a, const std::string& b) {
        return localizedCaseInsensitiveCompare(a, b, "en_US");
    };
    EXPECT_EQ(cmp("Zoom", "zoom"), std::weak_ordering::equivalent);
    EXPECT_EQ(cmp("\uFF21", "a"), std::weak_ordering::equivalent);  // width is ignored too
    EXPECT_EQ(cmp("resume", "r\u00E9sum\u00E9"), std::weak_ordering::less);
    EXPECT_EQ(cmp("r\u00E9sum\u00E9", "resume"), std::weak_ordering::greater);
    // Digits are compared one by one here, and 1 comes before 2.
    EXPECT_EQ(cmp("a10", "a2"), std::weak_ordering::less);  // no numeric ordering
    // Stable sort keeps the stored order of names that compare the same.
    EXPECT_EQ(sorted({"safari", "Mail", "Safari", "\u00C9diteur", "editor", "Zed"}, cmp),
              (std::vector<std::string>{"\u00C9diteur", "editor", "Mail", "safari", "Safari", "Zed"}));
}

TEST(Collation, CaseInsensitiveCompareFollowsTheLocale) {
    // Swedish sorts "ö" after "z"; German sorts it with "o".
    EXPECT_EQ(localizedCaseInsensitiveCompare("\u00F6l", "zebra", "sv"), std::weak_ordering::greater);
    EXPECT_EQ(localizedCaseInsensitiveCompare("\u00F6l", "zebra", "de"), std::weak_ordering::less);
    // An unknown locale falls back to the root order instead of failing.
    EXPECT_EQ(localizedCaseInsensitiveCompare("B", "a", "xx_NOWHERE"), std::weak_ordering::greater);
}

TEST(Collation, StandardCompareOrdersNumbersByValueAndNeverTies) {
    const auto cmp = [](const std::string& a, const std::string& b) { return localizedStandardCompare(a, b, "en_US"); };
    // The numbers 2 and 02 have the same value, so a later tie-break places "mic 2" before "Mic
    // 02"; both stay ahead of 10.
    EXPECT_EQ(sorted({"Mic 10", "mic 2", "Mic 1", "Mic 02", "USB Audio", "AirPods"}, cmp),
              (std::vector<std::string>{"AirPods", "Mic 1", "mic 2", "Mic 02", "Mic 10", "USB Audio"}));
    EXPECT_EQ(cmp("File 9", "File 10"), std::weak_ordering::less);
    EXPECT_EQ(cmp("file", "File"), std::weak_ordering::less);  // case decides only among equals
    // The case-insensitive comparison treats this full-width pair as equivalent, but the standard
    // one must still tell them apart.
    EXPECT_NE(cmp("a", "\uFF41"), std::weak_ordering::equivalent);
    EXPECT_EQ(cmp("same", "same"), std::weak_ordering::equivalent);
    EXPECT_EQ(cmp("e\u0301", "e\u0301"), std::weak_ordering::equivalent);
}

TEST(Collation, CaseInsensitiveContains) {
    struct Case {
        const char* name;
        std::string haystack, needle, locale;
        bool expected;
    };
    // A match must begin and end on whole characters: "cafe" is a byte prefix of the decomposed
    // word, yet it would cut the e from its accent, and a thumb without its skin tone fails for
    // the same reason. An empty needle is never found, unlike with std::string::find.
    const Case cases[] = {
        {"case ignored", "Meeting with ACME", "acme", "en_US", true},
        {"accents count", "caf\u00E9", "cafe", "en_US", false},
        {"decomposed haystack, precomposed needle", "cafe\u0301 au lait", "CAF\u00C9", "en_US", true},
        {"no match inside a character", "cafe\u0301", "cafe", "en_US", false},
        {"sharp s matches ss", "Stra\u00DFe", "STRASSE", "en_US", true},
        {"spaces are not trimmed", "a  b", "  ", "en_US", true},
        {"spaces not present", "a b", "  ", "en_US", false},
        {"empty needle", "abc", "", "en_US", false},
        {"Turkish dotless I", "ISTANBUL", "\u0131stanbul", "tr_TR", true},
        {"Turkish I is not i", "ISTANBUL", "istanbul", "tr_TR", false},
        {"English I is i", "ISTANBUL", "istanbul", "en_US", true},
        {"emoji", "ok \U0001F44D\U0001F3FD done", "\U0001F44D\U0001F3FD", "en_US", true},
        {"emoji without its skin tone", "ok \U0001F44D\U0001F3FD", "\U0001F44D", "en_US", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(localizedCaseInsensitiveContains(c.haystack, c.needle, c.locale), c.expected) << c.name;
}

TEST(Collation, PosixLocaleStillIgnoresCase) {
    // ICU's own POSIX order would put every upper-case letter before "a".
    EXPECT_EQ(localizedCaseInsensitiveCompare("abc", "ABC", "en_US_POSIX"), std::weak_ordering::equivalent);
    // Plain byte order would put "Banana" first, as B is 0x42 and a is 0x61.
    EXPECT_EQ(localizedCaseInsensitiveCompare("apple", "Banana", "en_US_POSIX"), std::weak_ordering::less);
    EXPECT_EQ(localizedStandardCompare("apple", "Banana", "en_US_POSIX"), std::weak_ordering::less);
}

// No locale is passed, so the inputs are plain ASCII pairs whose outcome does not rest on accents
// or on the dotted and dotless i.
TEST(Collation, CurrentLocaleIsUsableWithoutArguments) {
    EXPECT_FALSE(currentLocale().empty());
    EXPECT_EQ(localizedCaseInsensitiveCompare("abc", "ABC"), std::weak_ordering::equivalent);
    EXPECT_EQ(localizedStandardCompare("x2", "x10"), std::weak_ordering::less);
    EXPECT_TRUE(localizedCaseInsensitiveContains("Hello World", "WORLD"));
}

}  // namespace
