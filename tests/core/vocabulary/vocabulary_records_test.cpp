/*
 * Pins down the small vocabulary value types: what their constructors clean up, how they look as
 * JSON, how keys are built from text, and how errors read. A contrast runs through the tests:
 * constructing an entry, suggestion or bias term normalises its text, while decoding one keeps the
 * stored values as they are. Each test stands alone, sharing only the ISO date options below and
 * the builders from the support header.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/vocabulary/vocabulary_bias_term.h"
#include "core/vocabulary/vocabulary_entry.h"
#include "core/vocabulary/vocabulary_error.h"
#include "core/vocabulary/vocabulary_key.h"
#include "core/vocabulary/vocabulary_suggestion.h"
#include "vocabulary_test_support.h"

namespace vantoril::core {
namespace {

using testing::date;
using testing::uuid;

// Reading and writing must use the same date form for the round trips below to hold. Sorted keys
// make the output predictable enough to compare with literal text.
const base::json::DecodeOptions isoDecode{.dateDecoding = base::json::DateDecodingStrategy::iso8601};
const base::json::EncodeOptions isoSorted{.sortedKeys = true,
                                          .dateEncoding = base::json::DateEncodingStrategy::iso8601};

TEST(VocabularyScope, Includes) {
    const auto everywhere = VocabularyScope::everywhere();
    const auto mail = VocabularyScope::bundles({"com.apple.mail"});
    const auto none = VocabularyScope::bundles({});
    struct Row {
        VocabularyScope scope;
        std::optional<std::string_view> bundle;
        bool included;
    };
    // Without a bundle, only the everywhere scope matches. Otherwise the identifier must be equal
    // in full and in case, so "com.apple.Mail" and "com.apple.mail.x" both miss, and an empty
    // bundle list matches nothing.
    const Row rows[] = {
        {everywhere, std::nullopt, true}, {everywhere, "com.x", true},       {mail, std::nullopt, false},
        {mail, "com.apple.mail", true},   {mail, "com.apple.Mail", false},   {none, "com.apple.mail", false},
        {none, std::nullopt, false},      {mail, "com.apple.mail.x", false},
    };
    for (const Row& row : rows)
        EXPECT_EQ(row.scope.includes(row.bundle), row.included) << (row.bundle ? *row.bundle : "none");
}

TEST(VocabularyScope, JsonForm) {
    // Bundles are written in sorted order whatever order they were given in, so equal scopes give
    // equal text.
    EXPECT_EQ(base::json::encode(VocabularyScope::bundles({"com.b", "com.a"})),
              R"({"kind":"bundles","bundles":["com.a","com.b"]})");
    EXPECT_EQ(base::json::encode(VocabularyScope::everywhere()), R"({"kind":"everywhere"})");
    // A repeated bundle collapses into one on reading.
    EXPECT_EQ(base::json::decode<VocabularyScope>(R"({"kind":"bundles","bundles":["com.a","com.a"]})"),
              VocabularyScope::bundles({"com.a"}));
    // A bundle list beside the everywhere kind is ignored, not refused.
    EXPECT_EQ(base::json::decode<VocabularyScope>(R"({"kind":"everywhere","bundles":["com.a"]})"),
              VocabularyScope::everywhere());
    // The kind is required and must be known, and the bundles kind also needs its list as an
    // array.
    for (const char* bad : {R"({"kind":"bundles"})", R"({"kind":"somewhere"})", R"({"bundles":[]})",
                            R"({"kind":"bundles","bundles":"com.a"})"})
        EXPECT_THROW(base::json::decode<VocabularyScope>(bad), base::json::DecodingError) << bad;
}

TEST(VocabularyEntry, ConstructionNormalises) {
    const VocabularyEntry trimmed = testing::entry("  OpenAI\n");
    EXPECT_EQ(trimmed.term, "OpenAI");

    // "Open AI" and the double-spaced "open  ai" repeat the first form, the empty one goes, and
    // "OpenAI" is the term itself. The hyphenated forms are compared more strictly: " open-ai " is
    // trimmed and kept, and "Open-AI" stays beside it although only case differs.
    const VocabularyEntry forms =
        testing::entry("OpenAI", {"open ai", "Open AI", "", "OpenAI", " open-ai ", "open  ai", "Open-AI"});
    EXPECT_EQ(forms.heardAs, (std::vector<std::string>{"open ai", "open-ai", "Open-AI"}));

    // A form that differs from the term only in case is kept; the exact spelling is dropped.
    EXPECT_EQ(testing::entry("OpenAI", {"openai", "OpenAI"}).heardAs, (std::vector<std::string>{"openai"}));
    // The term itself is dropped by canonical equality.
    EXPECT_TRUE(testing::entry("Caf\u00e9", {"Cafe\u0301"}).heardAs.empty());
    // A negative use count is raised to 0.
    EXPECT_EQ(testing::entry("x", {}, 1, -3).useCount, 0);
    EXPECT_EQ(testing::entry("x", {}, 1, 7).useCount, 7);
}

TEST(VocabularyEntry, JsonKeepsStoredValues) {
    // The keys stand in sorted order without spaces, so that encoding with isoSorted must give
    // back this exact text, outer spaces and the negative count included.
    const std::string json =
        R"({"createdAt":"2026-03-01T09:30:00Z","heardAs":[" open ai ","open ai"],)"
        R"("id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","scope":{"bundles":["com.a"],"kind":"bundles"},)"
        R"("source":"imported","term":" OpenAI ","useCount":-4})";
    const auto entry = base::json::decode<VocabularyEntry>(json, isoDecode);
    EXPECT_EQ(entry.term, " OpenAI ");
    EXPECT_EQ(entry.heardAs, (std::vector<std::string>{" open ai ", "open ai"}));
    EXPECT_EQ(entry.useCount, -4);
    EXPECT_EQ(entry.source, VocabularySource::imported);
    EXPECT_EQ(entry.createdAt, date("2026-03-01T09:30:00Z"));
    EXPECT_EQ(base::json::encode(entry, isoSorted), json);

    for (const char* key : {"\"id\"", "\"useCount\"", "\"scope\"", "\"createdAt\""}) {
        std::string missing = json;
        const std::size_t at = missing.find(key);
        // Only the opening quote is replaced, turning "id" into "xid", so the JSON stays valid and
        // the required key is missing.
        missing.replace(at, 1, "\"x");  // renames the key
        EXPECT_THROW(base::json::decode<VocabularyEntry>(missing, isoDecode), base::json::DecodingError) << key;
    }
    std::string badSource = json;
    badSource.replace(badSource.find("imported"), 8, "typed");
    EXPECT_THROW(base::json::decode<VocabularyEntry>(badSource, isoDecode), base::json::DecodingError);
}

TEST(VocabularySuggestion, ConstructionKeyAndJson) {
    const base::Date first = date("2026-03-01T09:30:00Z");
    struct Row {
        std::int64_t given;
        std::int64_t stored;
    };
    // A count below 1 is stored as 1.
    for (const Row row : {Row{0, 1}, Row{-5, 1}, Row{7, 7}})
        EXPECT_EQ(VocabularySuggestion(uuid(1), "a", "b", {}, {}, row.given, first).count, row.stored);

    const VocabularySuggestion s(uuid(2), " open ai ", "OpenAI\n", std::nullopt, std::nullopt, 1, first);
    EXPECT_EQ(s.heardAs, "open ai");
    EXPECT_EQ(s.term, "OpenAI");
    // With no last date given, the first one serves for both.
    EXPECT_EQ(s.lastSeen, first);
    EXPECT_EQ(s.key, VocabularySuggestion::keyFor("Open AI", "openai"));
    // Words are joined by \x1F, and \x1E divides the heard form from the term. The literal is
    // split so that the "a" of "ai" is not read as part of the hex escape.
    EXPECT_EQ(s.key,
              "open\x1F"
              "ai\x1E"
              "openai");

    const std::string json = base::json::encode(s, isoSorted);
    // Absent optionals are left out instead of being written as null, and reading takes the gap as
    // no value.
    EXPECT_EQ(json.find("bundleIdentifier"), std::string::npos);
    EXPECT_EQ(json.find("applicationName"), std::string::npos);
    EXPECT_EQ(base::json::decode<VocabularySuggestion>(json, isoDecode), s);

    // The stored key is kept, not computed again.
    std::string edited = json;
    // The searched text is 7 characters long, so the replacement starts at the key's value and
    // overwrites its "open".
    edited.replace(edited.find("\"key\":\"") + 7, 4, "zzzz");
    EXPECT_NE(base::json::decode<VocabularySuggestion>(edited, isoDecode).key, s.key);

    const VocabularySuggestion withApp(uuid(3), "a", "b", "com.x", "X", 2, first, date("2026-03-02T00:00:00Z"));
    EXPECT_EQ(base::json::decode<VocabularySuggestion>(base::json::encode(withApp, isoSorted), isoDecode), withApp);
}

TEST(VocabularyKey, TermKeys) {
    const std::string us(1, '\x1F');
    struct Row {
        std::string text;
        std::string key;
    };
    // Text made only of words joins them with \x1F. Once other characters such as "-" or "!"
    // occur, a run of white space becomes one space instead. Case and accents are dropped in both,
    // but hyphens stay, so "Wi-Fi" and "WiFi" have different keys.
    const Row rows[] = {
        {"Open  AI", "open" + us + "ai"},
        {"Wi-Fi", "wi-fi"},
        {"WI-FI", "wi-fi"},
        {"  wi-fi ", "wi-fi"},
        {"WiFi", "wifi"},
        {"AT&T", "at&t"},
        {"Caf\u00e9 Cr\u00e8me!", "cafe creme!"},
        {"a \t\n-  b", "a - b"},
        {"", ""},
    };
    for (const Row& row : rows) EXPECT_EQ(VocabularyKey::term(row.text), row.key) << row.text;
}

TEST(VocabularyBiasTerm, KeepsOrderAndRepeatsAndReadsUnchanged) {
    // Blank aliases are dropped but repeats stay, unlike an entry's heard-as forms.
    const VocabularyBiasTerm term(" OpenAI ", {"a", "  ", "a", "b"});
    EXPECT_EQ(term.aliases, (std::vector<std::string>{"a", "a", "b"}));
    // Decoding keeps even the blank alias that the constructor would drop.
    const auto read = base::json::decode<VocabularyBiasTerm>(R"({"text":" x ","aliases":[" "]})");
    EXPECT_EQ(read.text, " x ");
    EXPECT_EQ(read.aliases, (std::vector<std::string>{" "}));
    EXPECT_EQ(base::json::encode(term), R"({"text":"OpenAI","aliases":["a","a","b"]})");
    EXPECT_THROW(base::json::decode<VocabularyBiasTerm>(R"({"text":"x"})"), base::json::DecodingError);
}

TEST(VocabularyError, Messages) {
    struct Row {
        VocabularyError error;
        const char* message;
    };
    // Positions are passed counting from 0 and shown counting from 1: duplicateTerm(3, 0) reads
    // "Word 4 duplicates word 1". Limits are shown as given.
    const Row rows[] = {
        {VocabularyError::emptyTerm(0), "Word 1 needs a written form."},
        {VocabularyError::termTooLong(2, 200), "Word 3 exceeds 200 characters."},
        {VocabularyError::heardAsTooLong(1, 120), "A heard-as form on word 2 exceeds 120 characters."},
        {VocabularyError::unsupportedHeardAs(0),
         "A heard-as form on word 1 may contain only words separated by spaces."},
        {VocabularyError::duplicateTerm(3, 0), "Word 4 duplicates word 1."},
        {VocabularyError::duplicateHeardAs(4, 1), "Word 5 reuses a heard-as form already on word 2."},
        {VocabularyError::tooManyHeardAs(0, 8), "Word 1 may have at most 8 heard-as forms."},
        {VocabularyError::tooManyEntries(500), "Use at most 500 vocabulary words."},
    };
    for (const Row& row : rows) EXPECT_STREQ(row.error.what(), row.message);
}

}  // namespace
}  // namespace vantoril::core
