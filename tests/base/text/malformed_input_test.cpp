// Every service takes arbitrary bytes: ill-formed UTF-8 never crashes, every
// returned string is valid UTF-8, and offsets stay consistent with the input.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "base/text/text.h"

namespace {

using namespace base::text;

// Short strings drawn from bytes that make every kind of ill-formed sequence:
// stray continuations, truncated and overlong leads, surrogates, F4 90+.
std::vector<std::string> malformedSamples() {
    const unsigned char alphabet[] = {'a',  ' ',  '\n', 0x80, 0xBF, 0xC0, 0xC2, 0xA9, 0xCC, 0x81, 0xE0, 0xA0,
                                      0xED, 0xA0, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80, 0xF4, 0x90, 0xFF};
    // The fixed seed gives the same samples on every run, since the standard defines this
    // generator's output exactly, so a failure can be repeated.
    std::mt19937 random(12345);
    std::vector<std::string> samples = {"", "\xFF", "\xF0\x9F\x98", "e\xCC", "\xED\xA0\x80\xED\xB0\x80"};
    for (int i = 0; i < 400; ++i) {
        std::string s;
        // Lengths run from 0 to 11, so a few random samples may be empty as well.
        const int length = static_cast<int>(random() % 12);
        for (int j = 0; j < length; ++j) s.push_back(static_cast<char>(alphabet[random() % sizeof alphabet]));
        samples.push_back(s);
    }
    return samples;
}

TEST(MalformedInput, TransformsReturnValidUtf8) {
    const FoldOptions all{.caseInsensitive = true, .diacriticInsensitive = true, .widthInsensitive = true};
    // The pattern matches one user-perceived character, so the replacement below wraps every
    // character of the sample in angle brackets and runs the whole match and rebuild path on bad
    // bytes.
    const Regex anyCharacter("\\X");
    for (const std::string& s : malformedSamples()) {
        // The braced list owns the results and lives until the inner loop ends, so binding a
        // reference to its elements is sound.
        for (const std::string& out :
             {repairUtf8(s), normalized(s, NormalizationForm::nfc), normalized(s, NormalizationForm::nfkd),
              folded(s, all), lowercased(s), uppercased(s, "tr"), caseFolded(s), trimmed(s),
              anyCharacter.replacingMatches(s, "<$0>"), fromUtf16(toUtf16(s))})
            EXPECT_TRUE(isValidUtf8(out)) << testing::PrintToString(s);
        for (const RegexMatch& m : anyCharacter.matches(s)) EXPECT_TRUE(isValidUtf8(m.text()));
        // Comparisons just have to answer.
        (void)canonicalCompare(s, "a");
        (void)localizedStandardCompare(s, "a", "en_US");
        (void)localizedCaseInsensitiveContains(s, "a", "en_US");
    }
}

TEST(MalformedInput, OffsetsDescribeTheOriginalBytes) {
    for (const std::string& s : malformedSamples()) {
        const auto bounds = graphemeBoundaries(s);
        // This check is fatal because front and back on an empty vector are undefined; even empty
        // text must yield the single boundary 0.
        ASSERT_FALSE(bounds.empty());
        EXPECT_EQ(bounds.front(), 0u);
        EXPECT_EQ(bounds.back(), s.size());
        // Strict growth rules out both duplicate boundaries and empty characters.
        for (std::size_t i = 1; i < bounds.size(); ++i) EXPECT_LT(bounds[i - 1], bounds[i]);

        EXPECT_EQ(utf16Length(s), toUtf16(s).size());
        // Boundaries go from byte offset to UTF-16 offset and back, and must return unchanged even
        // after ill-formed bytes. The conversion may give no value, hence the fatal check before
        // it is dereferenced.
        for (std::size_t b : bounds) {
            const auto units = utf16Offset(s, b);
            ASSERT_TRUE(units) << testing::PrintToString(s) << " at " << b;
            EXPECT_EQ(byteOffset(s, *units), b);
        }
        // The matches have to tile the input: one starts where the one before it ended, and the
        // last ends at the full size. A gap or an overlap breaks the first check, a lost tail the
        // last. An empty sample has no matches and stays at 0.
        std::size_t covered = 0;
        for (const RegexMatch& m : Regex("\\X").matches(s)) {
            EXPECT_EQ(m.byteRange().begin, covered);
            EXPECT_EQ(byteRange(s, m.range()), m.byteRange());
            covered = m.byteRange().end;
        }
        EXPECT_EQ(covered, s.size());
    }
}

}  // namespace
