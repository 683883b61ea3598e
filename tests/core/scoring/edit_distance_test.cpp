// The bit-parallel edit distance against the plain table it replaces, and
// the character error rate built on it.

#include "core/scoring/edit_distance.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/scoring/transcript_scorer.h"

namespace vantoril::core {
namespace {

using namespace TranscriptScorer;

std::vector<std::string> units(const std::string& text) {
    std::vector<std::string> out;
    for (const char c : text) out.emplace_back(1, c);
    return out;
}

std::int64_t bothWays(const std::string& a, const std::string& b) {
    const auto symbols = intern(units(a), units(b));
    const std::int64_t plain = plainEditDistance(symbols.first, symbols.second);
    EXPECT_EQ(editDistance(symbols.first, symbols.second, symbols.alphabetSize), plain) << a << " / " << b;
    EXPECT_EQ(editDistance(symbols.second, symbols.first, symbols.alphabetSize), plain) << b << " / " << a;
    return plain;
}

TEST(EditDistanceTest, AgreesWithThePlainTableOnKnownDistances) {
    const std::string sixtyFour(64, 'a');
    const struct {
        std::string a;
        std::string b;
        std::int64_t distance;
    } cases[] = {
        {"", "", 0},
        {"abc", "", 3},
        {"", "abc", 3},
        {"kitten", "sitting", 3},
        {"flaw", "lawn", 2},
        {"abcdef", "abcdef", 0},
        {"ab", "ba", 2},
        // Rows on both sides of one machine word, and a change in each band.
        {sixtyFour, sixtyFour + "a", 1},
        {sixtyFour + "b", sixtyFour + "c", 1},
        {"x" + sixtyFour + sixtyFour + "y", sixtyFour + "z" + sixtyFour, 3},
        {std::string(63, 'q'), std::string(65, 'q'), 2},
        {std::string(130, 'a'), std::string(130, 'b'), 130},
    };
    for (const auto& c : cases) EXPECT_EQ(bothWays(c.a, c.b), c.distance) << c.a << " / " << c.b;
}

TEST(EditDistanceTest, AgreesWithThePlainTableOnRandomTexts) {
    std::mt19937 random(20261214);
    for (int round = 0; round < 300; ++round) {
        // Small alphabets make many matches, which is where the carries of
        // the bit-vector form matter.
        const int alphabet = 2 + static_cast<int>(random() % 6);
        auto text = [&](std::size_t length) {
            std::string s;
            for (std::size_t i = 0; i < length; ++i) s.push_back(static_cast<char>('a' + random() % alphabet));
            return s;
        };
        const std::string a = text(random() % 300);
        std::string b = a;
        // Half the pairs are edits of each other, half unrelated.
        if (round % 2 == 0) {
            for (int edit = 0; edit < 1 + static_cast<int>(random() % 20) && !b.empty(); ++edit) {
                const std::size_t at = random() % b.size();
                switch (random() % 3) {
                    case 0: b[at] = static_cast<char>('a' + random() % alphabet); break;
                    case 1: b.erase(at, 1); break;
                    default: b.insert(at, 1, static_cast<char>('a' + random() % alphabet)); break;
                }
            }
        } else {
            b = text(random() % 300);
        }
        bothWays(a, b);
    }
}

TEST(EditDistanceTest, InterningMapsEqualUnitsOfBothTextsToOneSymbol) {
    const auto symbols = intern({"é", "a", "é"}, {"a", "b"});
    EXPECT_EQ(symbols.first, (std::vector<Symbol>{0, 1, 0}));
    EXPECT_EQ(symbols.second, (std::vector<Symbol>{1, 2}));
    EXPECT_EQ(symbols.alphabetSize, 3u);
}

TEST(EditDistanceTest, CharacterErrorRateOverManyMachineWords) {
    // 200 graphemes with one deletion and one substitution.
    std::string reference;
    for (int i = 0; i < 40; ++i) reference += "ma\u00f1a ";
    std::string hypothesis = reference;
    hypothesis.erase(0, 1);                             // drops one "m"
    hypothesis.replace(hypothesis.size() - 2, 1, "o");  // last "a" becomes "o"
    EXPECT_DOUBLE_EQ(TranscriptScorer::characterErrorRate(reference, hypothesis), 2.0 / 160.0);
}

}  // namespace
}  // namespace vantoril::core
