/*
 * Exercises the vocabulary model over a real store: accepting, recording and dismissing
 * suggestions, counting uses, changing the list, and loading and saving. Changes are visible in
 * memory at once, while saves are coroutines that advance when a test drives the manual executor.
 * Tests therefore change the model, settle, and then read the file through a separate store to
 * compare the two. The later tests cover the order of saves, the return to the stored state after
 * a failed write, damaged files, and a model destroyed with a save pending.
 */
#include "app/vocabulary/vocabulary_model.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/vocabulary/vocabulary_errors.h"
#include "base/concurrency/manual_executor.h"
#include "base/fs/files.h"
#include "base/log/capture_log_sink.h"
#include "base/log/log_sink.h"
#include "core/vocabulary/vocabulary_error.h"
#include "core/vocabulary/vocabulary_test_support.h"
#include "support/common/temp_dir.h"

namespace {

using namespace vantoril::app;
using namespace vantoril::core;
using vantoril::core::testing::date;
using vantoril::core::testing::entry;
using vantoril::core::testing::uuid;
namespace fs = std::filesystem;

// Ids matter where several suggestions share a list; tests with just one can leave the default.
VocabularySuggestion suggestion(const std::string& heardAs, const std::string& term, int id = 90) {
    return VocabularySuggestion(uuid(id), heardAs, term, "org.a.app", "Editor", 1, date("2026-03-01T08:00:00Z"));
}

// Each pair is what was heard, then what the user made of it. The application matches the one in
// suggestion().
InsertionEditReport report(std::vector<std::pair<std::string, std::string>> corrections) {
    InsertionEditReport r;
    for (auto& [heard, term] : corrections) r.corrections.emplace_back(heard, term);
    r.bundleIdentifier = "org.a.app";
    r.applicationName = "Editor";
    return r;
}

// A model over a real store in a private folder, on a manual executor, with
// a clock the test moves.
class VocabularyModelTest : public ::testing::Test {
protected:
    // The hooks are set before the load, so a failure or notice during it would be seen too. The
    // model itself already exists by then, through its member initialiser.
    VocabularyModelTest() {
        model_->onSaveFailure = [this](const std::string& message, const std::exception_ptr&) {
            failures_.push_back(message);
        };
        model_->setSuggestionsObserver([this] { ++suggestionNotices_; });
        load();
    }

    // Returns void because ASSERT_TRUE needs that. The load does nothing until it is started and
    // the executor runs it; result() is then called so that an error in the load surfaces here.
    void load() {
        auto loading = model_->load();
        loading.start(executor_);
        ASSERT_TRUE(executor_.runUntil([&] { return loading.isDone(); }));
        loading.result();
    }
    // A save a test started runs to its end before the executor goes: a
    // coroutine left waiting on a dropped executor is never freed.
    ~VocabularyModelTest() override {
        // A test may have destroyed the model itself, and then there is nothing left to save.
        if (!model_) return;
        auto last = model_->persist();
        executor_.runUntil([&] { return last->isDone(); });
    }
    // Waits for every save started so far; the result of the last.
    bool settle() {
        // Saves run in order, so when this one is done all earlier ones are too. It also writes
        // the current state, including lists that were assigned without a save.
        auto last = model_->persist();
        EXPECT_TRUE(executor_.runUntil([&] { return last->isDone(); }));
        return last->result();
    }
    // Reads through a new store, so the answer comes from the file and not from anything the model
    // or its store holds.
    VocabularyDocument onDisk() { return VocabularyStore(dir_.path()).load(); }
    // Puts the model and the file in the same known state. setEntries does not validate, so the
    // tests can also assign lists that the rules would refuse.
    void set(std::vector<VocabularyEntry> entries) {
        model_->setEntries(std::move(entries));
        ASSERT_TRUE(settle());
    }

