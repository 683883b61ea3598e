/*
 * Tests the rules that work on whole lists of entries: validating, choosing aliases and hints for
 * an application, counting use, and merging an import. Inputs come from entry(), which normalises,
 * or from raw(), which does not, so that a rule can be shown text the constructor would have
 * cleaned. Failures go through expectError, which compares both the error value and its message.
 * Merging is held to the same limits as validating, and its error positions count over the
 * combined list.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/vocabulary/vocabulary_rules.h"
#include "vocabulary_test_support.h"

namespace vantoril::core {
namespace {

using testing::date;
using testing::entry;
using testing::uuid;
using Entries = std::vector<VocabularyEntry>;

// An entry as read from a file: no normalisation.
VocabularyEntry raw(std::string term, std::vector<std::string> heardAs, int id = 1) {
    // Assigning the fields one by one bypasses the normalising constructor, so a term such as "
    // \t" reaches the rules unchanged.
    VocabularyEntry e;
    e.id = uuid(id);
    e.term = std::move(term);
    e.heardAs = std::move(heardAs);
    e.createdAt = date("2026-03-01T09:30:00Z");
    return e;
}

// Terms and identifiers are all distinct, so only the number of entries can break a rule.
Entries numbered(int count) {
    Entries out;
    for (int i = 0; i < count; ++i) out.push_back(entry("term" + std::to_string(i), {}, i + 1));
    return out;
}

// The count is of repeated pieces, not bytes; a piece may hold several code points.
std::string chars(int count, const std::string& piece = "a") {
    std::string out;
    for (int i = 0; i < count; ++i) out += piece;
    return out;
}

// A missing error is recorded without ending the test, so the remaining rows of a table still run.
void expectError(const std::function<void()>& run, const VocabularyError& expected, const char* message) {
    try {
        run();
        ADD_FAILURE() << "no error, expected: " << message;
    } catch (const VocabularyError& error) {
        EXPECT_EQ(error, expected) << error.what();
        EXPECT_STREQ(error.what(), message);
    }
}

TEST(VocabularyRules, ValidateRejectsTheFirstBrokenLimit) {
    struct Row {
        const char* name;
        Entries entries;
        VocabularyError error;
        const char* message;
    };
    // The first term is blank as well, so this row passes only if the number of entries is checked
    // before the entries themselves.
    Entries tooMany = numbered(501);
    tooMany[0] = raw("", {});
    Entries duplicateTerms = {entry("OpenAI"), entry("a", {}, 2), entry("b", {}, 3), entry("openai", {}, 4)};
    Entries nineForms = {entry("x", {"a", "b", "c", "d", "e", "f", "g", "h", "i"})};
    // "G P T" has three words and so a different key from "gpt"; the clash comes from the third
    // entry's second form.
    Entries sharedForm = {entry("x"), entry("y", {"gpt"}, 2), entry("z", {"G P T", "gpt"}, 3)};
    // Where an entry breaks two rules, the row fixes which one is reported: 121 dashes are both
    // too long and not words, and the length wins. "Wi-Fi" and "wi-fi" clash although a hyphenated
    // text is not accepted as a heard-as form.
    const Row rows[] = {
        {"501 entries, counted first", tooMany, VocabularyError::tooManyEntries(500),
         "Use at most 500 vocabulary words."},
        {"blank term", {entry("x"), raw(" \t", {}, 2)}, VocabularyError::emptyTerm(1), "Word 2 needs a written form."},
        {"201 characters",
         {entry("x"), entry("y", {}, 2), entry(chars(201), {}, 3)},
         VocabularyError::termTooLong(2, 200),
         "Word 3 exceeds 200 characters."},
        {"duplicate term key", duplicateTerms, VocabularyError::duplicateTerm(3, 0), "Word 4 duplicates word 1."},
        {"duplicate term without phrase key",
         {entry("Wi-Fi"), entry("wi-fi", {}, 2)},
         VocabularyError::duplicateTerm(1, 0),
         "Word 2 duplicates word 1."},
        {"nine forms", nineForms, VocabularyError::tooManyHeardAs(0, 8), "Word 1 may have at most 8 heard-as forms."},
        {"form without phrase key",
         {raw("OpenAI", {"open-ai"})},
         VocabularyError::unsupportedHeardAs(0),
         "A heard-as form on word 1 may contain only words separated by spaces."},
        {"121-character form before its key",
         {raw("x", {chars(121, "-")})},
         VocabularyError::heardAsTooLong(0, 120),
         "A heard-as form on word 1 exceeds 120 characters."},
        {"form reused", sharedForm, VocabularyError::duplicateHeardAs(2, 1),
         "Word 3 reuses a heard-as form already on word 2."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        expectError([&] { VocabularyRules::validate(row.entries); }, row.error, row.message);
    }
}

TEST(VocabularyRules, ValidateAcceptsAtTheLimitsAndNormalises) {
    EXPECT_EQ(VocabularyRules::validate(numbered(500)).size(), 500u);
    // Each "e" with its combining accent counts as one character: the term holds 400 code points
    // yet meets the limit of 200.
    EXPECT_EQ(VocabularyRules::validate({entry(chars(200, "e\u0301"), {chars(120, "\u00e9")})}).size(), 1u);
    // Two of nine forms share a phrase key: eight remain.
    const Entries nine = {raw("x", {"a", "b", "c", "d", "e", "f", "g", "h", "A"})};
    // Repeats are removed before the limit of 8 is applied; counted first, the nine forms would be
    // refused.
    EXPECT_EQ(VocabularyRules::validate(nine)[0].heardAs.size(), 8u);
    // A form equal to another entry's term is fine.
    EXPECT_NO_THROW(VocabularyRules::validate({entry("gpt"), entry("GPT-4", {"gpt"}, 2)}));

    // "Open  AI" repeats the first form, and "OpenAI" matches the term once its outer white space
    // is trimmed, so one form is left.
    VocabularyEntry messy = raw("  OpenAI\n", {" open ai", "Open  AI", "OpenAI"});
    messy.useCount = -2;
    const Entries out = VocabularyRules::validate({messy, entry("b", {}, 2)});
    // This check ends the test on failure, because the lines below index into the list.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].term, "OpenAI");
    EXPECT_EQ(out[0].heardAs, (std::vector<std::string>{"open ai"}));
    EXPECT_EQ(out[0].useCount, 0);
    EXPECT_EQ(out[1].term, "b");
}

TEST(VocabularyRules, AliasesForAnApplication) {
    VocabularyEntry mail = entry("Mailbox", {"mail box"}, 2);
    mail.scope = VocabularyScope::bundles({"com.apple.mail"});
    const Entries entries = {entry("OpenAI", {"open ai", "open eye"}), mail, entry("NoForms", {}, 3)};
    // Without an application, the entry limited to a bundle gives nothing. Aliases follow entry
    // order, then form order, and an entry with no forms adds none.
    EXPECT_EQ(VocabularyRules::aliases(entries, std::nullopt),
              (std::vector<TranscriptAlias>{{"open ai", "OpenAI"}, {"open eye", "OpenAI"}}));
    EXPECT_EQ(VocabularyRules::aliases(entries, "com.apple.mail"),
              (std::vector<TranscriptAlias>{{"open ai", "OpenAI"}, {"open eye", "OpenAI"}, {"mail box", "Mailbox"}}));
}

TEST(VocabularyRules, HintsRankByUseThenAgeThenPosition) {
    // B leads with 5 uses. The other three tie at 2, so the older creation date decides: C and D,
    // from 3 March, go before A, from 9 March. C precedes D by its place in the list.
    VocabularyEntry a = entry("A", {}, 1, 2);
    a.createdAt = date("2026-03-09T00:00:00Z");
    VocabularyEntry b = entry("B", {}, 2, 5);
    VocabularyEntry c = entry("C", {}, 3, 2);
    c.createdAt = date("2026-03-03T00:00:00Z");
    VocabularyEntry d = entry("D", {"dee"}, 4, 2);
    d.createdAt = c.createdAt;
    const Entries entries = {a, b, c, d};
    EXPECT_EQ(VocabularyRules::hints(entries, std::nullopt, 10), (std::vector<std::string>{"B", "C", "D", "A"}));
    // The limit cuts the list after ranking, and a limit of zero or less gives an empty list.
    EXPECT_EQ(VocabularyRules::hints(entries, std::nullopt, 2), (std::vector<std::string>{"B", "C"}));
    EXPECT_TRUE(VocabularyRules::hints(entries, std::nullopt, 0).empty());
    EXPECT_TRUE(VocabularyRules::hints(entries, std::nullopt, -1).empty());
    // Bias terms follow the same ranking and limit, and carry the entry's forms as aliases.
    EXPECT_EQ(VocabularyRules::biasTerms(entries, std::nullopt, 3),
              (std::vector<VocabularyBiasTerm>{VocabularyBiasTerm("B"), VocabularyBiasTerm("C"),
                                               VocabularyBiasTerm("D", {"dee"})}));

    // An empty term is skipped; of two with one term key the higher ranked stays.
    const Entries same = {raw("", {}, 1), entry("openai", {}, 2, 1), entry("OpenAI", {}, 3, 9)};
    EXPECT_EQ(VocabularyRules::hints(same, std::nullopt, 10), (std::vector<std::string>{"OpenAI"}));
}

TEST(VocabularyRules, RecordingUseCountsMatchingAliases) {
    // The first entry starts at 3 uses; the second is never matched and must stay at 0.
    const Entries entries = {entry("OpenAI", {"Open AI"}, 1, 3), entry("GitHub", {"git hub"}, 2)};
    struct Row {
        const char* name;
        std::vector<TranscriptAlias> applied;
        std::int64_t openAI;
    };
    // Every applied alias adds one use, so the same one twice gives 3 + 2 = 5. Both sides must
    // match: the spoken form one of the entry's forms, and the written form the term by its key.
    // "openai" shares the key of "OpenAI", while "Open AI" is two words and does not.
    const Row rows[] = {
        {"twice", {{"open ai", "OpenAI"}, {"open ai", "OpenAI"}}, 5},
        {"written form by term key", {{"open ai", "openai"}}, 4},
        {"written form of two words", {{"open ai", "Open AI"}}, 3},
        {"no matching form", {{"open eye", "OpenAI"}}, 3},
        {"spoken form without phrase key", {{"open-ai", "OpenAI"}}, 3},
    };
    // The counts come back in a new list, so each row starts again from 3.
    for (const Row& row : rows) {
        const Entries out = VocabularyRules::recordingUse(row.applied, entries);
        EXPECT_EQ(out[0].useCount, row.openAI) << row.name;
        EXPECT_EQ(out[1].useCount, 0) << row.name;
    }
    // With nothing applied, the entries come back as they were, without trimming.
    const Entries unnormalised = {raw(" x ", {" a "})};
    EXPECT_EQ(VocabularyRules::recordingUse({}, unnormalised), unnormalised);
}

TEST(VocabularyRules, MergingUnitesFormsWithoutMovingThem) {
    // The term matches the current one by key, so only the new form is taken over; the current
    // spelling, scope, source and identifier win.
    VocabularyEntry incoming = entry("openai", {"open eye"}, 9);
    incoming.scope = VocabularyScope::bundles({"com.x"});
    incoming.source = VocabularySource::imported;
    // The incoming entries are the first argument and the current list the second.
    const Entries merged = VocabularyRules::merging({incoming}, {entry("OpenAI", {"open ai"})});
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(merged[0].term, "OpenAI");
    EXPECT_EQ(merged[0].heardAs, (std::vector<std::string>{"open ai", "open eye"}));
    EXPECT_EQ(merged[0].scope, VocabularyScope::everywhere());
    EXPECT_EQ(merged[0].source, VocabularySource::manual);
    EXPECT_EQ(merged[0].id, uuid(1));

    // A form owned by another entry is dropped from the new entry.
    const Entries owned =
        VocabularyRules::merging({entry("GitHub", {"git hub", "get hub"}, 5)}, {entry("Git", {"git hub"}, 1)});
    ASSERT_EQ(owned.size(), 2u);
    EXPECT_EQ(owned[0].heardAs, (std::vector<std::string>{"git hub"}));
    EXPECT_EQ(owned[1].heardAs, (std::vector<std::string>{"get hub"}));

    // An entry with eight forms takes no more.
    const Entries full = {entry("x", {"a", "b", "c", "d", "e", "f", "g", "h"})};
    // The ninth form is left out quietly; no error about too many forms is raised.
    EXPECT_EQ(VocabularyRules::merging({entry("X", {"i"}, 2)}, full)[0].heardAs.size(), 8u);

    // A reused identifier with a new term gets a new one.
    const Entries reused = VocabularyRules::merging({entry("New", {}, 1)}, {entry("Old", {}, 1)});
    ASSERT_EQ(reused.size(), 2u);
    // Only the difference is checked, as the new identifier has no fixed value. The new entry
    // follows the current ones.
    EXPECT_NE(reused[1].id, uuid(1));
    EXPECT_EQ(reused[1].term, "New");

    // Two incoming entries with one new term become one, forms in order, at most 8.
    const Entries twice = VocabularyRules::merging({entry("Kube", {"cube", "coob", "kub", "queue b", "cue b"}, 5),
                                                    entry("kube", {"q b", "k b", "c b", "kay b"}, 6)},
                                                   {});
    ASSERT_EQ(twice.size(), 1u);
    EXPECT_EQ(twice[0].heardAs,
              (std::vector<std::string>{"cube", "coob", "kub", "queue b", "cue b", "q b", "k b", "c b"}));
}

TEST(VocabularyRules, MergingFailsAsAWhole) {
    // Two current entries come first, so the incoming one has position 2 and is reported as word
    // 3.
    expectError(
        [] {
            VocabularyRules::merging({raw("OpenAI", {"open-ai"}, 3)}, {entry("x"), entry("y", {}, 2)});
        },
        VocabularyError::unsupportedHeardAs(2),
        "A heard-as form on word 3 may contain only words separated by spaces.");
    Entries five;
    // Identifiers from 600 stay clear of 1 to 498. The merged list would hold 498 + 5 = 503
    // entries, over the limit of 500.
    for (int i = 0; i < 5; ++i) five.push_back(entry("new" + std::to_string(i), {}, 600 + i));
    const Entries current = numbered(498);
    expectError([&] { VocabularyRules::merging(five, current); }, VocabularyError::tooManyEntries(500),
                "Use at most 500 vocabulary words.");
    // The current list breaking a rule fails the merge too.
    expectError(
        [] {
            // Nothing is imported here, yet the current list is still validated.
            VocabularyRules::merging({}, {entry("a"), entry("A", {}, 2)});
        },
        VocabularyError::duplicateTerm(1, 0), "Word 2 duplicates word 1.");
}

}  // namespace
}  // namespace vantoril::core
