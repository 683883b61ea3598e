// Rules, custom modes, the shortcut recorder and the move of rule phrase
// corrections into the vocabulary, over the real stores of a private folder.

#include "action_fixture.h"
#include "app/store/store_vocabulary_actions.h"
#include "app/stores/capture_mode_store_error.h"
#include "app/vocabulary/vocabulary_errors.h"

namespace {

using namespace store_test;
using app::RecordingPhase;
using Mode = core::TranscriptionMode;

// The bundle identifier doubles as the application name, and the random id keeps two rules for the
// same bundle apart. Tests therefore recognise a rule by its id.
app::AppRule rule(std::string bundle, std::vector<core::TranscriptAlias> aliases = {}) {
    app::AppRule made;
    made.id = base::UUID::random();
    made.bundleIdentifier = bundle;
    made.applicationName = bundle;
    made.aliases = std::move(aliases);
    return made;
}

app::CaptureModeProfile mode(std::string id, std::string name, Mode base) {
    app::CaptureModeProfile profile;
    profile.id = std::move(id);
    profile.name = std::move(name);
    profile.baseMode = base;
    return profile;
}

core::VocabularyEntry word(std::string term, std::vector<std::string> heardAs, core::VocabularyScope scope) {
    return core::VocabularyEntry(base::UUID::random(), term, heardAs, std::move(scope), core::VocabularySource::manual,
                                 startDate(), 0);
}

class RuleModeActionsTest : public ActionFixture {
protected:
    // Counts the monitor's installs and removals.
    struct Monitor final : app::HotkeyMonitoring {
        // Only the shortcut is kept. The three callbacks are dropped, so this monitor can never
        // start or stop a capture by itself.
        void install(const app::GlobalShortcut& shortcut, std::function<void()>, std::function<void()>,
                     std::function<void()>) override {
            installed = true;
            lastShortcut = shortcut;
        }
        bool isGlobalTapInstalled() const override { return installed; }
        void setCancellationEnabled(bool enabled) override { escapeCancels = enabled; }
        // Leaves escapeCancels and lastShortcut as they were; a test that reads them after a
        // reinstall sees what the store last asked for.
        void uninstall() override { installed = false; }
        bool installed = false;
        bool escapeCancels = false;
        app::GlobalShortcut lastShortcut;
    } monitor;
    int panelConfigurations = 0;

    // Hides the base build to add the monitor and the panel counter. Tests that swap in a store of
    // their own call ActionFixture::build directly and get neither unless they set them.
    app::AppStore& build() {
        return ActionFixture::build([this](app::AppStoreDependencies& deps) {
            deps.hotkeyMonitor = &monitor;
            deps.configureRecordingPanel = [this] { ++panelConfigurations; };
        });
    }

    // A "folder" that is a file: stores over it can neither read nor write.
    std::filesystem::path blocked() {
        // The rule store and the mode store can both be placed over this path, since each needs a
        // folder there. A repeated call only writes the same file again, so loops may use it
        // freely.
        auto path = h.scratch.path() / "blocked";
        std::ofstream(path) << "not a folder";
        return path;
    }

