/*
 * Checks the text form of an alias list, one "spoken => written" pair to a line, in both
 * directions. Parsing trims the sides, skips blank lines and throws an error that carries the line
 * number and a message for the user; serializing writes the pairs back so that parsing gives equal
 * aliases. Tables of rows cover the accepted and refused texts, and separate tests take the length
 * and count limits to their edges. The last test covers the alias itself, which trims when
 * constructed but keeps its text as it stands when decoded from JSON.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/vocabulary/transcript_alias_list.h"

namespace vantoril::core {
namespace {

using Kind = TranscriptAliasListError::Kind;

// Sets the fields directly and so goes round the trimming constructor: the expected alias holds
// exactly the text given here.
TranscriptAlias stored(std::string spoken, std::string written) {
    TranscriptAlias alias;
    alias.spoken = std::move(spoken);
    alias.written = std::move(written);
    return alias;
}

// The piece may be several bytes long, so count is the number of copies and not the length of the
// result; a count of 0 gives an empty string.
std::string repeated(const std::string& piece, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += piece;
    return out;
}

TEST(TranscriptAliasList, ParsesLinesIntoTrimmedAliases) {
    struct Row {
        const char* name;
        std::string text;
        std::vector<TranscriptAlias> aliases;
    };
    // Only the ends of a side are trimmed. "  Open   AI=>OpenAI  " keeps its three inner spaces,
    // and a written term may hold a further arrow.
    const Row rows[] = {
        {"empty", "", {}},
        {"blank lines only", "\n   \n\t\n", {}},
        {"one alias", "open ai => OpenAI", {stored("open ai", "OpenAI")}},
        {"inner spacing kept, no spaces round the arrow", "  Open   AI=>OpenAI  ", {stored("Open   AI", "OpenAI")}},
        {"only the first arrow splits", "a => b => c", {stored("a", "b => c")}},
        {"blank lines between aliases",
         "\nopen ai => OpenAI\n\n  \ngit hub => GitHub\n",
         {stored("open ai", "OpenAI"), stored("git hub", "GitHub")}},
    };
    for (const Row& row : rows) EXPECT_EQ(TranscriptAliasList::parse(row.text), row.aliases) << row.name;
}

TEST(TranscriptAliasList, ReportsTheFirstOffendingLine) {
    // One character over the limit of 120 for the spoken side.
    const std::string spoken121 = repeated("a", 121);
    struct Row {
        const char* name;
        std::string text;
        TranscriptAliasListError error;
        std::string message;
    };
    const Row rows[] = {
        {"no arrow after blank lines", "\n\njust text", TranscriptAliasListError::invalidSyntax(3),
         "Line 3 must use spoken phrase => written term."},
        {"empty spoken form", "=> OpenAI", TranscriptAliasListError::emptySpokenForm(1),
         "Line 1 needs a spoken phrase before =>."},
        {"empty written form", "open ai =>", TranscriptAliasListError::emptyWrittenForm(1),
         "Line 1 needs a written term after =>."},
        {"hyphen", "open-ai => OpenAI", TranscriptAliasListError::unsupportedSpokenForm(1),
         "Line 1's spoken phrase may contain only words separated by spaces."},
        {"apostrophe", "don't => do not", TranscriptAliasListError::unsupportedSpokenForm(1),
         "Line 1's spoken phrase may contain only words separated by spaces."},
        {"exclamation mark", "hello! => Hello", TranscriptAliasListError::unsupportedSpokenForm(1),
         "Line 1's spoken phrase may contain only words separated by spaces."},
        {"same phrase key", "Open AI => OpenAI\nopen  ai => Open AI",
         TranscriptAliasListError::duplicateSpokenForm(2, 1), "Line 2 duplicates the spoken phrase on line 1."},
        {"folded duplicate", "caf\u00e9 => x\nCAFE => y", TranscriptAliasListError::duplicateSpokenForm(2, 1),
         "Line 2 duplicates the spoken phrase on line 1."},
        {"spoken too long", spoken121 + " => x", TranscriptAliasListError::valueTooLong(1, "spoken", 120),
         "Line 1's spoken side exceeds 120 characters."},
        {"written too long", "\n\n\nok => " + repeated("b", 201),
         TranscriptAliasListError::valueTooLong(4, "written", 200), "Line 4's written side exceeds 200 characters."},
        // Length is checked before the duplicate.
        {"long and duplicate", spoken121 + " => x\n" + spoken121 + " => y",
         TranscriptAliasListError::valueTooLong(1, "spoken", 120), "Line 1's spoken side exceeds 120 characters."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        try {
            TranscriptAliasList::parse(row.text);
            // Reached only if parse accepts the text; without it a row that throws nothing would
            // pass unnoticed.
            ADD_FAILURE() << "parsed";
        } catch (const TranscriptAliasListError& error) {
            // The error value and its message are checked apart, since the message is built for
            // the user from the line numbers and limits.
            EXPECT_EQ(error, row.error);
            EXPECT_EQ(std::string(error.what()), row.message);
        }
    }
}

TEST(TranscriptAliasList, LengthLimitsCountCharacters) {
    // "e" + U+0301 is one character of three bytes.
    const std::string accented = repeated("e\u0301", 120);
    // 120 characters in 360 bytes: a limit that counted bytes or code points would refuse this.
    EXPECT_EQ(TranscriptAliasList::parse(accented + " => x").size(), 1u);
    // Both sides sit exactly at their limits, 120 and 200, which are still allowed.
    EXPECT_EQ(TranscriptAliasList::parse(repeated("a", 120) + " => " + repeated("\u00e9", 200)).size(), 1u);
    // The extra "e" after the last accent starts character 121.
    EXPECT_THROW(TranscriptAliasList::parse(accented + "e => x"), TranscriptAliasListError);
}

TEST(TranscriptAliasList, AtMostOneHundredAliases) {
    std::string text;
    // Each alias takes three lines, so the text has 300 lines and 100 aliases: blank lines do not
    // count towards the limit. The shared written term is no duplicate, as only spoken phrases
    // must differ.
    for (int i = 0; i < 100; ++i) text += "word" + std::to_string(i) + " => W\n\n\n";
    EXPECT_EQ(TranscriptAliasList::parse(text).size(), 100u);
    try {
        // The text ends in a line break, so this is alias 101 on a line of its own.
        TranscriptAliasList::parse(text + "one more => W");
        ADD_FAILURE() << "parsed";
    } catch (const TranscriptAliasListError& error) {
        EXPECT_EQ(error, TranscriptAliasListError::tooManyAliases(100));
        EXPECT_STREQ(error.what(), "Use at most 100 phrase corrections per app.");
    }
}

TEST(TranscriptAliasList, SerializeDropsEmptySidesAndRoundTrips) {
    // An alias with either side empty is left out, since its line could not be parsed again. Lines
    // are joined by a break, with none after the last.
    EXPECT_EQ(TranscriptAliasList::serialize({stored("a", "b"), stored("", "x"), stored("c", "")}), "a => b");
    EXPECT_EQ(TranscriptAliasList::serialize({}), "");

    // The constructor trims these, which the round trip needs because parse trims too. "b => c"
    // survives since the line is split at its first arrow.
    const std::vector<TranscriptAlias> aliases = {TranscriptAlias("  open ai ", "OpenAI\n"),
                                                  TranscriptAlias("a", "b => c"),
                                                  TranscriptAlias("new   york", "New York")};
    const std::string text = TranscriptAliasList::serialize(aliases);
    EXPECT_EQ(text, "open ai => OpenAI\na => b => c\nnew   york => New York");
    EXPECT_EQ(TranscriptAliasList::parse(text), aliases);
}

TEST(TranscriptAlias, TrimsWhenMadeButNotWhenRead) {
    // Trimming covers Unicode white space such as the line separator and the no-break space, not
    // just ASCII.
    const TranscriptAlias made(" \u2028open ai\t", "\u00a0OpenAI\n");
    EXPECT_EQ(made.spoken, "open ai");
    EXPECT_EQ(made.written, "OpenAI");
    // Decoding keeps the spaces, so encoding what was read gives the same text back.
    const auto read = base::json::decode<TranscriptAlias>(R"({"spoken":" a ","written":"b "})");
    EXPECT_EQ(read.spoken, " a ");
    EXPECT_EQ(read.written, "b ");
    EXPECT_EQ(base::json::encode(read, {.sortedKeys = true}), R"({"spoken":" a ","written":"b "})");
    // Both keys are required; a missing "written" is an error and not an empty term.
    EXPECT_THROW(base::json::decode<TranscriptAlias>(R"({"spoken":"a"})"), base::json::DecodingError);
    // Texts compare by canonical equivalence.
    EXPECT_EQ(TranscriptAlias("caf\u00e9", "x"), TranscriptAlias("cafe\u0301", "x"));
}

}  // namespace
}  // namespace vantoril::core
