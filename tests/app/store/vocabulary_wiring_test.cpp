// The store over the real vocabulary model and its file in a private folder:
// the start-up reload, the keyword hints, counting uses after a delivery and
// a failed save reaching the notice.

#include <fstream>

#include <gtest/gtest.h>

#include "app/vocabulary/vocabulary_model.h"
#include "app/vocabulary/vocabulary_store.h"
#include "base/fs/files.h"
#include "store_harness.h"

namespace {

using namespace store_test;

// The id is drawn afresh on each call, so two entries with the same term still differ. A test that
// needs the count to start above zero passes it as uses.
core::VocabularyEntry word(std::string term, std::vector<std::string> heardAs, std::int64_t uses = 0) {
    return core::VocabularyEntry(base::UUID::random(), term, heardAs, core::VocabularyScope::everywhere(),
                                 core::VocabularySource::manual, startDate(), uses);
}

class VocabularyWiringTest : public ::testing::Test {
protected:
    StoreHarness h;
    // Members are built in this order and each one needs those above it: the folder comes from the
    // harness, the file store from the folder, and the model from the file store and the harness's
    // executor.
    std::filesystem::path root = h.scratch.path() / "data";
    std::shared_ptr<app::VocabularyStore> vocabularyStore = std::make_shared<app::VocabularyStore>(root);
    app::VocabularyModel vocabulary{vocabularyStore, h.executor};

    // The store under test was handed a bare pointer to vocabulary, so it is taken down here,
    // before the members go.
    ~VocabularyWiringTest() override { h.destroyStore(); }

    app::AppStore& build() {
        return h.build([this](app::AppStoreDependencies& deps) { deps.vocabularyModel = &vocabulary; });
    }

    // Writes the file as an earlier run of the application left it.
    void storeWords(std::vector<core::VocabularyEntry> entries) {
        // A separate store object writes the file, so the shared model can only learn these words
        // by reading the disk.
        app::VocabularyStore writer{root};
        (void)writer.load();
        core::VocabularyDocument document;
        document.entries = std::move(entries);
        writer.save(document);
    }

    core::VocabularyDocument stored() {
        return core::VocabularyDocument::fromJSON(base::fs::readTextFile(root / "vocabulary.json"));
    }

    // The ASSERT here leaves only this helper, not the test that called it, though the failure is
    // still recorded.
    void run(base::Async<void> flow) {
        flow.start(h.executor);
        ASSERT_TRUE(h.runUntil([&] { return flow.isDone(); }));
    }
    // ASSERT macros need a function that returns void; this overload returns the flow's answer, so
    // it uses EXPECT.
    bool run(base::Async<bool> flow) {
        flow.start(h.executor);
        EXPECT_TRUE(h.runUntil([&] { return flow.isDone(); }));
        return flow.result();
    }
};

TEST_F(VocabularyWiringTest, TheReloadLoadsTheStoredWordsIntoTheSharedModel) {
    storeWords({word("Kubernetes", {"kuber netties"}, 2)});
    auto& store = build();
    run(store.reloadPersistentState());
    ASSERT_EQ(vocabulary.entries().size(), 1u);
    EXPECT_EQ(vocabulary.entries()[0].term, "Kubernetes");
    EXPECT_EQ(store.notice(), std::nullopt);
}

TEST_F(VocabularyWiringTest, AMatchedAliasCountsAUseAndIsSavedWhileNoMatchChangesNothing) {
    storeWords({word("Kubernetes", {"kuber netties"}, 2)});
    auto& store = build();
    run(store.reloadPersistentState());
    const std::string before = base::fs::readTextFile(root / "vocabulary.json");

    // An empty list and an alias that no stored word holds both answer false. Comparing the whole
    // file text then shows that no count or other field moved.
    EXPECT_FALSE(run(store.recordVocabularyUse({})));
    EXPECT_FALSE(run(store.recordVocabularyUse({core::TranscriptAlias("open ai", "OpenAI")})));
    EXPECT_EQ(base::fs::readTextFile(root / "vocabulary.json"), before);

    // The stored count of 2 becomes 3, checked in the model and again in the file read from disk.
    EXPECT_TRUE(run(store.recordVocabularyUse({core::TranscriptAlias("kuber netties", "Kubernetes")})));
    EXPECT_EQ(vocabulary.entries()[0].useCount, 3);
    ASSERT_EQ(stored().entries.size(), 1u);
    EXPECT_EQ(stored().entries[0].useCount, 3);
}

TEST_F(VocabularyWiringTest, AFailedSaveIsALastingWarningAndTheCountStaysAsSaved) {
    storeWords({word("Kubernetes", {"kuber netties"})});
    auto& store = build();
    run(store.reloadPersistentState());
    const int saved = vocabulary.entries()[0].useCount;
    // The data folder turns into a file: the save cannot write there.
    std::filesystem::remove_all(root);
    std::ofstream(root) << "not a folder";

    // The answer is true although the save fails: it tells that a word was matched, not that the
    // count reached the disk.
    EXPECT_TRUE(run(store.recordVocabularyUse({core::TranscriptAlias("kuber netties", "Kubernetes")})));
    ASSERT_TRUE(h.runUntil([&] { return !store.warnings().empty(); }));
    EXPECT_EQ(store.warnings(),
              std::vector<std::string>{"Vocabulary could not be saved to " + (root / "vocabulary.json").string() +
                                       "; the last change was undone"});
    EXPECT_EQ(store.notice(), std::nullopt);
    // The word was stored with no uses, so the count must be back at 0, not left at 1.
    EXPECT_EQ(vocabulary.entries()[0].useCount, saved) << "what the page shows is what is saved";
}

}  // namespace
