/*
 * Covers the vocabulary document as one JSON text: the round trip, defaults for absent keys,
 * refusal of malformed or oversized input, and an import that fails while merging. Several tests
 * start from sample(), write it with jsonText(), and then either read the text back with fromJSON
 * or damage it by text replacement first. The last test carries decoded entries on into
 * VocabularyRules::merging, where the word rules apply.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/vocabulary/vocabulary_document.h"
#include "core/vocabulary/vocabulary_rules.h"
#include "vocabulary_test_support.h"

namespace vantoril::core {
namespace {

using testing::date;
using testing::entry;
using testing::uuid;

// Each call builds a fresh value, so a test can alter its own copy and still compare with an
// unaltered sample().
VocabularyDocument sample() {
    VocabularyDocument document;
    VocabularyEntry mail = entry("Mailbox", {"mail box"}, 2, 4);
    mail.scope = VocabularyScope::bundles({"com.b", "com.a"});
    mail.source = VocabularySource::learned;
    document.entries = {entry("OpenAI", {"open ai"}), mail};
    document.suggestions = {VocabularySuggestion(uuid(3), "post gress", "Postgres", "com.a", "A", 2,
                                                 date("2026-03-01T09:30:00Z"), date("2026-03-02T10:00:00Z"))};
    // The literal is split because a hex escape takes in every hex digit after it, and "b" is one.
    document.dismissedSuggestionKeys = {
        "a\x1E"
        "b"};
    return document;
}

TEST(VocabularyDocument, WritesIndentedSortedIsoTextAndReadsItBack) {
    VocabularyDocument document = sample();
    // Fractions of a second are dropped on writing.
    document.entries[0].createdAt += std::chrono::milliseconds(750);
    // 09:30:00.750 is written as 09:30:00, which is why the text read back equals an untouched
    // sample() below.
    const std::string text = document.jsonText();
    EXPECT_NE(text.find("\"createdAt\" : \"2026-03-01T09:30:00Z\""), std::string::npos) << text;
    // First positions are compared, so the keys must come out in alphabetical order whatever order
    // the fields are written in.
    EXPECT_LT(text.find("\"dismissedSuggestionKeys\""), text.find("\"entries\""));
    EXPECT_LT(text.find("\"entries\""), text.find("\"schemaVersion\" : 1"));
    EXPECT_NE(text.find("\"bundles\" : [\n"), std::string::npos);

    const VocabularyDocument read = VocabularyDocument::fromJSON(text);
    EXPECT_EQ(read, sample());
    // Writing what was read gives the same bytes, so loading and saving alone does not change the
    // text.
    EXPECT_EQ(read.jsonText(), text);
}

TEST(VocabularyDocument, MissingKeysTakeDefaultsAndVersionsAreKept) {
    struct Row {
        const char* json;
        std::int64_t version;
    };
    // A null counts as a missing key, an unknown key is ignored, and a version of 7 is kept
    // instead of being reset to 1.
    for (const Row row : {Row{"{}", 1}, Row{R"({"schemaVersion":null,"entries":null})", 1},
                          Row{R"({"schemaVersion":7,"unknown":[1,2]})", 7}}) {
        const VocabularyDocument read = VocabularyDocument::fromJSON(row.json);
        EXPECT_EQ(read.schemaVersion, row.version) << row.json;
        EXPECT_TRUE(read.entries.empty() && read.suggestions.empty() && read.dismissedSuggestionKeys.empty());
    }
    EXPECT_EQ(VocabularyDocument::empty(), VocabularyDocument::fromJSON("{}"));
}

TEST(VocabularyDocument, OneUnreadableRecordFailsTheWholeDocument) {
    const std::string good = sample().jsonText();
    std::string withoutUseCount = good;
    // The second entry's use count.
    const std::size_t second = withoutUseCount.find("\"useCount\"", withoutUseCount.find("\"useCount\"") + 1);
    withoutUseCount.replace(second, 10, "\"usedCount\"");
    const std::string rows[] = {
        withoutUseCount,
        R"({"entries":{}})",
        R"({"schemaVersion":"1"})",
        R"({"dismissedSuggestionKeys":[1]})",
        // Dates are ISO 8601 text, not numbers, and never with fractions.
        R"({"entries":[{"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","term":"x","heardAs":[],)"
        R"("scope":{"kind":"everywhere"},"source":"manual","createdAt":794050200,"useCount":0}]})",
        R"({"entries":[{"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","term":"x","heardAs":[],)"
        R"("scope":{"kind":"everywhere"},"source":"manual","createdAt":"2026-03-01T09:30:00.5Z","useCount":0}]})",
        "not json",
        std::string(600, '[') + std::string(600, ']'),
    };
    // Only the first 80 characters are shown, as the nested-array row is 1200 long.
    for (const std::string& text : rows)
        EXPECT_THROW(VocabularyDocument::fromJSON(text), base::json::DecodingError) << text.substr(0, 80);
}

TEST(VocabularyDocument, AnOversizedDocumentIsRefusedBeforeParsing) {
    // The string value alone fills the byte limit, so the key and punctuation around it push the
    // text over.
    const std::string huge =
        "{\"dismissedSuggestionKeys\":[\"" + std::string(VocabularyDocument::maximumDocumentBytes, 'k') + "\"]}";
    try {
        VocabularyDocument::fromJSON(huge);
        ADD_FAILURE() << "read";
    } catch (const VocabularyDocumentTooLarge& error) {
        EXPECT_STREQ(error.what(), "The vocabulary file is larger than 8 MB and was not read.");
    }
}

TEST(VocabularyDocument, AnImportThatBreaksARuleChangesNothing) {
    // The vocabulary page merges an imported document into the current words;
    // a rule broken by the import leaves the current list as it was.
    const std::vector<VocabularyEntry> current = {entry("OpenAI", {"open ai"})};
    // Reading accepts the hyphenated form; it is refused only when merging.
    const VocabularyDocument imported = VocabularyDocument::fromJSON(
        R"({"entries":[{"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","term":"Kubernetes","heardAs":["cube-ernetes"],)"
        R"("scope":{"kind":"everywhere"},"source":"imported","createdAt":"2026-03-01T09:30:00Z","useCount":0}]})");
    std::vector<VocabularyEntry> shown = current;
    try {
        // A throw skips the assignment, so shown keeps its copy of current.
        shown = VocabularyRules::merging(imported.entries, current);
        ADD_FAILURE() << "merged";
    } catch (const VocabularyError& error) {
        // The current entry is word 1, so the imported one is reported as word 2.
        EXPECT_STREQ(error.what(), "A heard-as form on word 2 may contain only words separated by spaces.");
    }
    EXPECT_EQ(shown, current);
}

}  // namespace
}  // namespace vantoril::core
