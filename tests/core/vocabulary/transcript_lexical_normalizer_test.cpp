/*
 * Checks how transcript text is cut into words and folded for comparison. Tokens pair a byte range
 * in the original text with a normalized form, which drops case, accents and character width; the
 * two helpers below show these halves side by side. A phrase key joins the normalized words of a
 * phrase, and is absent when the phrase has no words or holds anything besides words and white
 * space. The remaining tests hold the ASCII path to the results of the Unicode one and feed in
 * bytes that are not UTF-8.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/vocabulary/transcript_lexical_normalizer.h"

namespace vantoril::core {
namespace {

using N = TranscriptLexicalNormalizer;

// Cuts each token out of the given text by its byte range, so a wrong range shows up as wrong
// text.
std::vector<std::string> tokenTexts(const std::string& text) {
    std::vector<std::string> out;
    for (const auto& t : N::tokens(text)) out.push_back(text.substr(t.range.begin, t.range.end - t.range.begin));
    return out;
}

// Gives the forms in token order, so entry i belongs to entry i of tokenTexts for the same text.
std::vector<std::string> normalizedForms(const std::string& text) {
    std::vector<std::string> out;
    for (const auto& t : N::tokens(text)) out.push_back(t.normalized);
    return out;
}

TEST(TranscriptLexicalNormalizer, TokensAreMaximalRunsOfWordCharacters) {
    struct Row {
        std::string text;
        std::vector<std::string> tokens;
        std::vector<std::string> normalized;
    };
    // Folding can change the length: "Straße" becomes "strasse", and full-width letters and digits
    // become ASCII. The token text keeps its own spelling, and a combining accent stays inside its
    // word.
    const Row rows[] = {
        {"", {}, {}},
        {"  ,;  ", {}, {}},
        {"I pushed to Git Hub.", {"I", "pushed", "to", "Git", "Hub"}, {"i", "pushed", "to", "git", "hub"}},
        {"state-of-the-art", {"state", "of", "the", "art"}, {"state", "of", "the", "art"}},
        // A lone apostrophe or underscore has no alphanumeric scalar.
        {"don't snake_case", {"don", "t", "snake", "case"}, {"don", "t", "snake", "case"}},
        {"Café ÉCOLE", {"Café", "ÉCOLE"}, {"cafe", "ecole"}},
        {"cafe\u0301", {"cafe\u0301"}, {"cafe"}},
        {"ＡＢＣ１２", {"ＡＢＣ１２"}, {"abc12"}},
        {"Straße", {"Straße"}, {"strasse"}},
        {"naïve\u2014résumé", {"naïve", "résumé"}, {"naive", "resume"}},
        {"x\u2019s", {"x", "s"}, {"x", "s"}},
        {"日本語 テスト", {"日本語", "テスト"}, {"日本語", "テスト"}},
        {"42°C", {"42", "C"}, {"42", "c"}},
        {"emoji 👍 ok", {"emoji", "ok"}, {"emoji", "ok"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(tokenTexts(row.text), row.tokens);
        EXPECT_EQ(normalizedForms(row.text), row.normalized);
    }
}

TEST(TranscriptLexicalNormalizer, TokenRangesAreBytesOfTheGivenText) {
    const std::string text = "\u00e9t\u00e9 ok";
    const auto tokens = N::tokens(text);
    ASSERT_EQ(tokens.size(), 2u);
    // Ranges are half-open. Each é takes two bytes, so the first word is 2 + 1 + 2 = 5 bytes, the
    // space is byte 5 and "ok" covers 6 and 7.
    EXPECT_EQ(tokens[0].range, (base::text::ByteRange{0, 5}));
    EXPECT_EQ(tokens[1].range, (base::text::ByteRange{6, 8}));
}

TEST(TranscriptLexicalNormalizer, PhraseKey) {
    // Joins the words of a key. A phrase that itself contains this character gets no key, so it
    // cannot be mistaken for two words.
    const std::string sep(1, '\x1F');
    struct Row {
        std::string phrase;
        std::optional<std::string> key;
    };
    // Runs of white space of any length or kind count as one gap, and those at the ends vanish.
    // One mark such as a comma, hyphen or underscore is enough to deny the whole phrase a key,
    // where tokens would just skip it.
    const Row rows[] = {
        {"git hub", "git" + sep + "hub"},
        {"  Git \t\n HUB ", "git" + sep + "hub"},
        {"Ｇｉｔ  hüb", "git" + sep + "hub"},
        {"single", "single"},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"e.g.", std::nullopt},
        {"git, hub", std::nullopt},
        {"hello!", std::nullopt},
        {"-dash", std::nullopt},
        {"\tHello\nWorld ", "hello" + sep + "world"},
        {"Hello, World", std::nullopt},
        {"don't", std::nullopt},
        {"snake_case", std::nullopt},
        {"a\x1F"
         "b",
         std::nullopt},
        {"\x0B A \x0C b\r\n", "a" + sep + "b"},
        {"Caf\u00e9 \u2003 AU LAIT", "cafe" + sep + "au" + sep + "lait"},
    };
    for (const Row& row : rows) EXPECT_EQ(N::phraseKey(row.phrase), row.key) << row.phrase;
}

TEST(TranscriptLexicalNormalizer, WordsOfAPhraseWithTheirRanges) {
    const std::string text = "e-mail me, Bob!";
    EXPECT_EQ(normalizedForms(text), (std::vector<std::string>{"e", "mail", "me", "bob"}));
    EXPECT_EQ(tokenTexts(text), (std::vector<std::string>{"e", "mail", "me", "Bob"}));
}

TEST(TranscriptLexicalNormalizer, AsciiAndUnicodeTextsSplitAlike) {
    // An ASCII text takes a path without ICU; the same words inside a text
    // with one non-ASCII character must come out the same.
    const std::string ascii = "Don't  PUSH_to git-hub\r\n42nd, OK? x'y _ '";
    // The added letter is a separate word, so it makes the text non-ASCII without touching the
    // words before it.
    const std::string mixed = ascii + " \u00e9";
    std::vector<std::string> withoutLast = normalizedForms(mixed);
    // Guards back() and pop_back(), which must not be called on an empty vector.
    ASSERT_FALSE(withoutLast.empty());
    EXPECT_EQ(withoutLast.back(), "e");
    // Without the added word, the rest must equal the forms of the ASCII text.
    withoutLast.pop_back();
    EXPECT_EQ(normalizedForms(ascii), withoutLast);
    // Normalizing a whole text folds its letters but leaves the space in place; no words are cut
    // out.
    EXPECT_EQ(N::normalized("MiXeD 12"), "mixed 12");
    EXPECT_EQ(N::normalized("\u00c9COLE Stra\u00dfe"), "ecole strasse");
}

TEST(TranscriptLexicalNormalizer, InvalidBytesNeverFail) {
    const std::string text = "ok\xff\xfe bad";
    // The two bytes cannot occur in UTF-8. They end the word before them and belong to no token,
    // but they do cost the phrase its key.
    EXPECT_EQ(tokenTexts(text), (std::vector<std::string>{"ok", "bad"}));
    EXPECT_EQ(N::phraseKey(text), std::nullopt);
}

}  // namespace
}  // namespace vantoril::core