    // Loading comes first because the model refuses to save a vocabulary whose file was not read
    // yet, as AFailedSaveSaysWhichAndKeepsWhatItMust shows. The entries are then set in memory,
    // replacing whatever the load gave.
    void loadVocabulary(std::vector<core::VocabularyEntry> entries) {
        run(vocabulary.load());
        vocabulary.setEntries(std::move(entries));
    }
};

TEST_F(RuleModeActionsTest, RuleChangesReachTheFileInTheOrderAsked) {
    auto& store = build();
    // Asked back to back: the second waits for the first, so none is lost.
    auto first = rule("org.gnome.TextEditor");
    auto second = rule("org.mozilla.firefox");
    store.saveRule(first);
    store.saveRule(second);
    store.deleteRule(first.id);
    // The size alone would not do: the list also holds one rule right after the first save. Only
    // the id of the second rule tells that the deletion, the last of the three requests, has been
    // carried out.
    ASSERT_TRUE(h.runUntil([&] { return store.rules().size() == 1 && store.rules().front().id == second.id; }));
    // A new store over the same folder reads the file itself, so this checks what was written and
    // not what the running store remembers.
    app::AppRuleStore reread{root};
    ASSERT_EQ(reread.all().size(), 1u);
    EXPECT_EQ(reread.all().front().id, second.id);
    EXPECT_EQ(store.notice(), std::nullopt);
}

// A rule or mode that cannot be written is a lasting warning naming the
// file; the capture phase is left alone and the page keeps what is saved.
TEST_F(RuleModeActionsTest, AStoreFailureIsAWarningNamingTheFileAndLeavesThePhase) {
    struct Case {
        const char* name;
        bool recording;
        bool modes;
    } cases[] = {{"rule while idle", false, false},
                 {"rule while recording", true, false},
                 {"mode while idle", false, true},
                 {"mode while recording", true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both stores live for one pass of the loop and the app store holds pointers to them,
        // which is why destroyStore() ends each pass.
        app::AppRuleStore rules{blocked()};
        app::CaptureModeStore modes{blocked()};
        auto& store = ActionFixture::build([&](app::AppStoreDependencies& deps) {
            deps.ruleStore = &rules;
            deps.modeStore = &modes;
        });
        const auto kept = rule("kept.app");
        // Puts the rule on the page without writing it, as a blocked store could not save it. It
        // stands for what was there before and must outlive the failed save.
        store.setRules({kept});
        store.setRecordingPhase(c.recording ? RecordingPhase::recording(startDate()) : RecordingPhase::idle());
        if (c.modes) {
            store.saveMode(mode("custom.a", "Interviews", Mode::notes));
        } else {
            store.saveRule(rule("new.app"));
        }
        ASSERT_TRUE(h.runUntil([&] { return !store.warnings().empty(); }));
        const std::string told = c.modes ? "Custom modes could not be saved to " + modes.fileURL().string()
                                         : "App rules could not be saved to " + rules.fileURL().string();
        // Only the start is compared, since more text may follow the path of the file.
        EXPECT_TRUE(store.warnings()[0].starts_with(told)) << store.warnings()[0];
        EXPECT_EQ(store.notice(), std::nullopt);
        EXPECT_EQ(store.recordingPhase().is(RecordingPhase::Kind::idle), !c.recording);
        EXPECT_EQ(store.recordingPhase().is(RecordingPhase::Kind::recording), c.recording);
        // In the rule cases this shows that new.app was not added ahead of its save; in the mode
        // cases, that a failed mode save does not touch the rules.
        ASSERT_EQ(store.rules().size(), 1u);
        EXPECT_EQ(store.rules().front().id, kept.id);
        EXPECT_TRUE(store.customModes().empty());
        h.destroyStore();
    }
}

TEST_F(RuleModeActionsTest, AnAnsweredRuleSaveReportsToItsCallerOnly) {
    struct Case {
        const char* name;
        bool blockedStore;
    } cases[] = {{"saved", false}, {"store cannot write", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        app::AppRuleStore rules{c.blockedStore ? blocked() : root};
        auto& store = ActionFixture::build([&](app::AppStoreDependencies& deps) { deps.ruleStore = &rules; });
        // The outer optional tells whether the callback ran, the inner one whether it brought a
        // failure. A successful save gives an outer value holding an empty inner one, which a
        // single optional could not tell from no answer yet.
        std::optional<std::optional<std::string>> answer;
        const auto saved = rule("org.gnome.TextEditor");
        store.saveRule(saved, [&](std::optional<std::string> failure) { answer = std::move(failure); });
        ASSERT_TRUE(h.runUntil([&] { return answer.has_value(); }));
        EXPECT_EQ(answer->has_value(), c.blockedStore);
        if (c.blockedStore) EXPECT_FALSE(answer->value().empty());
        // The caller shows the failure: the capture phase and notice stay.
        EXPECT_EQ(store.notice(), std::nullopt);
        EXPECT_TRUE(store.recordingPhase().is(RecordingPhase::Kind::idle));
        EXPECT_EQ(store.rules().size(), c.blockedStore ? 0u : 1u);
        h.destroyStore();
    }
}

TEST_F(RuleModeActionsTest, SavingTheSelectedModeFollowsItsBaseMode) {
    auto& store = build();
    const auto interviews = mode("custom.interviews", "Interviews", Mode::notes);
    store.saveMode(interviews);
    ASSERT_TRUE(h.runUntil([&] { return store.customModes().size() == 1; }));
    EXPECT_EQ(store.notice(), "Mode saved");
    // Selecting the profile copies its base mode into the preferences. The later save has to
    // update that copy, because the profile is not selected again.
    store.selectModeProfile(interviews.id);
    EXPECT_EQ(h.preferences.mode(), Mode::notes);

    // Taken as a baseline because the first save and the selection may already have configured the
    // panel; only the increase caused by the second save counts.
    const int configuredBefore = panelConfigurations;
    auto changed = interviews;
    changed.baseMode = Mode::code;
    // The padding must be gone from the stored name, which is checked below as "Interviews".
    changed.name = "  Interviews  ";
    store.saveMode(changed);
    ASSERT_TRUE(h.runUntil([&] { return h.preferences.mode() == Mode::code; }));
    EXPECT_EQ(store.customModes().front().name, "Interviews");
    EXPECT_GT(panelConfigurations, configuredBefore);
}

TEST_F(RuleModeActionsTest, TheModeStoreRefusalsAreShownWithTheirText) {
    struct Case {
        app::CaptureModeProfile profile;
        std::string text;
    } cases[] = {
        {mode("builtin.dictation", "Dictation", Mode::dictation), "Built-in modes cannot be changed or deleted."},
        {mode("custom.blank", " \n", Mode::notes), "Give the mode a name before saving."},
    };
    auto& store = build();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The case before left the phase at failed. Without this reset the phase check below could
        // pass on an old value.
        store.setRecordingPhase(RecordingPhase::idle());
        store.saveMode(c.profile);
        ASSERT_TRUE(h.runUntil([&] { return store.notice().has_value(); }));
        EXPECT_EQ(store.notice(), c.text);
        EXPECT_EQ(store.recordingPhase(), RecordingPhase::failed(c.text));
        // The wait above ends as soon as there is a notice, so one left over from the first case
        // would end the second wait before the store had answered.
        store.setNotice(std::nullopt);
    }
    EXPECT_TRUE(store.customModes().empty());
}

TEST_F(RuleModeActionsTest, DeletingModes) {
    {
        // A built-in mode: the notice only, no task, the phase stays.
        auto& store = build();
        // The executor is not run before the checks, so the refusal must happen within the call.
        // Saving a built-in mode differs: it is waited for and leaves a failed phase.
        store.deleteMode(mode("builtin.notes", "Notes", Mode::notes));
        EXPECT_EQ(store.notice(), "Built-in modes cannot be changed or deleted.");
        EXPECT_EQ(store.recordingPhase(), RecordingPhase::idle());
        h.destroyStore();
    }
    // The selected custom mode: its built-in takes over at once, even when
    // the removal then fails.
    app::CaptureModeStore modes{blocked()};
    auto& store = ActionFixture::build([&](app::AppStoreDependencies& deps) { deps.modeStore = &modes; });
    // Set in memory, since the blocked store could not save the mode. Its base is meeting, so the
    // expected fallback after the deletion is builtin.meeting.
    store.setCustomModes({mode("custom.review", "Review", Mode::meeting)});
    store.selectModeProfile("custom.review");
    store.deleteMode(store.customModes().front());
    // Checked before the executor runs: the fallback may not wait for the removal, which is only
    // known to have failed once the warning appears below.
    EXPECT_EQ(h.preferences.selectedModeProfileID(), "builtin.meeting");
    EXPECT_EQ(h.preferences.mode(), Mode::meeting);
    ASSERT_TRUE(h.runUntil([&] { return !store.warnings().empty(); }));
    // The mode is still listed because its removal failed, even though it is no longer the
    // selected one.
    EXPECT_EQ(store.customModes().size(), 1u);
}

// Escape abandons a stalled capture; reinstalling the shortcut meanwhile (a
// recovery, a changed shortcut) must not hand Escape back to the focused
// application.
TEST_F(RuleModeActionsTest, AReinstallDuringAStallKeepsEscapeCancelling) {
    // As in the application, where both reach the one monitor.
    auto& store = ActionFixture::build([this](app::AppStoreDependencies& deps) {
        deps.hotkeyMonitor = &monitor;
        // Without this dependency the store's changes to Escape would not reach the monitor whose
        // flag is checked below.
        deps.setEscapeCancellation = [this](bool enabled) { monitor.setCancellationEnabled(enabled); };
    });
    store.installHotkeyMonitor();
    EXPECT_FALSE(monitor.escapeCancels);
    store.setCaptureStall(app::CaptureStall{});
    EXPECT_TRUE(monitor.escapeCancels);
    // The fake install leaves the flag alone, so it can only drop here if the store itself
    // switches cancelling off while reinstalling. Over the test it goes false, true, true, false,
    // following the stall and not the installs.
    store.installHotkeyMonitor();
    EXPECT_TRUE(monitor.escapeCancels);
    store.setCaptureStall(std::nullopt);
    EXPECT_FALSE(monitor.escapeCancels);
}

TEST_F(RuleModeActionsTest, ShortcutRecordingSuspendsTheShortcutOnlyWhileIdle) {
    auto& store = build();
    store.applyInteractionPreferences();
    ASSERT_TRUE(monitor.installed);

    store.setRecordingPhase(RecordingPhase::recording(startDate()));
    // Refused without a word during a capture: removing the monitor now would take away the
    // shortcut while it is in use.
    store.beginShortcutRecording();
    EXPECT_FALSE(store.isRecordingShortcut());
    EXPECT_TRUE(monitor.installed);

    store.setRecordingPhase(RecordingPhase::idle());
    store.beginShortcutRecording();
    EXPECT_TRUE(store.isRecordingShortcut());
    EXPECT_FALSE(monitor.installed);
    // Applying preferences normally installs the monitor, as at the start of this test. While the
    // recorder is open it must not, or the keys being recorded would also work as the shortcut.
    store.applyInteractionPreferences();  // e.g. a preference changed meanwhile
    EXPECT_FALSE(monitor.installed);

    // Finishing needs no phase check: during a dictation it still stores.
    store.setRecordingPhase(RecordingPhase::recording(startDate()));
    app::GlobalShortcut shortcut;
    shortcut.keyCode = 49;
    shortcut.keyLabel = "Space";
    shortcut.modifiers = app::ShortcutModifiers{app::ShortcutModifiers::control};
    // Finishing does three things that are checked below: it stores the shortcut in the
    // preferences, closes the recorder and installs the monitor again, with the new shortcut and
    // not the one it had before.
    store.finishShortcutRecording(shortcut);
    EXPECT_FALSE(store.isRecordingShortcut());
    EXPECT_TRUE(monitor.installed);
    EXPECT_EQ(monitor.lastShortcut, shortcut);
    EXPECT_EQ(h.preferences.globalShortcut(), shortcut);
    EXPECT_EQ(store.notice(), "Shortcut updated");
}

// MARK: - Moving rule corrections

class RuleAliasMigrationTest : public RuleModeActionsTest {};

TEST_F(RuleAliasMigrationTest, CoveredAliasesLeaveTheRulesAndOthersStay) {
    using Scope = core::VocabularyScope;
    const auto scoped = word("Kubernetes", {"cube net ease"}, Scope::bundles({"org.gnome.Terminal"}));
    const auto everywhere = word("PostgreSQL", {}, Scope::everywhere());
    const auto owner = word("Grafana", {"graph ana"}, Scope::everywhere());
    const auto accented = word("Café Noir", {"ka fay"}, Scope::everywhere());
    // The order matters, because the checks below address the entries by index.
    loadVocabulary({scoped, everywhere, owner, accented});
    auto& store = build();
    auto editor = rule("org.gnome.TextEditor", {
                                                   {"cubes", "Kubernetes"},       // joins the scoped entry
                                                   {"post gress", "PostgreSQL"},  // joins the everywhere entry
                                                   {"graph ana", "Graphite"},     // form owned by Grafana
                                                   {"KA FAY", "  cafe noir "},    // already covered, folded
                                               });
    // Has no aliases, so the move has nothing to take from it and no reason to write it.
    auto empty = rule("org.gnome.Calculator");
    store.setRules({editor, empty});
    // An alias leaves its rule once the vocabulary covers it. "cubes" joins Kubernetes, whose
    // scope grows to take in the text editor; "post gress" joins PostgreSQL, already valid
    // everywhere. "KA FAY" matches Café Noir once case, accents and outer spaces are ignored.
    // "graph ana" already belongs to Grafana, so Graphite cannot have it and the alias stays in
    // the rule.
    run(store.moveRuleAliasesIntoVocabulary());

    const auto& entries = vocabulary.entries();
    ASSERT_EQ(entries.size(), 4u);  // nothing new: Graphite took no form
    EXPECT_EQ(entries[0].heardAs, (std::vector<std::string>{"cube net ease", "cubes"}));
    EXPECT_EQ(entries[0].scope, Scope::bundles({"org.gnome.Terminal", "org.gnome.TextEditor"}));
    EXPECT_EQ(entries[1].heardAs, std::vector<std::string>{"post gress"});
    EXPECT_EQ(entries[1].scope, Scope::everywhere());
    EXPECT_EQ(entries[2].heardAs, std::vector<std::string>{"graph ana"});

    app::AppRuleStore reread{root};
    const auto stored = reread.all();
    ASSERT_EQ(stored.size(), 1u);  // the rule without aliases was not saved
    EXPECT_EQ(stored.front().id, editor.id);
    EXPECT_EQ(stored.front().aliases, (std::vector<core::TranscriptAlias>{{"graph ana", "Graphite"}}));
    // The page now shows what the file holds. The Calculator rule existed only in memory and is
    // gone from the list.
    ASSERT_EQ(store.rules().size(), 1u);
    EXPECT_EQ(store.rules().front().aliases, stored.front().aliases);
    EXPECT_EQ(store.notice(), std::nullopt);

    // Running it again moves nothing more.
    run(store.moveRuleAliasesIntoVocabulary());
    EXPECT_EQ(vocabulary.entries(), entries);
}

TEST_F(RuleAliasMigrationTest, WithoutAliasesNothingChanges) {
    loadVocabulary({});
    auto& store = build();
    store.setRules({rule("org.gnome.TextEditor")});
    run(store.moveRuleAliasesIntoVocabulary());
    EXPECT_TRUE(vocabulary.entries().empty());
    // The missing file proves that the rules were not written at all, not merely written back
    // unchanged.
    EXPECT_FALSE(std::filesystem::exists(root / "app-rules.json"));
}

TEST_F(RuleAliasMigrationTest, AFailedSaveSaysWhichAndKeepsWhatItMust) {
    // The vocabulary cannot be saved before its file was read: the entries
    // go back and no rule is touched.
    {
        // loadVocabulary() is left out on purpose here, which is what makes the save of the
        // vocabulary fail.
        auto& store = build();
        store.setRules({rule("org.gnome.TextEditor", {{"cubes", "Kubernetes"}})});
        try {
            run(store.moveRuleAliasesIntoVocabulary());
            // Reached only if nothing was thrown; without it a move that wrongly succeeds would
            // pass unnoticed.
            ADD_FAILURE() << "no error";
        } catch (const app::VocabularyPersistenceError& error) {
            EXPECT_EQ(error, app::VocabularyPersistenceError::vocabularyNotSaved());
        }
        EXPECT_TRUE(vocabulary.entries().empty());
        // The vocabulary is saved before the rules are touched. In the other order a failure here
        // could remove the alias from its rule with no entry to hold it.
        EXPECT_FALSE(std::filesystem::exists(root / "app-rules.json"));
        h.destroyStore();
    }
    // The rules file cannot be written: the vocabulary keeps its new entry.
    loadVocabulary({});
    app::AppRuleStore rules{blocked()};
    auto& store = ActionFixture::build([&](app::AppStoreDependencies& deps) { deps.ruleStore = &rules; });
    store.setRules({rule("org.gnome.TextEditor", {{"cubes", "Kubernetes"}})});
    try {
        run(store.moveRuleAliasesIntoVocabulary());
        ADD_FAILURE() << "no error";
    } catch (const app::VocabularyPersistenceError& error) {
        EXPECT_EQ(error, app::VocabularyPersistenceError::rulesNotSaved());
        EXPECT_STREQ(error.what(), "App rules could not be saved.");
    }
    ASSERT_EQ(vocabulary.entries().size(), 1u);
    EXPECT_EQ(vocabulary.entries().front().term, "Kubernetes");
    // The alias now stands in both places. That is the harmless side of a half-finished move: the
    // correction is held twice instead of being lost.
    EXPECT_EQ(store.rules().front().aliases.size(), 1u);
}

}  // namespace

namespace {

// The vocabulary page starts the move through the store's adapter; the
// model, not the page or the adapter, says whether one runs.
TEST_F(RuleAliasMigrationTest, TheVocabularyPagesMoveRunsOnceAtATime) {
    loadVocabulary({});
    auto& store = build();
    store.setRules({rule("org.gnome.TextEditor", {{"cubes", "Kubernetes"}})});
    std::vector<std::optional<std::string>> outcomes;
    auto remember = [&](std::optional<std::string> failure) { outcomes.push_back(std::move(failure)); };
    // Two adapters share one vocabulary model, as two openings of the page would. The running move
    // is recorded in the model, so the second adapter learns of it there.
    app::StoreVocabularyActions first(store, vocabulary, h.executor, nullptr, nullptr, std::nullopt, {});
    {
        app::StoreVocabularyActions second(store, vocabulary, h.executor, nullptr, nullptr, std::nullopt, {});
        ASSERT_TRUE(first.moveRuleAliasesIntoVocabulary(remember));
        EXPECT_TRUE(vocabulary.isMovingRuleAliases());
        // A refused move returns false and must not call back; outcomes later holds one element,
        // the answer to the first request. The second adapter is then destroyed while the move is
        // still running, which may not disturb it.
        EXPECT_FALSE(second.moveRuleAliasesIntoVocabulary(remember));
    }
    ASSERT_TRUE(h.runUntil([&] { return !outcomes.empty(); }));
    EXPECT_EQ(outcomes, (std::vector<std::optional<std::string>>{std::nullopt}));
    EXPECT_FALSE(vocabulary.isMovingRuleAliases());
    EXPECT_EQ(store.notice(), "Corrections moved");
    ASSERT_EQ(vocabulary.entries().size(), 1u);
    EXPECT_EQ(vocabulary.entries()[0].term, "Kubernetes");
    EXPECT_EQ(app::VocabularyModel::ruleAliasCount(store.rules()), 0u);
}

}  // namespace
