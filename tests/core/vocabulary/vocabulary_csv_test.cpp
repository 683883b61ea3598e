/*
 * Checks the exchange of vocabulary as CSV: each row gives a heard form and its term, or a term
 * alone. Reading decodes the bytes, splits them into rows and merges the rows of one term into one
 * new entry; writing turns every usable form back into a row of its own. Most comparisons go
 * through a small struct with just the term and its forms, because imported entries get new IDs
 * and times. The later tests cover the limits on input size, rows and terms, and an import refused
 * by the vocabulary's own rules.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/time/manual_clock.h"
#include "core/vocabulary/vocabulary_csv.h"
#include "core/vocabulary/vocabulary_error.h"
#include "core/vocabulary/vocabulary_rules.h"
#include "vocabulary_test_support.h"

namespace vantoril::core {
namespace {

using testing::entry;

// The part of an entry that the CSV carries; IDs, times and scope stay out of the comparison.
struct Word {
    std::string term;
    std::vector<std::string> heardAs;
    friend bool operator==(const Word&, const Word&) = default;
};

// Lets GoogleTest print a readable word when a comparison fails.
std::ostream& operator<<(std::ostream& out, const Word& word) {
    out << word.term << " <-";
    for (const auto& form : word.heardAs) out << " [" << form << "]";
    return out;
}

std::vector<Word> words(const std::vector<VocabularyEntry>& entries) {
    std::vector<Word> out;
    for (const auto& e : entries) out.push_back({e.term, e.heardAs});
    return out;
}

std::vector<Word> parsed(const std::string& text) { return words(VocabularyCSV::parse(text)); }

TEST(VocabularyCSV, ReadsRowsIntoEntries) {
    struct Row {
        const char* name;
        std::string text;
        std::vector<Word> words;
    };
    // The header is recognised on the first row only, after any byte order mark and in any case. A
    // row with one filled column gives a term without forms, whichever column it is. Terms that
    // differ only in case share an entry under the spelling seen first, and a form repeated in
    // another case is dropped: four rows for "OpenAI" leave two forms.
    const Row rows[] = {
        {"empty", "", {}},
        {"blank lines", "\n\n  \n", {}},
        {"header only", "word,replacement\n", {}},
        {"byte order mark and header in any case",
         "\xEF\xBB\xBFWord,Replacement\nopen ai,OpenAI",
         {{"OpenAI", {"open ai"}}}},
        {"header on the second row is data", "a,b\nword,replacement\n", {{"b", {"a"}}, {"replacement", {"word"}}}},
        {"forms of one term collect",
         "open ai,OpenAI\nopen eye,OpenAI\nOpen AI,OpenAI\nopen ai,openai",
         {{"OpenAI", {"open ai", "open eye"}}}},
        {"term alone",
         "OpenAI\nGitHub,\nKube,,\n,Postgres",
         {{"OpenAI", {}}, {"GitHub", {}}, {"Kube", {}}, {"Postgres", {}}}},
        {"quoted comma", "\"Smith, Jr.\",x", {{"x", {"Smith, Jr."}}}},
        {"doubled quotes", "\"say \"\"hi\"\"\",x", {{"x", {"say \"hi\""}}}},
        {"white space inside quotes is trimmed", "\"  x  \",y", {{"y", {"x"}}}},
        // The doubled quote is text, so the next quote no longer opens a field.
        {"quote after a quoted quote", "\"\"\"\" \"y\",z", {{"z", {"\" \"y\""}}}},
        {"quote after text is kept", "ab\"c,d", {{"d", {"ab\"c"}}}},
        {"text after a closing quote joins the field", "\"ab\"cd,e", {{"e", {"abcd"}}}},
        {"white space before an opening quote is dropped", "  \"a,b\",c", {{"c", {"a,b"}}}},
        {"quote as the last character ends the text", "x,\"y\"", {{"y", {"x"}}}},
        {"multi-line quoted field", "\"two\nlines\",Term\nz,w", {{"Term", {"two\nlines"}}, {"w", {"z"}}}},
        {"CR LF rows", "a,A\r\nb,B\r\n", {{"A", {"a"}}, {"B", {"b"}}}},
        {"other line breaks",
         "a,A\u2028b,B\u0085c,C\x0B"
         "d,D",
         {{"A", {"a"}}, {"B", {"b"}}, {"C", {"c"}}, {"D", {"d"}}}},
        {"accented text",
         "cafe\u0301,Caf\u00e9\nkafe,Caf\u00e9\nCafe\u0301,Caf\u00e9",
         {{"Caf\u00e9", {"cafe\u0301", "kafe"}}}},
    };
    for (const Row& row : rows) EXPECT_EQ(parsed(row.text), row.words) << row.name;
}

TEST(VocabularyCSV, ImportedEntriesAreNewEverywhereWordsWithTheirOwnTime) {
    // A fixed clock makes the creation time of the entries a value the test can compare exactly.
    base::ManualClock clock(base::fromSystemTime(testing::date("2026-03-01T09:30:00Z")));
    const auto entries = VocabularyCSV::parse("a,A\nb,B", clock);
    ASSERT_EQ(entries.size(), 2u);
    for (const auto& e : entries) {
        EXPECT_EQ(e.scope, VocabularyScope::everywhere());
        EXPECT_EQ(e.source, VocabularySource::imported);
        EXPECT_EQ(e.useCount, 0);
        EXPECT_EQ(e.createdAt, testing::date("2026-03-01T09:30:00Z"));
    }
    // Entries made at the same instant must still have different IDs.
    EXPECT_NE(entries[0].id, entries[1].id);
}

TEST(VocabularyCSV, MoreThanTwoColumnsFailsWithTheRowsStartingLine) {
    struct Row {
        const char* name;
        std::string text;
        int line;
    };
    const Row rows[] = {
        {"third line", "x,y\n\na,b,c", 3},
        {"empty middle column", "a,,b", 1},
        {"after a quoted field spanning lines", "\"one\ntwo\",T\nthree\na,b,c\n", 4},
        {"CR LF counts once", "x\r\ny\r\na,b,c", 3},
        {"the header row with a third column", "word,replacement,notes", 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        try {
            VocabularyCSV::parse(row.text);
            ADD_FAILURE() << "parsed";
        } catch (const VocabularyCSVError& error) {
            EXPECT_EQ(error, VocabularyCSVError::tooManyColumns(row.line));
            EXPECT_EQ(std::string(error.what()),
                      "Line " + std::to_string(row.line) + " has more than two columns; expected word,replacement.");
        }
    }
    // Empty columns at the end do not count, so this row still has two; in "a,,b" above, the third
    // column holds text and the row fails.
    EXPECT_EQ(parsed("a,b,,"), (std::vector<Word>{{"b", {"a"}}}));
}

TEST(VocabularyCSV, WritesOneRowPerForm) {
    struct Row {
        const char* name;
        std::vector<VocabularyEntry> entries;
        std::string text;
    };
    // The forms are set on the field directly, so that both blank ones are in the entry when it is
    // written.
    VocabularyEntry blankForms = entry("Term");
    blankForms.heardAs = {" ", ""};
    // A value is quoted when it holds a comma, a quote, a line break or white space at its end,
    // and a quote inside it is doubled. A term whose forms are all blank is written once on its
    // own, as if it had none.
    const Row rows[] = {
        {"none", {}, ""},
        {"quoted term", {entry("Smith, Jr.", {"smith junior"})}, "smith junior,\"Smith, Jr.\"\n"},
        {"term alone", {entry("OpenAI")}, "OpenAI\n"},
        {"empty term writes nothing", {entry("  "), entry("x", {}, 2)}, "x\n"},
        {"forms in order", {entry("OpenAI", {"open ai", "open eye"})}, "open ai,OpenAI\nopen eye,OpenAI\n"},
        {"only blank forms", {blankForms}, "Term\n"},
        // A space carrying a combining mark survives trimming and is white space.
        {"white space character at the end", {entry("a \u0301")}, "\"a \u0301\"\n"},
        {"quotes and line breaks", {entry("say \"hi\"", {"a\u2028b"})}, "\"a\u2028b\",\"say \"\"hi\"\"\"\n"},
    };
    for (const Row& row : rows) EXPECT_EQ(VocabularyCSV::serialize(row.entries), row.text) << row.name;

    VocabularyEntry padded = entry("x");
    padded.term = "\u00a0x ";  // trimmed before writing
    padded.heardAs = {" y"};
    EXPECT_EQ(VocabularyCSV::serialize({padded}), "y,x\n");
}

TEST(VocabularyCSV, RoundTrip) {
    // Validated first, so the round trip starts from entries that the vocabulary rules accept.
    const std::vector<VocabularyEntry> vocabulary = VocabularyRules::validate({
        entry("OpenAI", {"open ai", "open eye"}),
        entry("Smith, Jr.", {"smith junior"}, 2),
        entry("say \"hi\"", {}, 3),
        entry("Caf\u00e9", {"kafe"}, 4),
    });
    EXPECT_EQ(words(VocabularyCSV::parse(VocabularyCSV::serialize(vocabulary))), words(vocabulary));
    // A first row that reads "word,replacement" is taken for the header.
    const auto headerLike = VocabularyCSV::serialize({entry("Replacement", {"word"}), entry("x", {}, 2)});
    // The text written is "word,Replacement" and then "x"; the first row is read as a header,
    // which leaves the second.
    EXPECT_EQ(parsed(headerLike), (std::vector<Word>{{"x", {}}}));
}

TEST(VocabularyCSV, DecodesUtf8OrLatin1) {
    const std::string utf8 = "caf\u00e9,Caf\u00e9";
    // The view points into utf8, which has to stay alive during the call. Valid UTF-8 comes back
    // unchanged.
    EXPECT_EQ(VocabularyCSV::decodeText({reinterpret_cast<const std::uint8_t*>(utf8.data()), utf8.size()}), utf8);
    // 0xE9 followed by a comma is not valid UTF-8, so the whole text is read as Latin-1, where
    // each byte is the code point of the same number. 0xA0 becomes a no-break space, which parsing
    // then trims from "x".
    const std::vector<std::uint8_t> latin1 = {'c', 'a', 'f', 0xE9, ',', 'C', 'a', 'f', 0xE9, '\n', 0xA0, 'x'};
    const std::string text = VocabularyCSV::decodeText(latin1);
    EXPECT_EQ(text, "caf\u00e9,Caf\u00e9\n\u00a0x");
    EXPECT_EQ(parsed(text), (std::vector<Word>{{"Caf\u00e9", {"caf\u00e9"}}, {"x", {}}}));
}

TEST(VocabularyCSV, OversizedInputIsRefusedOrReadWithinItsLimits) {
    // Ten megabytes are refused before anything is read.
    const std::string tenMegabytes(10 * 1024 * 1024, 'a');
    try {
        VocabularyCSV::parse(tenMegabytes);
        ADD_FAILURE() << "parsed";
    } catch (const VocabularyCSVError& error) {
        EXPECT_EQ(error.kind(), VocabularyCSVError::Kind::fileTooLarge);
        EXPECT_STREQ(error.what(), "The file is larger than 2 MB; a vocabulary file must be smaller.");
    }

    // A million blank rows fit in the size limit and read as nothing.
    EXPECT_TRUE(VocabularyCSV::parse(std::string(1'000'000, '\n')).empty());

    // A million one-letter rows fit in the size limit too; the row limit stops them.
    std::string millionRows;
    for (int i = 0; i < 1'000'000; ++i) millionRows += "a\n";
    EXPECT_THROW(VocabularyCSV::parse(millionRows), VocabularyCSVError);

    // Rows past the row limit are refused.
    std::string rows;
    // The bound is inclusive, which makes one row more than allowed. The rows repeat ten forms of
    // a single term, so it is the number of rows that is refused and not the number of terms.
    for (int i = 0; i <= VocabularyCSV::maximumRows; ++i) rows += "f" + std::to_string(i % 10) + ",T\n";
    try {
        VocabularyCSV::parse(rows);
        ADD_FAILURE() << "parsed";
    } catch (const VocabularyCSVError& error) {
        EXPECT_EQ(error.kind(), VocabularyCSVError::Kind::tooManyRows);
        EXPECT_STREQ(error.what(), "The file has more than 50000 rows.");
    }

    // More distinct terms than a vocabulary holds: the merge's own error,
    // unless a later row has too many columns.
    std::string terms;
    // One term over the limit of 500, in far fewer rows than the row limit.
    for (int i = 0; i < 501; ++i) terms += "t" + std::to_string(i) + "\n";
    try {
        VocabularyCSV::parse(terms);
        ADD_FAILURE() << "parsed";
    } catch (const VocabularyError& error) {
        EXPECT_STREQ(error.what(), "Use at most 500 vocabulary words.");
    }
    // The bad row comes after all 501 terms and its error still wins, so the rows are checked for
    // columns before the limit on terms is applied.
    EXPECT_THROW(VocabularyCSV::parse(terms + "a,b,c"), VocabularyCSVError);
}

TEST(VocabularyCSV, AnImportThatBreaksARuleChangesNothing) {
    const std::vector<VocabularyEntry> current = {entry("OpenAI", {"open ai"})};
    std::vector<VocabularyEntry> shown = current;
    try {
        // Parsing accepts the hyphen; the rule on heard forms is applied in the merge. The current
        // word is number 1 and the imported one number 2. As the merge throws, the assignment does
        // not happen and shown keeps its old value.
        shown = VocabularyRules::merging(VocabularyCSV::parse("open-ai,OpenAI 2\n"), current);
        ADD_FAILURE() << "merged";
    } catch (const VocabularyError& error) {
        EXPECT_STREQ(error.what(), "A heard-as form on word 2 may contain only words separated by spaces.");
    }
    EXPECT_EQ(shown, current);
}

}  // namespace
}  // namespace vantoril::core
