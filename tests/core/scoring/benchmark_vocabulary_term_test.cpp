// Building and reading a benchmark vocabulary term: trimming, which heard-as
// forms are kept, and the two refusals of the reader.

#include "core/scoring/benchmark_vocabulary_term.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/json.h"

namespace vantoril::core {
namespace {

using Forms = std::vector<std::string>;

TEST(BenchmarkVocabularyTermTest, ConstructorTrimsAndDropsWhatIsNotWordsSeparatedBySpaces) {
    // Outer whitespace is trimmed, and blank forms are dropped along with "x-ray", whose hyphen is
    // not a space. Double spaces inside a form and duplicates are left alone, so three of the six
    // forms remain.
    const BenchmarkVocabularyTerm term("  Glint pad \n",
                                       {" glint pad ", "", "   ", "x-ray", "glinn  pad", "glint pad"});
    EXPECT_EQ(term.term, "Glint pad");
    EXPECT_EQ(term.heardAs, (Forms{"glint pad", "glinn  pad", "glint pad"}));
    // The constructor never checks the term itself.
    EXPECT_EQ(BenchmarkVocabularyTerm("?!", {}).term, "?!");
}

// Blank forms are skipped without an error here, unlike the forms with punctuation in the next
// test.
TEST(BenchmarkVocabularyTermTest, ReadingTrimsFormsAndWritesAnEmptyListBack) {
    const auto term =
        base::json::decode<BenchmarkVocabularyTerm>(R"({"term":"  Verosk ","heardAs":["  berosk  verusk ","","  "]})");
    EXPECT_EQ(term.term, "Verosk");
    EXPECT_EQ(term.heardAs, (Forms{"berosk  verusk"}));

    // A null list reads as no forms but is written as [], so a round trip does not reproduce the
    // null.
    const auto bare = base::json::decode<BenchmarkVocabularyTerm>(R"({"term":"Tahoe","heardAs":null})");
    EXPECT_TRUE(bare.heardAs.empty());
    EXPECT_EQ(base::json::encode(bare, {.sortedKeys = true}), R"({"heardAs":[],"term":"Tahoe"})");
}

// One bad form refuses the whole term, even beside a good one such as "x ray", where the
// constructor would just drop it.
TEST(BenchmarkVocabularyTermTest, ReadingRefusesUnscorableTermsAndUnsupportedForms) {
    const struct {
        const char* json;
        const char* key;
        const char* message;
    } cases[] = {
        {R"({"term":"?!","heardAs":["fine words"]})", "term", "term has no scorable tokens"},
        {R"({"term":"X ray","heardAs":["x ray","x-ray"]})", "heardAs",
         "heard-as forms must be words separated by spaces"},
        {R"({"term":"Tahoe","heardAs":["ta, ho"]})", "heardAs", "heard-as forms must be words separated by spaces"},
    };
    for (const auto& c : cases) {
        try {
            base::json::decode<BenchmarkVocabularyTerm>(c.json);
            // Reached only when decoding succeeds, so a reader that accepts the input fails the
            // test instead of passing silently.
            ADD_FAILURE() << "read " << c.json;
        } catch (const base::json::DecodingError& error) {
            EXPECT_EQ(error.kind(), base::json::DecodingError::Kind::dataCorrupted) << c.json;
            EXPECT_EQ(error.debugDescription(), c.message);
            // The path stops at the key of the list and does not give the index of the offending
            // form.
            EXPECT_EQ(base::json::describeCodingPath(error.codingPath()), c.key);
        }
    }
}

}  // namespace
}  // namespace vantoril::core