    test_support::TempDir dir_;
    base::ManualExecutor executor_;
    base::Date now_ = date("2026-04-01T12:00:00Z");
    std::shared_ptr<VocabularyStore> store_ = std::make_shared<VocabularyStore>(dir_.path());
    // The clock reads now_ at each call, so a test that moves now_ changes the time for later
    // actions. The executor, the date and the store are declared above because they must exist
    // before the model and outlive it.
    std::unique_ptr<VocabularyModel> model_ =
        std::make_unique<VocabularyModel>(store_, executor_, [this] { return now_; });
    // These members are destroyed before model_, while its callbacks write to them. That is
    // another reason for the destructor body to finish all saves first.
    std::vector<std::string> failures_;
    int suggestionNotices_ = 0;
    int saves_ = 0;
};

TEST_F(VocabularyModelTest, AcceptFoldsIntoTheWordWithTheSameTermAndWidensItsScope) {
    struct Row {
        const char* name;
        VocabularyScope existing;
        VocabularyScope accepted;
        VocabularyScope expected;
    };
    // Scopes only widen: two app sets are joined, and everywhere on either side gives everywhere.
    const Row rows[] = {
        {"both app-limited", VocabularyScope::bundles({"org.b.app"}), VocabularyScope::bundles({"org.a.app"}),
         VocabularyScope::bundles({"org.a.app", "org.b.app"})},
        {"word everywhere", VocabularyScope::everywhere(), VocabularyScope::bundles({"org.a.app"}),
         VocabularyScope::everywhere()},
        {"accepted everywhere", VocabularyScope::bundles({"org.b.app"}), VocabularyScope::everywhere(),
         VocabularyScope::everywhere()},
    };
    for (const Row& row : rows) {
        // The accent and the capital are in the stored term so that the match has to ignore both.
        VocabularyEntry word = entry("Postgrés", {"postgress"}, 1, 5);
        word.scope = row.existing;
        set({word, entry("Other", {}, 2)});
        // Suggestions 90 and 92 have the same key, since their terms differ only in case. Number
        // 91 is unrelated and has to remain.
        model_->setSuggestions({suggestion("post gress", "POSTGRES", 90), suggestion("x", "y", 91),
                                suggestion("post gress", "postgres", 92)});

        model_->accept(model_->suggestions()[0], row.accepted);
        ASSERT_EQ(model_->entries().size(), 2u) << row.name;
        const VocabularyEntry& merged = model_->entries()[0];
        EXPECT_EQ(merged.id, uuid(1)) << row.name;
        EXPECT_EQ(merged.term, "Postgrés");
        // The accepted form is added after the stored one. The id, spelling, source and use count
        // remain those of the existing word.
        EXPECT_EQ(merged.heardAs, (std::vector<std::string>{"postgress", "post gress"}));
        EXPECT_EQ(merged.source, VocabularySource::manual);
        EXPECT_EQ(merged.useCount, 5);
        EXPECT_EQ(merged.scope, row.expected) << row.name;
        // Every suggestion with the key goes, not only the first.
        ASSERT_EQ(model_->suggestions().size(), 1u) << row.name;
        EXPECT_EQ(model_->suggestions()[0].id, uuid(91));
        ASSERT_TRUE(settle());
        EXPECT_EQ(onDisk().entries, model_->entries());
    }
}

TEST_F(VocabularyModelTest, AcceptOfANewTermAppendsALearnedWord) {
    set({entry("Other")});
    model_->setSuggestions({suggestion("cooper net ease", "Kubernetes")});
    model_->accept(model_->suggestions()[0], VocabularyScope::bundles({"org.a.app"}));
    ASSERT_EQ(model_->entries().size(), 2u);
    const VocabularyEntry& learned = model_->entries()[1];
    EXPECT_EQ(learned.term, "Kubernetes");
    EXPECT_EQ(learned.heardAs, std::vector<std::string>{"cooper net ease"});
    EXPECT_EQ(learned.source, VocabularySource::learned);
    // The creation date comes from the model's clock at acceptance, not from the date the
    // suggestion was seen.
    EXPECT_EQ(learned.createdAt, now_);
    EXPECT_TRUE(model_->suggestions().empty());
}

TEST_F(VocabularyModelTest, AcceptThatCannotKeepTheFormChangesNothing) {
    std::vector<std::string> eight;
    for (int i = 0; i < 8; ++i) eight.push_back("form " + std::to_string(i));
    struct Row {
        const char* name;
        std::vector<VocabularyEntry> entries;
        VocabularySuggestion accepted;
        std::string message;
    };
    // The first word is full with eight forms. In the second row the form belongs to a different
    // word than the one that would be extended, and in the third no word has the term yet. The
    // form check thus applies to both paths of accept.
    const Row rows[] = {
        {"limit",
         {entry("Postgres", eight, 1)},
         suggestion("post gress", "postgres"),
         "That word already has 8 heard-as forms."},
        {"in use",
         {entry("Postgres", {}, 1), entry("Progress", {"post gress"}, 2)},
         suggestion("post gress", "Postgres"),
         "Another word already uses that heard-as form."},
        {"in use, new term",
         {entry("Progress", {"post gress"}, 2)},
         suggestion("post gress", "Postgres"),
         "Another word already uses that heard-as form."},
    };
    for (const Row& row : rows) {
        set(row.entries);
        model_->setSuggestions({row.accepted});
        try {
            // Has to throw before either list is touched: the checks below expect the words and
            // the suggestion still in place, so the user can act on it again.
            model_->accept(row.accepted, VocabularyScope::everywhere());
            ADD_FAILURE() << row.name << ": no error";
        } catch (const VocabularySuggestionError& error) {
            EXPECT_EQ(std::string(error.what()), row.message) << row.name;
        }
        EXPECT_EQ(model_->entries(), row.entries) << row.name;
        EXPECT_EQ(model_->suggestions().size(), 1u);
        EXPECT_EQ(onDisk().entries, row.entries);
    }
}

TEST_F(VocabularyModelTest, RecordingSuggestionsOrdersCountsSkipsAndKeepsFifty) {
    set({entry("Postgres", {"post gress"})});
    // Stores the key of the pair, which is compared without regard to case: "JSON" here also
    // covers "json" in the report below.
    model_->dismiss(suggestion("jason", "JSON"));

    // Mapped by a word, dismissed: nothing changes and nothing is saved.
    const int before = suggestionNotices_;
    model_->recordSuggestions(report({{"Post Gress", "postgres"}, {"jason", "json"}}));
    EXPECT_TRUE(model_->suggestions().empty());
    EXPECT_EQ(suggestionNotices_, before);

    for (int i = 0; i < 50; ++i) {
        // A distinct time for each one gives a definite order from newest to oldest. Fifty
        // suggestions fill the list exactly, with "word 49" in front and "word 0" at the back.
        now_ += std::chrono::seconds(1);
        model_->recordSuggestions(report({{"word " + std::to_string(i), "Word" + std::to_string(i)}}));
    }
    ASSERT_EQ(model_->suggestions().size(), 50u);
    EXPECT_EQ(model_->suggestions().front().heardAs, "word 49");

    // Seen again: to the front, counted, last seen now, first seen kept.
    const base::Date firstSeen = model_->suggestions().back().firstSeen;
    now_ += std::chrono::seconds(1);
    // Repeating the oldest one moves it to the front without adding to the list, so "word 1" is
    // now at the back.
    model_->recordSuggestions(report({{"word 0", "Word0"}}));
    EXPECT_EQ(model_->suggestions().front().heardAs, "word 0");
    EXPECT_EQ(model_->suggestions().front().count, 2);
    EXPECT_EQ(model_->suggestions().front().lastSeen, now_);
    EXPECT_EQ(model_->suggestions().front().firstSeen, firstSeen);

    // The 51st distinct one drops the least recently seen ("word 1").
    now_ += std::chrono::seconds(1);
    // Both corrections have one key, as their terms differ only in case, so they make one
    // suggestion with a count of 2. It is the 51st, which pushes out "word 1" and leaves "word 2"
    // last.
    model_->recordSuggestions(report({{"new one", "New One"}, {"new one", "new one"}}));
    ASSERT_EQ(model_->suggestions().size(), 50u);
    EXPECT_EQ(model_->suggestions().front().count, 2) << "two corrections with one key";
    EXPECT_EQ(model_->suggestions().back().heardAs, "word 2");

    ASSERT_TRUE(settle());
    const VocabularyDocument stored = onDisk();
    EXPECT_EQ(stored.suggestions, model_->suggestions());
    // The dismissed pair is saved as a key, so it stays known though the suggestion itself is not
    // kept.
    EXPECT_EQ(stored.dismissedSuggestionKeys, std::vector<std::string>{VocabularySuggestion::keyFor("jason", "JSON")});
}

TEST_F(VocabularyModelTest, ADismissedKeyIsIgnoredAfterARestart) {
    model_->setSuggestions({suggestion("jason", "JSON", 1), suggestion("jason", "json", 2)});
    // Both suggestions have the same key, so dismissing one removes the other as well.
    model_->dismiss(model_->suggestions()[0]);
    EXPECT_TRUE(model_->suggestions().empty());
    // The save must finish before the model is replaced, because a save whose model is gone writes
    // nothing and the key would be lost.
    ASSERT_TRUE(settle());

    model_ = std::make_unique<VocabularyModel>(std::make_shared<VocabularyStore>(dir_.path()), executor_);
    load();
    // Case differs from the dismissed form, which shows that the key loaded from the file is still
    // matched without regard to case.
    model_->recordSuggestions(report({{"Jason", "JSON"}}));
    EXPECT_TRUE(model_->suggestions().empty());
}

TEST_F(VocabularyModelTest, RecordUseCountsOnlyMatchingAliasesAndDoesNotSave) {
    set({entry("Postgres", {"post gress"}, 1), entry("Other", {}, 2)});
    // The result tells whether any word was counted: false for an empty list and for an alias that
    // no word has.
    EXPECT_FALSE(model_->recordUse({}));
    EXPECT_FALSE(model_->recordUse({TranscriptAlias{"nothing", "Nothing"}}));
    // Both aliases lead to the same word despite their case, and each counts once, so its use
    // count goes from 0 to 2.
    EXPECT_TRUE(
        model_->recordUse({TranscriptAlias{"post gress", "Postgres"}, TranscriptAlias{"Post Gress", "postgres"}}));
    EXPECT_EQ(model_->entries()[0].useCount, 2);
    EXPECT_EQ(onDisk().entries[0].useCount, 0) << "the caller saves";
}

TEST_F(VocabularyModelTest, ListChangesValidateFirstAndSave) {
    set({entry("Postgres", {}, 1)});
    model_->update(entry("Kafka", {}, 2));      // unknown id: appended
    model_->update(entry("Postgres!", {}, 1));  // known id: replaced in place
    EXPECT_EQ(model_->entries()[0].term, "Postgres!");
    // "kafka" repeats "Kafka" from above under a new id, and the blank term below is refused as
    // well. Validation runs before the assignment, so the list still has two words after both
    // throws.
    EXPECT_THROW(model_->update(entry("kafka", {}, 3)), VocabularyError);
    EXPECT_THROW(model_->append(entry("  ", {}, 4)), VocabularyError);
    EXPECT_EQ(model_->entries().size(), 2u);
    model_->remove(uuid(77));  // unknown: unchanged, still saved
    model_->remove(uuid(2));
    ASSERT_TRUE(settle());
    EXPECT_EQ(onDisk().entries, (std::vector<VocabularyEntry>{entry("Postgres!", {}, 1)}));

    // A list that breaks the limits stays as assigned until the next change.
    std::vector<VocabularyEntry> tooMany;
    // One word over the limit of 500. setEntries takes the list unchecked, but remove validates
    // the result even when the id is unknown, so it throws and leaves all 501 in place.
    for (int i = 0; i < 501; ++i) tooMany.push_back(entry("w" + std::to_string(i), {}, i + 1));
    model_->setEntries(tooMany);
    EXPECT_THROW(model_->remove(uuid(999)), VocabularyError);
    EXPECT_EQ(model_->entries().size(), 501u);
}

TEST_F(VocabularyModelTest, SavesRunInOrderAndTheFileEndsWithTheLastState) {
    model_->update(entry("One", {}, 1));
    // update has already started a save of its own; this one queues behind it and gives the test a
    // handle to wait on.
    auto first = model_->persist();
    model_->update(entry("Two", {}, 2));
    auto second = model_->persist();
    // Waits for the second save only. That the first is then done as well is what shows they ran
    // in order.
    ASSERT_TRUE(executor_.runUntil([&] { return second->isDone(); }));
    EXPECT_TRUE(first->isDone());
    EXPECT_EQ(onDisk().entries.size(), 2u);
}

// What the pages show is what the file holds: a change whose save fails is
// taken back (the words, the suggestions and the dismissed keys alike).
TEST_F(VocabularyModelTest, AFailedSavePutsTheListsBackAsTheFileHoldsThemAndTellsTheUser) {
    // The log is captured because a failed save has to leave a trace there in addition to the
    // message for the user.
    auto sink = std::make_shared<base::CaptureLogSink>();
    base::ScopedLogSinks sinks({sink});
    // Counted in the fixture, which outlives the save its destructor runs.
    int& saved = saves_;
    model_->onSaved = [this] { ++saves_; };
    set({entry("Postgres", {}, 1)});
    model_->recordSuggestions(report({{"cube cuddle", "kubectl"}}));
    ASSERT_TRUE(settle());
    EXPECT_GT(saved, 0);
    // The last state that reached the disk, and the one the model must return to.
    const VocabularyDocument before = onDisk();
    // A file where the folder should be makes every write fail, for any user.
    fs::remove_all(dir_.path());
    std::ofstream(dir_.path()) << "x";

    // saved is another name for the fixture's counter. Clearing it here makes the check below
    // cover just the saves that fail.
    saved = 0;
    model_->update(entry("Kafka", {}, 2));
    // Neither change is awaited, so the failure arrives when the model already holds both. Going
    // back by a single step would leave one of them in place.
    model_->dismiss(model_->suggestions().front());
    EXPECT_FALSE(settle());
    EXPECT_EQ(model_->entries(), before.entries);
    EXPECT_EQ(model_->suggestions(), before.suggestions);
    // If the key stayed after the rollback, the restored suggestion would be ignored the next time
    // it was recorded.
    EXPECT_TRUE(model_->dismissedSuggestionKeys().empty());
    EXPECT_FALSE(failures_.empty());
    for (const std::string& failure : failures_) EXPECT_EQ(failure, "Vocabulary could not be saved.");
    EXPECT_EQ(saved, 0);
    EXPECT_TRUE(sink->contains("Vocabulary save failed"));

    // The file in the folder's place has to go first, or the folder could not be created. With the
    // folder back, writes work again.
    fs::remove(dir_.path());
    fs::create_directory(dir_.path());
    // Repeats the change that was taken back, to show that an earlier failure does not block later
    // saves.
    model_->update(entry("Kafka", {}, 2));
    EXPECT_TRUE(settle());
    EXPECT_GT(saved, 0);
    EXPECT_EQ(onDisk().entries.size(), 2u);
    EXPECT_EQ(onDisk().entries, model_->entries());
}

TEST_F(VocabularyModelTest, ASaveStartedDuringTheLoadWaitsForIt) {
    VocabularyDocument stored;
    stored.entries = {entry("Stored", {}, 1)};
    fs::path other = dir_ / "other";
    fs::create_directories(other);
    // Writes the file directly under the name the store reads, so that the model does not know its
    // content until the load has run.
    std::ofstream(other / "vocabulary.json") << stored.jsonText();

    VocabularyModel model(std::make_shared<VocabularyStore>(other), executor_);
    auto loading = model.load();
    loading.start(executor_);
    // The model is still empty at this point. A save that did not wait for the load would write
    // that empty list over "Stored".
    auto save = model.persist();  // before the load has read the file
    // Waits for both, because this local model has no fixture destructor to finish its coroutines.
    ASSERT_TRUE(executor_.runUntil([&] { return save->isDone() && loading.isDone(); }));
    EXPECT_TRUE(save->result());
    EXPECT_EQ(model.entries(), stored.entries);
    EXPECT_EQ(VocabularyStore(other).load().entries, stored.entries);
}

TEST_F(VocabularyModelTest, AnUnreadableFileIsKeptAsideByTheLoadAndNewWordsSaved) {
    fs::path other = dir_ / "other";
    fs::create_directories(other);
    // Not valid JSON, so the load cannot read any words from it.
    std::ofstream(other / "real.json") << "{damaged";
    fs::create_symlink("real.json", other / "vocabulary.json");

    auto store = std::make_shared<VocabularyStore>(other);
    VocabularyModel model(store, executor_);
    auto loading = model.load();
    loading.start(executor_);
    ASSERT_TRUE(executor_.runUntil([&] { return loading.isDone(); }));
    // A damaged file is not an error for the caller: the model starts empty and reports where the
    // old content went.
    EXPECT_NO_THROW(loading.result());
    EXPECT_TRUE(model.entries().empty());
    ASSERT_TRUE(model.setAsideFile().has_value()) << "known before anything is written";
    // The damaged file behind the user's link goes aside beside itself.
    EXPECT_EQ(base::fs::readTextFile(*model.setAsideFile()), "{damaged");
    // The name is built from the link's target, real.json, and not from vocabulary.json.
    EXPECT_TRUE(model.setAsideFile()->filename().string().starts_with("real.unreadable-"));

    model.update(entry("Postgres", {}, 1));
    auto save = model.persist();
    ASSERT_TRUE(executor_.runUntil([&] { return save->isDone(); }));
    EXPECT_TRUE(save->result());
    EXPECT_TRUE(fs::is_symlink(other / "vocabulary.json")) << "the link stays";
    EXPECT_EQ(VocabularyStore(other).load().entries, model.entries()) << "written where the link leads";
    // Checked again after the save, which must write a new real.json and leave the copy with the
    // user's old content alone.
    EXPECT_EQ(base::fs::readTextFile(*model.setAsideFile()), "{damaged");
    EXPECT_EQ(VocabularyStore(other).load().entries.size(), 1u);
}

TEST_F(VocabularyModelTest, ASaveAfterTheModelIsGoneWritesNothing) {
    set({entry("Postgres", {}, 1)});
    // The save is started but has not run yet, since nothing drives the executor before the model
    // is gone.
    auto pending = model_->persist();
    model_->setEntries({});
    // The waiting save must notice that its model no longer exists. It ends with false instead of
    // touching freed memory, and the file keeps its one word rather than the empty list assigned
    // above.
    model_.reset();
    ASSERT_TRUE(executor_.runUntil([&] { return pending->isDone(); }));
    EXPECT_FALSE(pending->result());
    EXPECT_EQ(onDisk().entries.size(), 1u);
}

}  // namespace
