/*
 * Checks the cleaning of text that goes along with a transcription request. prompt joins a base
 * text, a selection and earlier transcript into sections with fixed headings, trims them, leaves
 * out blank ones and keeps the whole within 4000 user-visible characters. keywords trims a list
 * and drops entries that are unusable.
 */
#include "cloud/openai/input_sanitizer.h"

#include <gtest/gtest.h>

#include "base/text/graphemes.h"

namespace vantoril::cloud {
namespace {

using input_sanitizer::keywords;
using input_sanitizer::prompt;

const std::string kSelectionHeading = "Relevant selected text:\n";
const std::string kContextHeading = "Previous transcript context; do not repeat it:\n";

std::string repeated(const std::string& unit, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += unit;
    return out;
}

TEST(InputSanitizerTest, AssemblesPromptSections) {
    const struct {
        const char* name;
        std::optional<std::string> base, selection, previous;
        std::optional<std::string> expected;
    } cases[] = {
        {"nothing", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"only blanks", " \t\n", "\r\n ", "\t", std::nullopt},
        {"base trimmed", "  Hello there \n", std::nullopt, std::nullopt, "Hello there"},
        {"selection only", std::nullopt, "  picked ", std::nullopt, kSelectionHeading + "picked"},
        {"base and selection", "Base", "picked", std::nullopt, "Base\n\n" + kSelectionHeading + "picked"},
        {"all three", "Base", "picked", " earlier words ",
         "Base\n\n" + kSelectionHeading + "picked\n\n" + kContextHeading + "earlier words"},
        {"context only has no separator", std::nullopt, "  ", "earlier", kContextHeading + "earlier"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(prompt(c.base, c.selection, c.previous), c.expected);
    }
}

// Lengths are counted in graphemes, not bytes: the accented letter takes three bytes but counts
// once. The earlier transcript keeps its last 1200 characters, so the 300 leading letters vanish.
TEST(InputSanitizerTest, ContextKeepsLastCharactersAndBodyPaysTheLimit) {
    // Each "é" written as e + combining accent is one character of two scalars.
    const std::string accented = "e\xCC\x81";
    const std::string previous = repeated("a", 300) + repeated(accented, 1200);
    EXPECT_EQ(prompt(std::nullopt, std::nullopt, previous), kContextHeading + repeated(accented, 1200));

    const std::string longBase = repeated(accented, 5000);
    const auto alone = prompt(longBase, std::nullopt, std::nullopt);
    ASSERT_TRUE(alone);
    EXPECT_EQ(base::text::graphemeCount(*alone), 4000u);
    EXPECT_EQ(*alone, repeated(accented, 4000));

    const auto withContext = prompt(longBase, std::nullopt, "0123456789");
    ASSERT_TRUE(withContext);
    EXPECT_EQ(base::text::graphemeCount(*withContext), 4000u);
    // The context section is kept whole and the body pays for it: 4000 less 2 line breaks, 47
    // characters of heading and 10 of context leaves 3941 for the base.
    EXPECT_EQ(*withContext, repeated(accented, 4000 - 2 - 47 - 10) + "\n\n" + kContextHeading + "0123456789");

    // The selection is cut before the base.
    const auto selectionCut = prompt("Base", repeated("s", 4500), "ctx");
    ASSERT_TRUE(selectionCut);
    EXPECT_TRUE(selectionCut->starts_with("Base\n\n" + kSelectionHeading + "sss"));
    EXPECT_TRUE(selectionCut->ends_with("s\n\n" + kContextHeading + "ctx"));
    // Base, separators, headings and context take 82 characters here, so 3918 of the 4500 selected
    // ones remain.
    EXPECT_EQ(base::text::graphemeCount(*selectionCut), 4000u);
}

// Trimming comes before the line break check, so "\nLeading" is kept while "two\nlines" is dropped
// whole. Angle brackets also drop an entry; order and duplicates stay.
TEST(InputSanitizerTest, CleansKeywords) {
    const std::vector<std::string> input = {" Vantoril ", "",          " \t", "a<b", "c>",
                                            "two\nlines", "\nLeading", "dup", "dup", "cr\rx"};
    EXPECT_EQ(keywords(input), (std::vector<std::string>{"Vantoril", "Leading", "dup", "dup"}));
}

}  // namespace
}  // namespace vantoril::cloud
