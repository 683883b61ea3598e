/*
 * Checks the presenters behind the vocabulary screens: application names and scopes, the word
 * editor, the sheet that fixes a word from a transcript, learned suggestions, and the page that
 * ties them to the model. The early tests call stateless helpers or an editor with plain values.
 * The later ones use a real VocabularyModel whose store lies in a temporary directory, and read
 * results back from its entries, from the failure line and from the collected notices. Saving goes
 * through a manually driven executor, so tests that change the model usually end by calling
 * settle.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "app/presenters/desktop_application_names.h"
#include "app/presenters/fix_word.h"
#include "app/presenters/vocabulary_entry_editor.h"
#include "app/presenters/vocabulary_page_presenter.h"
#include "app/presenters/vocabulary_scope_presentation.h"
#include "app/presenters/vocabulary_suggestions.h"
#include "app/vocabulary/vocabulary_model.h"
#include "base/concurrency/manual_executor.h"
#include "core/vocabulary/vocabulary_error.h"
#include "core/vocabulary/vocabulary_test_support.h"
#include "support/common/temp_dir.h"
#include "support/vocabulary/recording_vocabulary_actions.h"

namespace {

using namespace vantoril::app;
using namespace vantoril::core;
using vantoril::core::testing::date;
using vantoril::core::testing::entry;
using vantoril::core::testing::uuid;
namespace fs = std::filesystem;

// A random id keeps two rules for the same bundle distinct, which the lookup tests need when they
// list org.x.Mail twice.
AppRule vocabularyRule(const std::string& bundle, const std::string& name, std::vector<TranscriptAlias> aliases = {}) {
    AppRule rule;
    rule.id = base::UUID::random();
    rule.bundleIdentifier = bundle;
    rule.applicationName = name;
    rule.aliases = std::move(aliases);
    return rule;
}

// The same text goes into rawText and text, so a test does not depend on which of the two a
// presenter reads.
HistoryEntry vocabularyHistoryEntry(std::optional<std::string> bundle, std::optional<std::string> name,
                                    std::string raw = "") {
    HistoryEntry e;
    e.id = base::UUID::random();
    e.bundleIdentifier = std::move(bundle);
    e.applicationName = std::move(name);
    e.rawText = raw;
    e.text = raw;
    return e;
}

// Installed applications as a fixed table.
InstalledApplicationNames installedNames(std::map<std::string, std::string> table) {
    return [table = std::move(table)](const std::string& id) -> std::optional<std::string> {
        auto found = table.find(id);
        if (found == table.end()) return std::nullopt;
        return found->second;
    };
}

// Joins name and identifier into one string, so a single vector comparison checks both of them and
// the order of the list.
std::vector<std::string> appNames(const std::vector<VocabularyScopeApp>& apps) {
    std::vector<std::string> names;
    for (const auto& app : apps) names.push_back(app.name + "=" + app.bundleIdentifier);
    return names;
}

// MARK: - Scope presentation

TEST(VocabularyScopePresentation, NamesAndLabels) {
    const auto installed = installedNames({{"org.x.Term", "Terminal.app"}, {"org.x.Upper", "Tool.APP"}});
    const std::vector<AppRule> rules = {vocabularyRule("org.x.Empty", ""), vocabularyRule("org.x.Mail", "Post"),
                                        vocabularyRule("org.x.Mail", "Second")};
    struct Row {
        const char* id;
        const char* name;
    };
    const Row rows[] = {
        {"org.x.Mail", "Post"},      // only the first rule counts
        {"org.x.Empty", "Empty"},    // an empty rule name does not stop the lookup
        {"org.x.Term", "Terminal"},  // ".app" dropped
        {"org.x.Upper", "Tool.APP"}, {"a.b.Notes", "Notes"}, {"...", "..."}, {"", ""}, {"trailing.", "trailing"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(VocabularyScopePresentation::name(row.id, rules, installed), row.name) << row.id;

    const std::map<std::string, std::string> names = {{"a.zed", "Zed"}, {"a.alpha", "alpha"}};
    EXPECT_EQ(VocabularyScopePresentation::label(VocabularyScope::everywhere(), names), "All apps");
    // An empty set of bundles is a scope of its own and must not be read as everywhere.
    EXPECT_EQ(VocabularyScopePresentation::label(VocabularyScope::bundles({}), names), "No apps");
    // Labels are sorted by name with capitals before small letters, so "Zed" precedes "alpha"
    // although their identifiers sort the other way round.
    EXPECT_EQ(VocabularyScopePresentation::label(VocabularyScope::bundles({"a.alpha", "a.zed"}), names), "Zed, alpha");
    EXPECT_EQ(VocabularyScopePresentation::label(VocabularyScope::bundles({"org.q.Unknown", "a.zed"}), names),
              "Unknown, Zed");
}

TEST(VocabularyScopePresentation, RecentApplicationsAreListedOnceNewestFirst) {
    std::vector<HistoryEntry> history = {vocabularyHistoryEntry("org.a", "A newest"),
                                         vocabularyHistoryEntry(std::nullopt, "none"),
                                         vocabularyHistoryEntry("org.vantoril.Vantoril", "Self"),
                                         vocabularyHistoryEntry("org.b", ""),
                                         vocabularyHistoryEntry("org.a", "A older"),
                                         vocabularyHistoryEntry("org.a", "A oldest"),
                                         vocabularyHistoryEntry("org.c", std::nullopt)};
    EXPECT_EQ(appNames(VocabularyScopePresentation::recentApps(history, "org.vantoril.Vantoril", 20)),
              (std::vector<std::string>{"A newest=org.a", "b=org.b", "c=org.c"}));
    EXPECT_TRUE(VocabularyScopePresentation::recentApps(history, std::nullopt, 0).empty());

    std::vector<HistoryEntry> many;
    for (int i = 0; i < 30; ++i) many.push_back(vocabularyHistoryEntry("org.app" + std::to_string(i), "App"));
    auto limited = VocabularyScopePresentation::recentApps(many, std::nullopt, 20);
    ASSERT_EQ(limited.size(), 20u);
    // The limit keeps the front of the list: of org.app0 to org.app29 the first 20 stay, so the
    // last one kept is number 19.
    EXPECT_EQ(limited.back().bundleIdentifier, "org.app19");
}

// The list joins applications from the rules, the recent ones and the word's own scope, one line
// per identifier. A rule's name beats the recent one, so org.mail reads "mail" and not "Mail
// recent". Unlike the scope label, the sorting ignores case, which puts "mail" between "Editor"
// and "Same"; equal names are ordered by identifier.
TEST(VocabularyScopePresentation, EditorChoicesCombineRulesRecentAndTheWordsOwn) {
    const std::vector<AppRule> rules = {vocabularyRule("org.mail", "mail"), vocabularyRule("org.same1", "Same")};
    const std::vector<VocabularyScopeApp> recent = {
        {"org.mail", "Mail recent"}, {"org.same2", "Same"}, {"org.editor", "Editor"}};
    auto word = entry("W", {}, 1);
    // Neither identifier occurs in the rules or the recent list, so both can reach the choices
    // only through the word. Without them the editor could not show a selected application as
    // selected.
    word.scope = VocabularyScope::bundles({"org.x.Beta", "org.same3"});
    const auto installed = installedNames({{"org.same3", "Same"}});

    EXPECT_EQ(appNames(VocabularyScopePresentation::apps(&word, rules, recent, installed, "en_US")),
              (std::vector<std::string>{"Beta=org.x.Beta", "Editor=org.editor", "mail=org.mail", "Same=org.same1",
                                        "Same=org.same2", "Same=org.same3"}));
    EXPECT_EQ(appNames(VocabularyScopePresentation::apps(nullptr, rules, recent, installed, "en_US")),
              (std::vector<std::string>{"Editor=org.editor", "mail=org.mail", "Same=org.same1", "Same=org.same2"}));
}

// Folders are searched in the order given and the first match wins, so the second Editor file
// stays hidden. The name is taken from the [Desktop Entry] group alone, which is why a Name in an
// earlier action group is passed over. A translated key such as Name[de] does not count as Name,
// and spaces around the equals sign and the value are dropped.
TEST(DesktopApplicationNames, ReadsNamesOfPlainDesktopIdsOnly) {
    test_support::TempDir dir;
    const fs::path first = dir.path() / "first", second = dir.path() / "second";
    fs::create_directories(first);
    fs::create_directories(second);
    std::ofstream(first / "org.example.Editor.desktop")
        << "# comment\n[Desktop Entry]\nName[de]=Bearbeiter\nName = Text Editor \nExec=x\n";
    std::ofstream(second / "org.example.Editor.desktop") << "[Desktop Entry]\nName=Shadowed\n";
    std::ofstream(second / "org.example.Actions.desktop")
        << "[Desktop Action new]\nName=Wrong group\n[Desktop Entry]\nName=Right\n";
    // A file outside the folders that an id with a path in it would reach.
    std::ofstream(dir.path() / "secret.desktop") << "[Desktop Entry]\nName=Outside\n";

    DesktopApplicationNames names({first, second});
    EXPECT_EQ(names("org.example.Editor"), "Text Editor");
    EXPECT_EQ(names("org.example.Actions"), "Right");
    EXPECT_EQ(names("org.example.Missing"), std::nullopt);
    // The refusal has to come from the id and not from a failed search: joined to the first
    // folder, "../secret" plus the file ending would reach the file written above, whose name is
    // "Outside".
    for (const char* id : {"../secret", "..", "a/../../secret", "/tmp/secret", "", "a b", "x\ny"})
        EXPECT_EQ(names(id), std::nullopt) << id;
    EXPECT_TRUE(DesktopApplicationNames::isPlainDesktopID("org.gnome.Nautilus"));
    EXPECT_TRUE(DesktopApplicationNames::isPlainDesktopID("firefox-esr"));
    // The letters are all allowed, so this id fails on its length alone.
    EXPECT_FALSE(DesktopApplicationNames::isPlainDesktopID(std::string(256, 'a')));
}

// MARK: - Entry editor

TEST(VocabularyEntryEditorPresenter, OpeningStates) {
    VocabularyEntryEditorPresenter fresh(std::nullopt, {}, {}, {});
    EXPECT_EQ(fresh.title(), "Add a word");
    EXPECT_EQ(fresh.scopeChoice(), VocabularyEntryEditorPresenter::ScopeChoice::everywhere);
    EXPECT_FALSE(fresh.canSave());
    EXPECT_EQ(fresh.message(), std::nullopt);

    auto word = entry("Acme", {"akme"}, 1);
    word.scope = VocabularyScope::bundles({"org.a", "org.b"});
    // The edited word is also in the list of existing words. It must not count as its own
    // duplicate, or canSave would be false for a word opened without a change.
    VocabularyEntryEditorPresenter editing(word, {word}, {{"org.a", "A"}, {"org.b", "B"}}, {});
    EXPECT_EQ(editing.title(), "Edit word");
    EXPECT_EQ(editing.scopeChoice(), VocabularyEntryEditorPresenter::ScopeChoice::apps);
    EXPECT_TRUE(editing.isSelected("org.a"));
    EXPECT_TRUE(editing.isSelected("org.b"));
    EXPECT_TRUE(editing.canSave());
}

// The message is worked out anew from the current input, with one problem shown at a time. A blank
// word hides the others, though canSave stays false, so an absent message does not mean that the
// word can be saved.
TEST(VocabularyEntryEditorPresenter, MessagesFollowTheInput) {
    const std::vector<VocabularyEntry> existing = {entry("Acme", {"akme"}, 1)};
    VocabularyEntryEditorPresenter editor(std::nullopt, existing, {{"org.a", "A"}}, {});
    editor.setTerm("   ");
    editor.setScopeChoice(VocabularyEntryEditorPresenter::ScopeChoice::apps);
    EXPECT_EQ(editor.message(), std::nullopt);  // a blank word shows nothing, whatever else is wrong
    EXPECT_FALSE(editor.canSave());

    editor.setTerm("Widget");
    EXPECT_EQ(editor.message(), "Choose at least one app, or apply the word everywhere.");
    editor.setSelected("org.a", true);
    EXPECT_EQ(editor.message(), std::nullopt);
    EXPECT_EQ(editor.draft().scope, VocabularyScope::bundles({"org.a"}));
    // The scope choice and the selected applications are kept apart. With everywhere chosen the
    // draft ignores the selection but does not erase it, so org.a is still there after switching
    // back.
    editor.setScopeChoice(VocabularyEntryEditorPresenter::ScopeChoice::everywhere);
    EXPECT_EQ(editor.draft().scope, VocabularyScope::everywhere());
    editor.setScopeChoice(VocabularyEntryEditorPresenter::ScopeChoice::apps);
    EXPECT_TRUE(editor.isSelected("org.a"));  // switching back restores the choice

    // Words are compared without regard to case, so "ACME" collides with the stored "Acme".
    editor.setTerm("ACME");
    EXPECT_EQ(editor.message(), "That word is already in Vocabulary.");
    editor.setTerm("Widget");
    // Eight forms are exactly the limit, so the word can still be saved after this loop. One more,
    // even if merely typed, makes 8 + 1 = 9 and blocks it.
    for (const char* form : {"w one", "w two", "w three", "w four", "w five", "w six", "w seven", "w eight"}) {
        editor.setNewForm(form);
        EXPECT_TRUE(editor.addForm());
    }
    EXPECT_TRUE(editor.canSave());
    editor.setNewForm("  w nine ");  // typed, not yet added: counts already
    EXPECT_EQ(editor.message(), "A word may have at most 8 heard-as forms.");
    EXPECT_FALSE(editor.canSave());
    editor.setNewForm("");
    // Removing one of the eight leaves seven, so the typed "akme" is the eighth and within the
    // limit. The message that follows can then only be about the form's owner.
    editor.removeForm(0);
    editor.setNewForm("akme");
    EXPECT_EQ(editor.message(), "Another word already uses that heard-as form.");
}

// Blank input adds nothing, and an added form is trimmed and leaves the field empty. The same form
// can be added twice: the chips become "wid get", "wid get", "other", and removing position 1
// takes the second of the equal ones. Removal therefore has to go by position, since removal by
// text could not tell them apart. A position past the end is ignored.
TEST(VocabularyEntryEditorPresenter, FormsAndChips) {
    VocabularyEntryEditorPresenter editor(std::nullopt, {}, {}, {});
    editor.setNewForm("   ");
    EXPECT_FALSE(editor.addForm());
    editor.setNewForm("  wid get ");
    EXPECT_TRUE(editor.addForm());
    EXPECT_EQ(editor.newForm(), "");
    editor.setNewForm("wid get");
    editor.addForm();
    editor.setNewForm("other");
    editor.addForm();
    editor.removeForm(1);  // only the chip at that position
    EXPECT_EQ(editor.draft().heardAs, (std::vector<std::string>{"wid get", "other"}));
    editor.removeForm(9);
    EXPECT_EQ(editor.draft().heardAs.size(), 2u);
}

// save passes the finished entry to the callback. When that throws a VocabularyError, save returns
// false and keeps the error's text as the message, so the sheet can stay open with its input. A
// validation message comes before the kept failure: the missing application shows while apps is
// chosen, and a blank word, which has no message, lets the failure show through.
TEST(VocabularyEntryEditorPresenter, SaveHandsOverTheEntryOrKeepsTheFailure) {
    std::vector<VocabularyEntry> saved;
    bool refuse = true;
    VocabularyEntryEditorPresenter editor(std::nullopt, {}, {}, [&](const VocabularyEntry& e) {
        if (refuse) throw VocabularyError::tooManyEntries(500);
        saved.push_back(e);
    });
    editor.setTerm(" Widget ");
    editor.setNewForm(" wid get ");  // left in the field: saved as the last form
    EXPECT_FALSE(editor.save());
    EXPECT_EQ(editor.message(), "Use at most 500 vocabulary words.");
    editor.setTerm("");
    EXPECT_EQ(editor.message(), "Use at most 500 vocabulary words.");  // kept while no validation message stands
    editor.setTerm("Widget");
    editor.setScopeChoice(VocabularyEntryEditorPresenter::ScopeChoice::apps);
    EXPECT_EQ(editor.message(), "Choose at least one app, or apply the word everywhere.");
    editor.setScopeChoice(VocabularyEntryEditorPresenter::ScopeChoice::everywhere);
    refuse = false;
    EXPECT_TRUE(editor.save());
    // The refused attempt must leave nothing behind: after two calls to save there is one entry,
    // and the trimmed form appears in it once, not twice.
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].term, "Widget");
    EXPECT_EQ(saved[0].heardAs, (std::vector<std::string>{"wid get"}));
    EXPECT_EQ(saved[0].source, VocabularySource::manual);
}

// MARK: - Fix a word

TEST(FixWordSelection, Tokens) {
    struct Row {
        const char* raw;
        std::vector<std::pair<std::string, std::string>> tokens;
    };
    const Row rows[] = {
        {"Hello, world!", {{"Hello,", "Hello"}, {"world!", "world"}}},
        {"one - two", {{"one", "one"}, {"two", "two"}}},
        {"  \u2026  -- !? \n", {}},
        {"don't e-mail \u201Cquoted\u201D $5",
         {{"don't", "don't"}, {"e-mail", "e-mail"}, {"\u201Cquoted\u201D", "quoted"}, {"$5", "$5"}}},
        {"line\u00A0one\u2003two\tthree\nfour",
         {{"line", "line"}, {"one", "one"}, {"two", "two"}, {"three", "three"}, {"four", "four"}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.raw);
        FixWordSelection selection(row.raw);
        std::vector<std::pair<std::string, std::string>> got;
        for (std::size_t i = 0; i < selection.tokens().size(); ++i) {
            // Ids are handed out after the empty pieces are dropped, so they match the positions
            // in the list: in "one - two" the word "two" has id 1, not 2. toggle relies on these
            // ids.
            EXPECT_EQ(selection.tokens()[i].id, static_cast<int>(i));
            got.emplace_back(selection.tokens()[i].raw, selection.tokens()[i].display);
        }
        EXPECT_EQ(got, row.tokens);
    }
}

// The selection is one unbroken range of at most three words, given by its first and last id. A
// tap next to it widens it while there is room; a tap at either end of it drops that word. A tap
// on the middle of three keeps just that word, since dropping it would leave a gap. Any other
// valid tap starts again there, so 2, 3, 4 followed by 5 gives 5 to 5.
TEST(FixWordSelection, TogglingKeepsAtMostThreeNeighbours) {
    using Range = std::optional<std::pair<int, int>>;
    struct Row {
        const char* name;
        std::vector<int> taps;
        Range range;
    };
    const Row rows[] = {
        {"three in a row", {2, 3, 4}, std::pair(2, 4)},
        {"a fourth restarts", {2, 3, 4, 5}, std::pair(5, 5)},
        {"middle of three", {2, 3, 4, 3}, std::pair(3, 3)},
        {"first of three", {2, 3, 4, 2}, std::pair(3, 4)},
        {"last of three", {2, 3, 4, 4}, std::pair(2, 3)},
        {"grow to the left", {4, 3}, std::pair(3, 4)},
        {"not adjacent", {4, 2}, std::pair(2, 2)},
        {"only one tapped again", {4, 4}, std::nullopt},
        {"out of range", {-1, 9}, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Seven words have the ids 0 to 6, so the taps on -1 and 9 fall outside and must leave the
        // selection empty.
        FixWordSelection selection("a b c d e f g");
        for (int tap : row.taps) selection.toggle(tap);
        EXPECT_EQ(selection.range(), row.range);
    }
}

// Gives the tests a model with a store in a temporary directory and collects the notices a sheet
// sends. The order of the members matters: model_ is built from store_ and executor_, so it comes
// after them and is destroyed before them.
class FixWordPresenterTest : public ::testing::Test {
protected:
    // The sheet works on the fixture's model by reference and its notice callback keeps this, so
    // it must not outlive the test. org.x.ed is the one installed application, which gives a name
    // to entries that have none.
    FixWordPresenter sheet(HistoryEntry entry, std::vector<AppRule> rules = {}) {
        return FixWordPresenter(std::move(entry), *model_, std::move(rules), installedNames({{"org.x.ed", "Ed"}}),
                                [this](const std::string& text) { notices_.push_back(text); });
    }
    // Drives the executor until the save returned by persist is done, so no queued writing is left
    // when the temporary directory goes away. A failed ASSERT_TRUE in here leaves this helper and
    // not the test that called it.
    void settle() {
        auto last = model_->persist();
        ASSERT_TRUE(executor_.runUntil([&] { return last->isDone(); }));
    }

    test_support::TempDir dir_;
    base::ManualExecutor executor_;
    std::shared_ptr<VocabularyStore> store_ = std::make_shared<VocabularyStore>(dir_.path());
    std::unique_ptr<VocabularyModel> model_ = std::make_unique<VocabularyModel>(store_, executor_);
    std::vector<std::string> notices_;
};

// A history entry with a bundle starts the sheet with the scope set to that application. Its own
// name, "Editor", is shown rather than the installed name "Ed". Selected tokens are joined by
// their display text, so "Hello," and "world!" fill the field with "Hello world".
TEST_F(FixWordPresenterTest, SelectionFillsHeardAsAndAddingMakesAWord) {
    auto fix = sheet(vocabularyHistoryEntry("org.x.ed", "Editor", "I use Hello, world! daily"));
    EXPECT_EQ(fix.scope(), FixWordPresenter::Scope::thisApp);
    EXPECT_EQ(fix.applicationLabel(), "Editor");
    fix.toggle(2);
    fix.toggle(3);
    EXPECT_EQ(fix.heardAs(), "Hello world");
    // Both words are ends of the range when they are tapped: the first tap leaves 2 to 2, the
    // second leaves nothing.
    fix.toggle(3);
    fix.toggle(2);
    EXPECT_EQ(fix.heardAs(), "");  // clearing the selection empties the field
    fix.toggle(2);
    fix.toggle(3);
    EXPECT_FALSE(fix.canAdd());
    EXPECT_EQ(fix.message(), std::nullopt);  // nothing while "Write it as" is blank
    fix.setTerm("Hello World");
    ASSERT_TRUE(fix.canAdd());
    EXPECT_TRUE(fix.add());
    EXPECT_EQ(notices_, (std::vector<std::string>{"Added to Vocabulary"}));
    ASSERT_EQ(model_->entries().size(), 1u);
    EXPECT_EQ(model_->entries()[0].heardAs, (std::vector<std::string>{"Hello world"}));
    EXPECT_EQ(model_->entries()[0].scope, VocabularyScope::bundles({"org.x.ed"}));
    settle();
}

TEST_F(FixWordPresenterTest, ATermInAnotherCaseExtendsTheExistingWord) {
    auto stored = entry("OpenAI", {"open eye"}, 1, 12);
    stored.scope = VocabularyScope::bundles({"org.other"});
    model_->setEntries({stored});
    auto fix = sheet(vocabularyHistoryEntry("org.x.ed", "", "open a i"));
    EXPECT_EQ(fix.applicationLabel(), "Ed");
    fix.setHeardAs("open a i");
    fix.setTerm("openai");
    EXPECT_TRUE(fix.add());
    ASSERT_EQ(model_->entries().size(), 1u);
    EXPECT_EQ(model_->entries()[0].id, uuid(1));
    EXPECT_EQ(model_->entries()[0].useCount, 12);
    EXPECT_EQ(model_->entries()[0].heardAs, (std::vector<std::string>{"open eye", "open a i"}));
    EXPECT_EQ(model_->entries()[0].scope, VocabularyScope::bundles({"org.other", "org.x.ed"}));
    EXPECT_EQ(notices_, (std::vector<std::string>{"Added to Vocabulary"}));
    settle();
}

// Without a bundle the sheet starts with everywhere. Choosing this application anyway leaves no
// scope to save, so draft gives nullopt and canAdd has to stay false instead of storing a word for
// no application.
TEST_F(FixWordPresenterTest, WithoutAnApplicationTheWordAppliesEverywhere) {
    auto fix = sheet(vocabularyHistoryEntry(std::nullopt, std::nullopt, "  ... !! "));
    EXPECT_EQ(fix.scope(), FixWordPresenter::Scope::everywhere);
    EXPECT_FALSE(fix.hasApplication());
    EXPECT_EQ(fix.applicationLabel(), "This app");
    EXPECT_TRUE(fix.selection().tokens().empty());
    fix.setScope(FixWordPresenter::Scope::thisApp);
    EXPECT_EQ(fix.draft(), std::nullopt);
    EXPECT_FALSE(fix.canAdd());
}

TEST_F(FixWordPresenterTest, ValidationAndSaveFailuresShareTheLine) {
    model_->setEntries({entry("Taken", {"tay ken"}, 1)});
    auto fix = sheet(vocabularyHistoryEntry(std::nullopt, std::nullopt, "x"));
    fix.setTerm("Other");
    fix.setHeardAs("tay ken");
    EXPECT_EQ(fix.message(), "Another word already uses that heard-as form.");
    EXPECT_FALSE(fix.add());
    EXPECT_TRUE(notices_.empty());

    // A save the model refuses: the word limit, reached behind the sheet.
    std::vector<VocabularyEntry> full;
    // The ids run from 1 to 500 and the words differ, so the limit is the one rule this list
    // brings into play. "Other" is not among them, which keeps the duplicate message out of the
    // way.
    for (int i = 0; i < 500; ++i) full.push_back(entry("w" + std::to_string(i), {}, i + 1));
    // A word without any heard-as form is valid, so emptying the field lifts the conflict and the
    // sheet can add again.
    fix.setHeardAs("");
    ASSERT_TRUE(fix.canAdd());
    // Nothing on the sheet is touched between the two canAdd checks. The second one is false
    // because the sheet looks at the model's current words when asked and not at a copy taken when
    // it opened.
    model_->setEntries(full);
    EXPECT_EQ(fix.message(), "Use at most 500 vocabulary words.");
    EXPECT_FALSE(fix.canAdd());
}

// The cap applies to the chips drawn and not to the tokens behind them. With 301 words the ids run
// from 0 to 300, so id 300 can be toggled and fills in "w300" although it has no chip. With 300
// words the last id is 299 and the same call does nothing. The caption changes as soon as a word
// is left out.
TEST(FixWordPresenterChips, AtMostThreeHundredChips) {
    test_support::TempDir dir;
    base::ManualExecutor executor;
    VocabularyModel model(std::make_shared<VocabularyStore>(dir.path()), executor);
    for (int words : {300, 301}) {
        std::string raw;
        for (int i = 0; i < words; ++i) raw += "w" + std::to_string(i) + " ";
        FixWordPresenter fix(vocabularyHistoryEntry(std::nullopt, std::nullopt, raw), model, {}, {}, {});
        EXPECT_EQ(fix.chipCount(), 300u);
        EXPECT_EQ(fix.transcriptCaption(), words == 300 ? "Select up to three words next to each other."
                                                        : "Showing the first 300 words. Type the heard-as form for "
                                                          "words further in the transcript.");
        fix.toggle(300);  // beyond the chips, still valid
        EXPECT_EQ(fix.heardAs(), words == 301 ? "w300" : "");
    }
}

// MARK: - Suggestions

VocabularySuggestion learned(const std::string& heard, const std::string& term, std::int64_t count,
                             std::optional<std::string> bundle, std::optional<std::string> name, int id = 1) {
    return VocabularySuggestion(uuid(id), heard, term, std::move(bundle), std::move(name), count,
                                date("2026-04-01T10:00:00Z"));
}

// The multiplication sign appears from the second sighting on, and a single one reads "Seen once".
// The application is named only when a non-empty name is passed: the third row has the bundle
// org.ed but an empty name, and its headline leaves out the "in" part. prompt likewise treats an
// empty name like none and then does not offer the choice of one application.
TEST(VocabularySuggestionPresentation, Sentences) {
    const auto now = date("2026-04-01T12:00:00Z");
    struct Row {
        VocabularySuggestion suggestion;
        std::optional<std::string> name;
        std::string headline;
        std::string detail;
    };
    const Row rows[] = {
        {learned("open ai", "OpenAI", 1, std::nullopt, std::nullopt), std::nullopt,
         "You changed \u201Copen ai\u201D to \u201COpenAI\u201D", "Seen once \u00B7 last 2 hours ago"},
        {learned("open ai", "OpenAI", 2, "org.ed", "Ed"), "Ed",
         "You changed \u201Copen ai\u201D to \u201COpenAI\u201D in Ed \u00D7 2",
         "Seen 2 times \u00B7 last 2 hours ago"},
        {learned("x", "X", 3, "org.ed", ""), "", "You changed \u201Cx\u201D to \u201CX\u201D \u00D7 3",
         "Seen 3 times \u00B7 last 2 hours ago"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(VocabularySuggestionPresentation::headline(row.suggestion, row.name), row.headline);
        EXPECT_EQ(VocabularySuggestionPresentation::detail(row.suggestion, now, "en_US"), row.detail);
    }
    EXPECT_EQ(VocabularySuggestionPresentation::prompt(std::string()), "Add it so it is written correctly next time.");
    EXPECT_EQ(VocabularySuggestionPresentation::prompt(std::nullopt), "Add it so it is written correctly next time.");
    EXPECT_EQ(VocabularySuggestionPresentation::prompt("Ed"),
              "Add it so it is written correctly next time \u2014 in Ed only, or everywhere.");
    // The gap is 27 hours, from 09:00 to 12:00 on the following day, which is told as a day and no
    // longer in hours.
    EXPECT_EQ(relativeDateText(date("2026-03-31T09:00:00Z"), now, "en_US"), "yesterday");
}

// The filter searches the heard form, the term and the recorded application name without regard to
// case. The identifier is left out, so "org.db" finds nothing although the second suggestion comes
// from org.db.Client.
TEST(VocabularySuggestionPresentation, FilterAndApplicationName) {
    const std::vector<VocabularySuggestion> all = {learned("kube cuddle", "kubectl", 1, "org.term", "Terminal", 1),
                                                   learned("post gress", "Postgres", 1, "org.db.Client", "", 2),
                                                   learned("x", "Y", 1, std::nullopt, std::nullopt, 3)};
    auto ids = [&](const std::string& filter) {
        std::vector<int> result;
        for (const auto& s : VocabularySuggestionPresentation::filtered(all, filter, "en_US"))
            result.push_back(s.id == uuid(1) ? 1 : s.id == uuid(2) ? 2 : 3);
        return result;
    };
    EXPECT_EQ(ids(""), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(ids("KUBECTL"), (std::vector<int>{1}));
    EXPECT_EQ(ids("gress"), (std::vector<int>{2}));
    EXPECT_EQ(ids("termin"), (std::vector<int>{1}));  // the application name
    EXPECT_EQ(ids("org.db"), (std::vector<int>{}));   // never the identifier
    // The filter is not trimmed: one space matches "kube cuddle" and "post gress", while the third
    // suggestion has no space in any searched text.
    EXPECT_EQ(ids(" "), (std::vector<int>{1, 2}));    // spaces are a filter too

    const auto installed = installedNames({});
    EXPECT_EQ(VocabularySuggestionPresentation::applicationName(all[0], {}, installed), "Terminal");
    // The second suggestion was recorded with an empty application name, so the rule for its
    // bundle decides. Without a rule the last part of org.db.Client is used, and without a bundle
    // there is no name at all.
    EXPECT_EQ(
        VocabularySuggestionPresentation::applicationName(all[1], {vocabularyRule("org.db.Client", "DB")}, installed),
        "DB");
    EXPECT_EQ(VocabularySuggestionPresentation::applicationName(all[1], {}, installed), "Client");
    EXPECT_EQ(VocabularySuggestionPresentation::applicationName(all[2], {}, installed), std::nullopt);
}

// MARK: - Page

class VocabularyPagePresenterTest : public ::testing::Test {
protected:
    void settle() {
        auto last = model_->persist();
        ASSERT_TRUE(executor_.runUntil([&] { return last->isDone(); }));
    }

    test_support::TempDir dir_;
    base::ManualExecutor executor_;
    std::shared_ptr<VocabularyStore> store_ = std::make_shared<VocabularyStore>(dir_.path());
    std::unique_ptr<VocabularyModel> model_ = std::make_unique<VocabularyModel>(store_, executor_);
    vantoril::testing::RecordingVocabularyActions actions_{*model_};
    VocabularyPagePresenter page_{*model_, actions_, installedNames({}), "en_US"};
};

// The summary counts the whole vocabulary and not the filtered list, so it still says 3 words when
// the filter matches none. The filter also searches the heard forms: "CUDDLE" finds kubectl
// through "kube cuddle". Singular and plural are chosen by count, with 0 taking the plural.
TEST_F(VocabularyPagePresenterTest, FilterAndSummary) {
    EXPECT_EQ(page_.summary(), "0 words \u00B7 0 heard-as forms");
    model_->setEntries({entry("kubectl", {"kube cuddle"}, 1), entry("Postgres", {}, 2), entry("Zed", {}, 3)});
    EXPECT_EQ(page_.summary(), "3 words \u00B7 1 heard-as form");
    page_.setFilter("CUDDLE");
    ASSERT_EQ(page_.filteredWords().size(), 1u);
    EXPECT_EQ(page_.filteredWords()[0].term, "kubectl");
    page_.setFilter("nothing");
    EXPECT_TRUE(page_.filteredWords().empty());
    EXPECT_EQ(page_.summary(), "3 words \u00B7 1 heard-as form");
    page_.setFilter("");
    EXPECT_EQ(page_.filteredWords().size(), 3u);
}

// The label is looked up on each call from the rules as they are then. A name kept from the first
// call would still say "mail" after the rule appears and "Post" after it is renamed.
TEST_F(VocabularyPagePresenterTest, ScopeNamesFollowRuleRenames) {
    auto word = entry("W", {}, 1);
    word.scope = VocabularyScope::bundles({"org.x.mail"});
    model_->setEntries({word});
    EXPECT_EQ(page_.scopeLabel(word), "mail");
    actions_.rules_ = {vocabularyRule("org.x.mail", "Post")};
    EXPECT_EQ(page_.scopeLabel(word), "Post");
    actions_.rules_ = {vocabularyRule("org.x.mail", "Letters")};
    EXPECT_EQ(page_.scopeLabel(word), "Letters");
}

// The draft is a copy that holds the count of 3 from when the editor opened, while recordUse
// raises the stored one to 4. Saving an edit must take the count from the model, or the use in
// between would be lost. The first argument of saveFromEditor tells a new word from an edit, which
// also decides between "Word added" and "Word saved".
TEST_F(VocabularyPagePresenterTest, SavingAnEditKeepsUsesCountedMeanwhile) {
    model_->setEntries({entry("Acme", {"akme"}, 1, 3)});
    // The editor opens on the word as it is now...
    VocabularyEntryDraft draft(model_->entries()[0]);
    // ...a dictation applies it while the editor is open...
    EXPECT_TRUE(model_->recordUse({TranscriptAlias("akme", "Acme")}));
    ASSERT_EQ(model_->entries()[0].useCount, 4);
    // ...and the edit is saved.
    draft.term = "ACME Corp";
    draft.heardAs.push_back("acme corp");
    page_.saveFromEditor(false, draft.entry());
    ASSERT_EQ(model_->entries().size(), 1u);
    EXPECT_EQ(model_->entries()[0].term, "ACME Corp");
    EXPECT_EQ(model_->entries()[0].heardAs, (std::vector<std::string>{"akme", "acme corp"}));
    EXPECT_EQ(model_->entries()[0].useCount, 4);
    EXPECT_EQ(actions_.notices, (std::vector<std::string>{"Word saved"}));

    VocabularyEntryDraft fresh;
    fresh.term = "acme corp";
    // The new word collides with the one just saved. The error is thrown on to the caller, so the
    // editor can show it as its own message, and no notice is sent.
    EXPECT_THROW(page_.saveFromEditor(true, fresh.entry()), VocabularyError);
    EXPECT_EQ(actions_.notices.size(), 1u);
    fresh.term = "New";
    page_.saveFromEditor(true, fresh.entry());
    EXPECT_EQ(actions_.notices.back(), "Word added");
    settle();
}

// A successful delete ends an older failure message, which would otherwise seem to belong to the
// delete.
TEST_F(VocabularyPagePresenterTest, DeleteClearsTheFailureLine) {
    model_->setEntries({entry("A", {}, 1), entry("B", {}, 2)});
    page_.setFailure("earlier");
    page_.deleteWord(uuid(1));
    EXPECT_EQ(page_.failure(), std::nullopt);
    ASSERT_EQ(model_->entries().size(), 1u);
    EXPECT_EQ(model_->entries()[0].term, "B");
    settle();
}

// Undo puts the deleted word back exactly as it was: same id, forms,
// scope, source, date and count, before the word that followed it, keeping
// whatever changed in between.
TEST_F(VocabularyPagePresenterTest, UndoRestoresTheDeletedWordWhereItWas) {
    struct Row {
        const char* name;
        int deleted;
        std::function<void(VocabularyModel&)> meanwhile;
        std::vector<std::string> after;
    };
    const std::vector<Row> rows = {
        {"middle word", 2, [](VocabularyModel&) {}, {"A", "B", "C"}},
        {"first word", 1, [](VocabularyModel&) {}, {"A", "B", "C"}},
        {"last word", 3, [](VocabularyModel&) {}, {"A", "B", "C"}},
        {"after a use of another word was counted",
         2,
         [](VocabularyModel& model) { model.recordUse({TranscriptAlias("see", "C")}); },
         {"A", "B", "C"}},
        {"after a word was added at the end",
         2,
         [](VocabularyModel& model) { model.append(entry("D", {}, 4)); },
         {"A", "B", "C", "D"}},
        {"after a word was put in before its follower",
         2,
         [](VocabularyModel& model) { model.insert(entry("X", {}, 5), 1); },
         {"A", "X", "B", "C"}},
        {"after its follower was removed", 2, [](VocabularyModel& model) { model.remove(uuid(3)); }, {"A", "B"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Every field gets a value of its own, with two forms, a narrow scope, a learned source, a
        // past date and a count of 17, so a field lost on the way back shows up in the comparison
        // with the deleted word.
        auto special = VocabularyEntry(uuid(2), "B", {"bee", "be"}, VocabularyScope::bundles({"org.x.mail"}),
                                       VocabularySource::learned, date("2026-02-03T04:05:06Z"), 17);
        model_->setEntries({entry("A", {"ay"}, 1, 2), special, entry("C", {"see"}, 3, 5)});
        // Ids count from 1 and positions from 0, hence the minus one.
        const VocabularyEntry deleted = model_->entries()[static_cast<std::size_t>(row.deleted - 1)];
        actions_.notices.clear();

        page_.deleteWord(uuid(row.deleted));
        ASSERT_EQ(page_.removedWord(), deleted);
        EXPECT_EQ(page_.removedText(), "\u201C" + deleted.term + "\u201D removed");
        row.meanwhile(*model_);
        // Taken after the change in between, so the check below demands that the change survives.
        // In the row that counts a use of C, putting back the whole list from before the delete
        // would bring back its old count and fail.
        const auto beforeUndo = model_->entries();
        page_.undoDelete();

        std::vector<std::string> terms;
        for (const auto& word : model_->entries()) terms.push_back(word.term);
        EXPECT_EQ(terms, row.after);
        // The other words are as the change in between left them.
        for (const auto& other : beforeUndo) {
            EXPECT_NE(std::find(model_->entries().begin(), model_->entries().end(), other), model_->entries().end());
        }
        const auto back = std::find_if(model_->entries().begin(), model_->entries().end(),
                                       [&](const VocabularyEntry& word) { return word.id == deleted.id; });
        ASSERT_NE(back, model_->entries().end());
        EXPECT_EQ(*back, deleted);
        EXPECT_EQ(page_.removedWord(), std::nullopt);
        EXPECT_EQ(actions_.notices, (std::vector<std::string>{"Word restored"}));
        settle();
    }
}

// Every removed word is offered back, the last removed first, each once:
// two words removed one after the other (a double click that removed the
// next row too) both come back where they were. A delete of a word that is
// not there leaves the offer; Dismiss ends it for all; a word the model no
// longer takes back ends only its own offer, with the failure line.
TEST_F(VocabularyPagePresenterTest, UndoBringsBackTheRemovedWordsTheLastFirst) {
    auto terms = [&] {
        std::vector<std::string> result;
        for (const auto& word : model_->entries()) result.push_back(word.term);
        return result;
    };
    const std::vector<VocabularyEntry> four = {entry("A", {"ay"}, 1), entry("B", {}, 2), entry("C", {}, 3),
                                               entry("D", {}, 4)};
    // In the first row A is removed while B follows it, then B while C does. Undo brings B back
    // before C, and only then does A find its follower again. Undoing in the other order would
    // lose A's place.
    const struct {
        const char* name;
        std::vector<int> deleted;
        std::vector<std::vector<std::string>> afterEachUndo;
    } cases[] = {
        {"the first word, then the one that moved up", {1, 2}, {{"B", "C", "D"}, {"A", "B", "C", "D"}}},
        {"a later word, then an earlier one", {3, 1}, {{"A", "B", "D"}, {"A", "B", "C", "D"}}},
        {"the last word, then the one before it", {4, 3}, {{"A", "B", "C"}, {"A", "B", "C", "D"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        model_->setEntries(four);
        actions_.notices.clear();
        for (int id : c.deleted) EXPECT_TRUE(page_.deleteWord(uuid(id)));
        EXPECT_FALSE(page_.deleteWord(uuid(9)));  // nothing removed: the offer stays
        for (std::size_t undo = 0; undo < c.afterEachUndo.size(); ++undo) {
            const auto offered = page_.removedWord();
            ASSERT_TRUE(offered.has_value());
            // The offer runs through the deleted ids backwards. For {1, 2} the first undo reads
            // index 2 - 1 - 0 = 1, which is id 2, and the final minus one turns that into position
            // 1 of four, the word B.
            EXPECT_EQ(*offered, four[static_cast<std::size_t>(c.deleted[c.deleted.size() - 1 - undo] - 1)]);
            page_.undoDelete();
            EXPECT_EQ(terms(), c.afterEachUndo[undo]);
        }
        EXPECT_EQ(page_.removedWord(), std::nullopt);
        // With no offer left a further undo must change nothing. The next two checks confirm it:
        // the list equals the original, and there is one notice per deleted word and no more.
        page_.undoDelete();
        EXPECT_EQ(model_->entries(), four);
        EXPECT_EQ(actions_.notices, (std::vector<std::string>(c.deleted.size(), "Word restored")));
    }

    page_.deleteWord(uuid(2));
    page_.deleteWord(uuid(3));
    // Both offers end at once, not just that of the last word, so the undo that follows finds
    // nothing and A and D remain.
    page_.forgetRemovedWord();
    page_.undoDelete();
    EXPECT_EQ(terms(), (std::vector<std::string>{"A", "D"}));

    // The first removed word's form was given to another word meanwhile.
    model_->setEntries(four);
    actions_.notices.clear();
    page_.deleteWord(uuid(1));
    page_.deleteWord(uuid(2));
    // "ay" belonged to A, which is removed at this point, so the model accepts it for the new
    // word. B is offered first and returns without trouble; A then conflicts with "Aye" and is
    // refused. The refusal sets the failure line, sends no notice and still uses up the offer,
    // since removedWord is empty afterwards.
    model_->append(entry("Aye", {"ay"}, 5));
    page_.undoDelete();
    EXPECT_EQ(terms(), (std::vector<std::string>{"B", "C", "D", "Aye"}));
    EXPECT_FALSE(page_.failure().has_value());
    page_.undoDelete();
    EXPECT_EQ(terms(), (std::vector<std::string>{"B", "C", "D", "Aye"}));
    EXPECT_TRUE(page_.failure().has_value());
    EXPECT_EQ(page_.removedWord(), std::nullopt);
    EXPECT_EQ(actions_.notices, (std::vector<std::string>{"Word restored"}));
    settle();
}

// The banner shows the first suggestion and stays empty once that one is hidden, rather than
// moving on to the second. Accepting with true limits the new word to the suggestion's
// application, here org.ed. An accepted suggestion leaves the list, so the next one becomes first
// and gets the banner.
TEST_F(VocabularyPagePresenterTest, BannerSuggestionAndAccepting) {
    model_->setSuggestions(
        {learned("tay ken", "Token", 1, "org.ed", "Ed", 1), learned("b", "B", 1, std::nullopt, std::nullopt, 2)});
    ASSERT_TRUE(page_.bannerSuggestion());
    // A copy, because the suggestion is still needed after it has been hidden and while the
    // model's list changes.
    const auto first = *page_.bannerSuggestion();
    page_.hideBanner(first);
    EXPECT_EQ(page_.bannerSuggestion(), std::nullopt);
    EXPECT_EQ(model_->suggestions().size(), 2u);  // hiding changes nothing in the model

    // Another word already owns the form: the failure line, no notice.
    model_->setEntries({entry("Other", {"tay ken"}, 5)});
    page_.acceptSuggestion(first, true);
    EXPECT_EQ(page_.failure(), "Another word already uses that heard-as form.");
    EXPECT_TRUE(actions_.notices.empty());

    // Emptying the vocabulary removes the owner of the form, so the same suggestion can now be
    // accepted. Success also clears the failure line of the first try.
    model_->setEntries({});
    page_.acceptSuggestion(first, true);
    EXPECT_EQ(page_.failure(), std::nullopt);
    EXPECT_EQ(actions_.notices, (std::vector<std::string>{"Added to Vocabulary"}));
    EXPECT_EQ(model_->entries()[0].scope, VocabularyScope::bundles({"org.ed"}));
    // A new first suggestion shows again.
    ASSERT_TRUE(page_.bannerSuggestion());
    EXPECT_EQ(page_.bannerSuggestion()->term, "B");

    page_.acceptSuggestion(*page_.bannerSuggestion(), true);  // "here" without an application: nothing
    EXPECT_EQ(model_->suggestions().size(), 1u);
    page_.setFailure("kept");
    // Dismissing leaves the failure line alone, unlike deleting a word or accepting a suggestion
    // successfully.
    page_.dismissSuggestion(*page_.bannerSuggestion());
    EXPECT_TRUE(model_->suggestions().empty());
    EXPECT_EQ(page_.failure(), "kept");
    settle();
}

// The title counts the aliases in the current rules, with the singular for one. Whether a move is
// running is not held by the page: a second page built during the move reports it as well, and its
// startMove is ignored, which leaves movesStarted at 1. Otherwise closing and reopening the page
// could start a second move over the same rules.
TEST_F(VocabularyPagePresenterTest, OnlyOneRuleAliasMoveRunsWhateverThePagesLifetime) {
    actions_.rules_ = {vocabularyRule("org.a", "A", {TranscriptAlias("akme", "Acme")})};
    EXPECT_TRUE(page_.showsMigration());
    EXPECT_EQ(page_.migrationTitle(), "Move 1 phrase correction from app rules into Vocabulary");
    actions_.rules_[0].aliases.push_back(TranscriptAlias("zed", "Zed"));
    EXPECT_EQ(page_.migrationTitle(), "Move 2 phrase corrections from app rules into Vocabulary");

    page_.setFailure("earlier");
    page_.startMove();
    EXPECT_TRUE(page_.isMoving());
    {
        // A page made anew while the move runs sees it and cannot start another.
        VocabularyPagePresenter second(*model_, actions_, installedNames({}), "en_US");
        EXPECT_TRUE(second.isMoving());
        second.startMove();
    }
    EXPECT_EQ(actions_.movesStarted, 1);
    // nullopt reports success, which ends the move, clears the failure line and sends the notice.
    // A text reports a failure and lands in the failure line. Either way isMoving is false again,
    // so a later move can start, as the next call does.
    actions_.finishMove(std::nullopt);
    EXPECT_FALSE(page_.isMoving());
    EXPECT_EQ(page_.failure(), std::nullopt);
    EXPECT_EQ(actions_.notices, (std::vector<std::string>{"Corrections moved"}));

    page_.startMove();
    actions_.finishMove("App rules could not be saved.");
    EXPECT_EQ(page_.failure(), "App rules could not be saved.");
    EXPECT_FALSE(page_.isMoving());

    actions_.rules_.clear();
    EXPECT_FALSE(page_.showsMigration());
}

// The switch is usable when access is granted or the switch is already on, so it can still be
// turned off after access is gone. The note depends on access alone. With access missing and the
// switch on, both are true.
TEST_F(VocabularyPagePresenterTest, LearnFromEditsSwitch) {
    struct Row {
        bool granted, on, enabled, note;
    };
    const Row rows[] = {
        {true, false, true, false}, {true, true, true, false}, {false, false, false, true}, {false, true, true, true}};
    for (const auto& row : rows) {
        actions_.granted_ = row.granted;
        actions_.learnFromEdits_ = row.on;
        EXPECT_EQ(page_.learnFromEditsEnabled(), row.enabled) << row.granted << row.on;
        EXPECT_EQ(page_.showsAccessibilityNote(), row.note);
    }
}

// A successful import clears the failure line, sends a notice and changes to the words tab, where
// the new words are listed. The first line of the CSV is a header, so the two lines give one word.
TEST_F(VocabularyPagePresenterTest, ImportSelectsWordsAndExportReports) {
    const fs::path csv = dir_.path() / "in.csv";
    std::ofstream(csv) << "word,replacement\nakme,Acme\n";
    page_.setTab(VocabularyTab::suggestions);
    page_.setFailure("earlier");
    page_.importFile(csv);
    EXPECT_EQ(page_.tab(), VocabularyTab::words);
    EXPECT_EQ(page_.failure(), std::nullopt);
    EXPECT_EQ(actions_.notices, (std::vector<std::string>{"Vocabulary imported"}));
    ASSERT_EQ(model_->entries().size(), 1u);

    // Both calls fail, the import on a file that does not exist and the export on a folder that
    // does not. Each replaces the failure line with its own text and sends no notice, so the count
    // stays at 1.
    page_.importFile(dir_.path() / "missing.json");
    EXPECT_EQ(page_.failure(), "That file is not a Vantoril vocabulary export.");
    page_.exportFile(dir_.path() / "none" / "out.csv", VocabularyFileFormat::csv);
    EXPECT_EQ(page_.failure(), "The vocabulary could not be written to that location.");
    EXPECT_EQ(actions_.notices.size(), 1u);
    // An export that succeeds also clears the failure left by the one before it.
    page_.exportFile(dir_.path() / "out.json", VocabularyFileFormat::json);
    EXPECT_EQ(page_.failure(), std::nullopt);
    EXPECT_EQ(actions_.notices.back(), "Vocabulary exported");
    settle();
}

}  // namespace
