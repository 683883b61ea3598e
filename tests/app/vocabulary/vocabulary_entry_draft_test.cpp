/*
 * Checks how a vocabulary draft is built, judged and turned back into an entry. The first tests
 * call fixing, which looks for the typed word among the stored entries and returns either an
 * extension of that entry or a new word. The next group feeds drafts and lists to
 * validationMessage and compares the text the user would read. The last test turns drafts into
 * entries and candidate lists, where the draft's id decides between replacing and appending. No
 * state is shared: each test builds its own entries with the support helpers.
 */
#include "app/vocabulary/vocabulary_entry_draft.h"

#include <gtest/gtest.h>

#include "core/vocabulary/vocabulary_rules.h"
#include "core/vocabulary/vocabulary_test_support.h"

namespace {

using namespace vantoril::app;
using namespace vantoril::core;
using vantoril::core::testing::date;
using vantoril::core::testing::entry;
using vantoril::core::testing::uuid;

// Sets the fields a fix has to carry over. The defaults, learned and 7 uses, differ from the
// manual and 0 of a new word, so an extension that lost them would show.
VocabularyEntry scoped(const std::string& term, std::vector<std::string> forms, int id, VocabularyScope scope,
                       VocabularySource source = VocabularySource::learned, std::int64_t uses = 7) {
    return VocabularyEntry(uuid(id), term, forms, std::move(scope), source, date("2026-02-01T10:00:00Z"), uses);
}

// Ids 2 and 3 both match the typed word when case is ignored. The first in list order wins, so the
// order of the entries below is part of the test.
TEST(VocabularyEntryDraftFixing, AnExistingWordIsExtendedKeepingItsIdentity) {
    const std::vector<VocabularyEntry> entries = {
        entry("Other", {"oth er"}, 1), scoped("Hello", {"hallo"}, 2, VocabularyScope::bundles({"org.a"})),
        scoped("HELLO", {"hullo"}, 3, VocabularyScope::everywhere()),  // a later match is ignored
    };
    // " hello " matches "Hello" once outer spaces and case are ignored. The new form goes after
    // the stored one, and the two app sets are joined: org.a plus org.b.
    auto draft = VocabularyEntryDraft::fixing(" hello ", "hell oh", VocabularyScope::bundles({"org.b"}), entries);
    EXPECT_EQ(draft.id, uuid(2));
    EXPECT_EQ(draft.term, "Hello");  // the stored form wins over the typed one
    EXPECT_EQ(draft.heardAs, (std::vector<std::string>{"hallo", "hell oh"}));
    EXPECT_EQ(draft.source, VocabularySource::learned);
    EXPECT_EQ(draft.createdAt, date("2026-02-01T10:00:00Z"));
    EXPECT_EQ(draft.useCount, 7);
    EXPECT_EQ(draft.scope, VocabularyScope::bundles({"org.a", "org.b"}));
}

// One stored word, "OpenAI" with the form "open ai", meets a different heard-as text and scope in
// each row. The last two columns hold the merged result.
TEST(VocabularyEntryDraftFixing, HeardAsFormsAndScopesMerge) {
    struct Row {
        const char* name;
        VocabularyScope stored;
        std::string heardAs;
        VocabularyScope given;
        std::vector<std::string> forms;
        VocabularyScope scope;
    };
    const auto A = VocabularyScope::bundles({"org.a"});
    const auto B = VocabularyScope::bundles({"org.b"});
    const auto AB = VocabularyScope::bundles({"org.a", "org.b"});
    const auto all = VocabularyScope::everywhere();
    // A form that differs from "open ai" in case, accents or character width counts as the same
    // form, and the stored spelling stays. "oh pen ai" has different letters and spacing, so it is
    // added. A blank form adds nothing. For scopes, everywhere on either side wins; otherwise the
    // app sets are joined.
    const Row rows[] = {
        {"case only", A, "OPEN AI", A, {"open ai"}, A},
        {"accents only", A, "\u00F3pen a\u00ED", A, {"open ai"}, A},
        {"width only", A, "\uFF4Fpen ai", A, {"open ai"}, A},
        {"another form", A, "oh pen ai", A, {"open ai", "oh pen ai"}, A},
        {"blank form", A, "   ", A, {"open ai"}, A},
        {"stored everywhere", all, "x", A, {"open ai", "x"}, all},
        {"given everywhere", A, "x", all, {"open ai", "x"}, all},
        {"two app sets", A, "x", B, {"open ai", "x"}, AB},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<VocabularyEntry> entries = {scoped("OpenAI", {"open ai"}, 4, row.stored)};
        // The typed "openai" differs from the stored term in case, so each row takes the path that
        // extends an existing word.
        auto draft = VocabularyEntryDraft::fixing("openai", row.heardAs, row.given, entries);
        EXPECT_EQ(draft.heardAs, row.forms);
        EXPECT_EQ(draft.scope, row.scope);
    }
}

// No stored term matches, so the draft has neither id nor date; entry() supplies both later. The
// spaces around the term go, the blank form is dropped and the given scope is taken as it is.
TEST(VocabularyEntryDraftFixing, ANewWordIsManualWithoutIdOrDate) {
    const std::vector<VocabularyEntry> entries = {entry("Other", {}, 1)};
    auto draft = VocabularyEntryDraft::fixing("  Vantoril ", "  ", VocabularyScope::bundles({"org.a"}), entries);
    EXPECT_FALSE(draft.id);
    EXPECT_FALSE(draft.createdAt);
    EXPECT_EQ(draft.term, "Vantoril");
    EXPECT_TRUE(draft.heardAs.empty());
    EXPECT_EQ(draft.source, VocabularySource::manual);
    EXPECT_EQ(draft.useCount, 0);
    EXPECT_EQ(draft.scope, VocabularyScope::bundles({"org.a"}));
}

// The fix and validation agree on "the same word": whatever the fix treats
// as new must not be refused by validation as a duplicate term.
TEST(VocabularyEntryDraftFixing, AgreesWithValidationOnWhatTheSameWordIs) {
    const char* terms[] = {"Wi-Fi", "Caf\u00E9", "Open AI"};
    const char* typed[] = {"WI-FI", "CAF\u00C9", "open  ai", "Cafe", "wifi"};
    for (const char* term : terms) {
        for (const char* text : typed) {
            SCOPED_TRACE(std::string(term) + " / " + text);
            // The word gets no forms, so the typed text can collide with its term alone.
            const std::vector<VocabularyEntry> entries = {entry(term, {}, 1)};
            auto draft = VocabularyEntryDraft::fixing(text, "some form", VocabularyScope::everywhere(), entries);
            auto message = draft.validationMessage(entries);
            // Both outcomes of fixing are accepted. "WI-FI" may extend "Wi-Fi" and "wifi" may
            // become a new word, as long as a draft taken as new does not then get the duplicate
            // message. Other messages would not fail here.
            EXPECT_NE(message, std::optional<std::string>("That word is already in Vocabulary."));
        }
    }
}

// n may be at most ten, the length of the word table; a larger n would read past its end.
std::vector<std::string> forms(int n, const std::string& stem = "form") {
    std::vector<std::string> result;
    const char* words[] = {"one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten"};
    for (int i = 0; i < n; ++i) result.push_back(stem + " " + words[i]);
    return result;
}

TEST(VocabularyEntryDraftValidation, MessagesSpeakOfThisWord) {
    // WordN has the form "heard N" and the id N + 1, so Word0 is uuid 1 and Word4 is uuid 5.
    std::vector<VocabularyEntry> five;
    for (int i = 0; i < 5; ++i)
        five.push_back(entry("Word" + std::to_string(i), {"heard " + std::to_string(i)}, i + 1));

    struct Row {
        const char* name;
        VocabularyEntryDraft draft;
        std::vector<VocabularyEntry> entries;
        std::optional<std::string> message;
    };
    // Leaves the id unset, so validation treats the draft as one more word in the list.
    auto fresh = [](std::string term, std::vector<std::string> heard = {}) {
        VocabularyEntryDraft d;
        d.term = std::move(term);
        d.heardAs = std::move(heard);
        return d;
    };
    // Starts from a stored entry and so keeps its id, which lets validation compare the draft with
    // the other words and not with itself. An empty heard list means "keep the stored forms"; a
    // row cannot use it to clear them.
    auto editing = [&](int index, std::string term, std::vector<std::string> heard = {}) {
        VocabularyEntryDraft d(five[static_cast<std::size_t>(index)]);
        d.term = std::move(term);
        if (!heard.empty()) d.heardAs = std::move(heard);
        return d;
    };
    // Exactly at the limit: 500 words are allowed, and the fresh draft would be the 501st.
    std::vector<VocabularyEntry> full;
    for (int i = 0; i < 500; ++i) full.push_back(entry("w" + std::to_string(i), {}, i + 1));
    // Nine forms as typed, but " Alpha " is the term itself once trimmed. It is not counted, which
    // leaves eight, the most allowed.
    std::vector<std::string> nineWithTerm = forms(8);
    nineWithTerm.push_back(" Alpha ");

    // Lengths are tested on both sides of the limit where it matters: a term of 200 characters
    // passes and one of 201 does not.
    const Row rows[] = {
        {"valid", fresh("New"), five, std::nullopt},
        {"blank term", fresh("   "), five, "Write the word first."},
        {"term in another case", fresh("WORD1"), five, "That word is already in Vocabulary."},
        {"edit duplicates a later word", editing(1, "Word4"), five, "That word is already in Vocabulary."},
        {"edit duplicates an earlier word", editing(1, "Word0"), five, "That word is already in Vocabulary."},
        {"heard-as of another word", fresh("New", {"heard 3"}), five, "Another word already uses that heard-as form."},
        {"edit takes a later word's form", editing(0, "Word0", {"heard 4"}), five,
         "Another word already uses that heard-as form."},
        {"entry limit", fresh("One more"), full, "Use at most 500 vocabulary words."},
        {"nine forms, one is the term", fresh("Alpha", nineWithTerm), five, std::nullopt},
        {"nine distinct forms", fresh("Alpha", forms(9)), five, "A word may have at most 8 heard-as forms."},
        {"term of 201 characters", fresh(std::string(201, 'a')), five, "The word may have at most 200 characters."},
        {"term of 200 characters", fresh(std::string(200, 'a')), five, std::nullopt},
        {"form of 121 characters", fresh("Alpha", {std::string(121, 'b')}), five,
         "A heard-as form may have at most 120 characters."},
        {"punctuation between words", fresh("Alpha", {"open, ai"}), five,
         "Heard-as forms may contain only words separated by spaces."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.draft.validationMessage(row.entries), row.message);
    }
}

TEST(VocabularyEntryDraftValidation, AnotherWordsFaultFallsThroughToItsDescription) {
    // A stored list that is already broken (loaded lists are not validated):
    // the fault is not this draft's, so the error's own text is shown.
    std::vector<VocabularyEntry> broken = {entry("Same", {}, 1), entry("same", {}, 2)};
    VocabularyEntryDraft draft;
    draft.term = "New";
    auto message = draft.validationMessage(broken);
    // Must stop the test on failure, because the message is dereferenced below.
    ASSERT_TRUE(message);
    EXPECT_NE(*message, "That word is already in Vocabulary.");
    try {
        // Validates the stored list without the draft. Its error text has to equal the draft's
        // message, which shows that the text was passed on unchanged.
        VocabularyRules::validate(broken);
        FAIL() << "the list should not validate";
    } catch (const VocabularyError& error) {
        EXPECT_EQ(*message, error.what());
    }
}

TEST(VocabularyEntryDraft, EntryAndCandidates) {
    const std::vector<VocabularyEntry> entries = {entry("A", {}, 1), entry("B", {}, 2)};
    VocabularyEntryDraft fresh;
    fresh.term = "  C ";
    // One form is left of three: " see " is trimmed, "C" equals the trimmed term, and "SEE"
    // repeats "see" in another case.
    fresh.heardAs = {" see ", "C", "SEE"};
    const auto now = date("2026-05-01T00:00:00Z");
    // The draft has no id, so each call makes a new one. Calling entry() twice therefore gives two
    // different words, not two copies of one.
    auto first = fresh.entry(now), second = fresh.entry(now);
    EXPECT_NE(first.id, second.id);
    EXPECT_EQ(first.term, "C");
    EXPECT_EQ(first.heardAs, (std::vector<std::string>{"see"}));
    EXPECT_EQ(first.createdAt, now);
    auto appended = fresh.candidates(entries, now);
    ASSERT_EQ(appended.size(), 3u);
    EXPECT_EQ(appended.back().term, "C");

    // Built from a stored entry, the draft carries its id, so candidates() replaces that word in
    // place and the list stays at two.
    VocabularyEntryDraft edited(entries[0]);
    edited.term = "A2";
    // A negative count is raised to 0 when the entry is made.
    edited.useCount = -3;
    auto replaced = edited.candidates(entries, now);
    ASSERT_EQ(replaced.size(), 2u);
    EXPECT_EQ(replaced[0].term, "A2");
    EXPECT_EQ(replaced[0].id, uuid(1));
    EXPECT_EQ(replaced[0].useCount, 0);

    // A draft whose word was deleted meanwhile validates as a new word at
    // the end: it may not take the name of a word that is there.
    VocabularyEntryDraft orphan(entry("B", {}, 9));
    EXPECT_EQ(orphan.validationMessage(entries), "That word is already in Vocabulary.");
}

}  // namespace
