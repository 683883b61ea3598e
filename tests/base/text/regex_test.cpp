/*
 * A regular expression wrapper with ICU behaviour is checked for matching, replacing, error
 * reporting and use from several threads. A pattern is compiled once on construction and then
 * applied to UTF-8 text; the resulting matches carry their text, their groups and their position
 * both in UTF-16 units and in bytes. The two kinds of position drift apart after non-ASCII text,
 * so several tests compare them side by side.
 */
#include "base/text/regex.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/text/text_error.h"

namespace {

using namespace base::text;

// Reduces matches to their text so that a whole result list can be compared in one expectation.
std::vector<std::string> texts(const std::vector<RegexMatch>& matches) {
    std::vector<std::string> out;
    for (const auto& m : matches) out.push_back(m.text());
    return out;
}

TEST(Regex, ReportsUtf16RangesAndByteRangesAcrossAstralCharacters) {
    // "😀" is 2 UTF-16 units and 4 bytes; "é" is 1 unit and 2 bytes.
    const std::string text = "\U0001F600 caf\u00E9 \U0001F1E9\U0001F1EA 42";
    const Regex words("[\\p{L}\\p{N}]+");
    const auto found = words.matches(text);
    ASSERT_EQ(texts(found), (std::vector<std::string>{"caf\u00E9", "42"}));
    // Utf16Range holds a start and a length, whereas ByteRange holds a begin and an end. The word
    // starts after 2 units and a space, at 3, and is 4 units long; in bytes it starts after 4 + 1
    // and ends at 10, since its last letter takes two.
    EXPECT_EQ(found[0].range(), (Utf16Range{3, 4}));
    EXPECT_EQ(found[0].byteRange(), (ByteRange{5, 10}));
    // The flag between the words adds 4 units but 8 bytes, which puts the number at unit 13 and
    // byte 20.
    EXPECT_EQ(found[1].range(), (Utf16Range{13, 2}));
    EXPECT_EQ(found[1].byteRange(), (ByteRange{20, 22}));
    for (const auto& m : found) {
        EXPECT_EQ(text.substr(m.byteRange().begin, m.byteRange().size()), m.text());
        EXPECT_EQ(byteRange(text, m.range()), m.byteRange());
    }
    // A match of the astral character itself covers both surrogate halves.
    const auto emoji = Regex("\\x{1F600}").firstMatch(text);
    ASSERT_TRUE(emoji);
    EXPECT_EQ(emoji->range(), (Utf16Range{0, 2}));
    EXPECT_EQ(emoji->byteRange(), (ByteRange{0, 4}));
}

TEST(Regex, GroupsThatTookNoPartAreMarkedNotFound) {
    const Regex r("(a)|(b)(c)?");
    const auto m = r.firstMatch("xb");
    ASSERT_TRUE(m);
    EXPECT_EQ(r.captureGroupCount(), 3u);
    // Index 0 is the whole match, so three capture groups give four entries. Groups that took no
    // part keep their slot, which leaves the numbering steady whichever branch matched.
    ASSERT_EQ(m->groups.size(), 4u);
    EXPECT_FALSE((*m)[1].matched);
    // Test matched or found before using a group's location, since this one is a marker and not an
    // offset.
    EXPECT_EQ((*m)[1].utf16.location, Utf16Range::notFound);
    EXPECT_FALSE((*m)[1].utf16.found());
    EXPECT_TRUE((*m)[2].matched);
    EXPECT_EQ((*m)[2].utf16, (Utf16Range{1, 1}));
    EXPECT_EQ((*m)[2].text, "b");
    EXPECT_FALSE((*m)[3].matched);
}

TEST(Regex, UsesIcuSemantics) {
    // Lookbehind, Unicode property classes and inline case-insensitivity:
    // a filler word that is not part of a longer word.
    const Regex filler(
        "(?i)(?<![\\p{L}\\p{M}\\p{N}_'\u2019\\-\u2010\u2011])(?:ummm|uhhh|umm|uhh|uhm|erm|ehm|um|uh)"
        "(?![\\p{L}\\p{M}\\p{N}_'\u2019\\-\u2010\u2011])");
    EXPECT_EQ(texts(filler.matches("Um, so uh\u2026 UMM yes")), (std::vector<std::string>{"Um", "uh", "UMM"}));
    // The lookarounds reject a neighbouring letter, hyphen or apostrophe. For "ummmm" the shorter
    // alternatives do not help either, because another m always follows them.
    EXPECT_TRUE(filler.matches("umm-hmm uh-oh drum ummmm um's").empty());
    EXPECT_TRUE(filler.matches("\u00E9um").empty());  // a letter before it, even outside ASCII

    // Digits and spaces are the Unicode kinds, so Arabic-Indic and full-width digits match too; a
    // pattern that wants ASCII digits must spell out [0-9].
    EXPECT_EQ(texts(Regex("\\d+").matches("12 \u0663\u0664 \uFF15")),
              (std::vector<std::string>{"12", "\u0663\u0664", "\uFF15"}));
    EXPECT_EQ(texts(Regex("\\s+").matches("a\u00A0\u3000b\u2028c")),
              (std::vector<std::string>{"\u00A0\u3000", "\u2028"}));
    // Of the three candidates only "m2" has a word boundary on both sides: a letter comes before
    // the m in "am1", and a second digit follows in "m34".
    EXPECT_EQ(texts(Regex("\\bm(\\d)\\b").matches("am1 m2 m34")), (std::vector<std::string>{"m2"}));
    EXPECT_EQ(texts(Regex("abc", {.caseInsensitive = true}).matches("ABC aBc")),
              (std::vector<std::string>{"ABC", "aBc"}));
    EXPECT_TRUE(Regex("abc").matches("ABC").empty());
    EXPECT_TRUE(Regex("[.!?]$").isMatch("Done."));
    EXPECT_FALSE(Regex("[.!?]$").isMatch("Done"));
}

TEST(Regex, EmptyMatchesAdvanceOneCharacter) {
    // Empty matches fall at units 0, 1 and 3. The step over the emoji covers both of its
    // surrogates, so no match lands at unit 2, and the last one sits at the end, byte 1 + 4 = 5.
    const auto found = Regex("x*").matches("a\U0001F600");
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].range(), (Utf16Range{0, 0}));
    EXPECT_EQ(found[1].range(), (Utf16Range{1, 0}));
    EXPECT_EQ(found[2].range(), (Utf16Range{3, 0}));
    EXPECT_EQ(found[2].byteRange(), (ByteRange{5, 5}));
}

TEST(Regex, HandsMatchesOverOneAtATimeUntilTheCallerStops) {
    const Regex digits("[0-9]+");
    const std::string text = "a1 22 \U0001F600 333";
    std::vector<RegexMatch> seen;
    // The callback has to see the same matches in the same order as the list returned by matches.
    digits.forEachMatch(text, [&](const RegexMatch& m) { seen.push_back(m); });
    const auto all = digits.matches(text);
    ASSERT_EQ(seen.size(), all.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(seen[i].text(), all[i].text());
        EXPECT_EQ(seen[i].byteRange(), all[i].byteRange());
    }
    int calls = 0;
    EXPECT_THROW(digits.forEachMatch(text,
                                     [&](const RegexMatch&) {
                                         // Throwing is how the caller stops early here: the text
                                         // holds three numbers, but the exception leaves the loop
                                         // at the second, so the count stays at 2.
                                         if (++calls == 2) throw std::runtime_error("stop");
                                     }),
                 std::runtime_error);
    EXPECT_EQ(calls, 2);
}

TEST(Regex, ReplacesWithTemplates) {
    struct Case {
        const char* name;
        const char* pattern;
        const char* input;
        const char* replacement;
        const char* expected;
    };
    // A group number takes further digits only while such a group exists, so with one group "$10"
    // means group 1 followed by a 0. Groups that are absent or did not match insert nothing: on
    // "ab" the first match leaves group 2 unset and gives "[]", the second gives "[b]". Inserted
    // text is not searched again, so "aa" ends as four letters and not in an endless loop.
    const Case cases[] = {
        {"group reference", "\"(userID|hostname)\"\\s*:\\s*\"[^\"]*\"", "{\"userID\" : \"bob\", \"x\": 1}",
         "\"$1\":\"_\"", "{\"userID\":\"_\", \"x\": 1}"},
        {"whole match", "\\d+", "a1b22", "<$0>", "a<1>b<22>"},
        {"escaped dollar and backslash", "b", "abc", "\\$1\\\\", "a$1\\c"},
        {"dollar without digit is literal", "b", "abc", "$x$", "a$x$c"},
        {"digits only while the group exists", "(a)", "a", "$10", "a0"},
        {"missing group gives nothing", "(a)|(b)", "ab", "[$2]", "[][b]"},
        {"group beyond the count gives nothing", "a", "a", "[$7]", "[]"},
        {"no match leaves text unchanged", "z", "abc", "Q", "abc"},
        {"not rescanned", "a", "aa", "aa", "aaaa"},
        {"astral text kept around matches", "b", "\U0001F600b\U0001F600", "c", "\U0001F600c\U0001F600"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Regex(c.pattern).replacingMatches(c.input, c.replacement), c.expected) << c.name;
}

TEST(Regex, ReplacesWithATransform) {
    const Regex number("(\\d+)(?:\\.(\\d+))?");
    const std::string out = number.replacingMatches("pay 3.50 or 7", [](const RegexMatch& m) {
        // The second group is optional, so matched decides whether the bar appears: 3.50 becomes
        // [3|50], while 7 becomes [7].
        return "[" + m[1].text + (m[2].matched ? "|" + m[2].text : std::string()) + "]";
    });
    EXPECT_EQ(out, "pay [3|50] or [7]");
}

TEST(Regex, InvalidPatternThrowsTextError) {
    // These fail for different reasons: an open group, an open set, a lookbehind without a length
    // limit, which ICU does not accept, and an unknown property name.
    for (const char* bad : {"(", "[a-", "(?<!a+)b", "\\p{NoSuchProperty}"}) {
        try {
            Regex r(bad);
            // Without this line a pattern that compiled would pass unnoticed, as the checks sit in
            // the handler.
            ADD_FAILURE() << "compiled: " << bad;
        } catch (const TextError& e) {
            EXPECT_EQ(e.kind(), TextError::Kind::invalidPattern) << bad;
            EXPECT_EQ(e.caseLabel(), "invalidPattern");
            EXPECT_NE(std::string(e.what()).find(bad), std::string::npos) << e.what();
        }
    }
}

TEST(Regex, InvalidInputBytesMatchAsReplacementCharacters) {
    // The literal is split so that b is not read as a further digit of the hex escape.
    const std::string text =
        "a\xFF"
        "b\xE2\x82";
    const auto found = Regex("\uFFFD").matches(text);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].byteRange(), (ByteRange{1, 2}));
    // The truncated two-byte sequence counts as one replacement character, so it spans bytes 3 to
    // 5 but only a single UTF-16 unit, at 3.
    EXPECT_EQ(found[1].byteRange(), (ByteRange{3, 5}));
    EXPECT_EQ(found[1].range(), (Utf16Range{3, 1}));
    // Replacing also repairs bytes outside the match: only b was matched, yet both invalid
    // sequences come back as U+FFFD.
    EXPECT_EQ(Regex("b").replacingMatches(text, "c"), "a\uFFFDc\uFFFD");
}

TEST(Regex, OneInstanceServesManyThreads) {
    const Regex words("\\p{L}+");
    const std::string text = "alpha beta \U0001F600 gamma delta";
    std::vector<std::thread> threads;
    // Every thread counts in its own element, so no lock is needed, and the totals are read only
    // after the joins.
    std::vector<int> ok(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i)
                if (words.matches(text).size() == 4) ++ok[t];
        });
    }
    for (auto& th : threads) th.join();
    for (int count : ok) EXPECT_EQ(count, 200);

    // A copy keeps the pattern text and matches by itself, just as the source does.
    Regex copy = words;
    EXPECT_EQ(copy.pattern(), "\\p{L}+");
    EXPECT_EQ(copy.matches(text).size(), 4u);
}

}  // namespace
