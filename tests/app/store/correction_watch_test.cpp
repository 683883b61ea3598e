// The store's watch for corrections after a paste: the real edit observer
// (its desktop reached through its environment functions) feeding the real
// vocabulary model, as long as learning from edits is on.

#include "action_fixture.h"
#include "app/delivery/clock_sleep.h"
#include "app/delivery/insertion_edit_observer.h"

namespace {

using namespace store_test;

struct Field final : app::ObservedField {
    bool isSameField(const app::ObservedField& other) const override {
        return dynamic_cast<const Field*>(&other) != nullptr;
    }
};

class CorrectionWatchTest : public ActionFixture {
protected:
    // The field the dictation went into, as the user left it.
    std::string fieldText = "we use the Postgres database";
    app::InsertionEditObserver observer{
        h.executor,
        app::InsertionEditEnvironment{
            .isAccessibilityTrusted = [] { return true; },
            .frontmostBundleIdentifier = [] { return std::optional<std::string>("org.gnome.TextEditor"); },
            .captureFocusedElement = [](const std::string&) -> std::shared_ptr<app::ObservedField> {
                return std::make_shared<Field>();
            },
            .readValue = [this](const app::ObservedField&) -> std::optional<std::string> { return fieldText; },
            .sleep = [this](base::Clock::Duration d) { return app::sleepQuietly(&h.clock, d); },
        },
        std::chrono::seconds(60)};

    void SetUp() override {
        h.preferences.setLearnFromEdits(true);
        run(vocabulary.load());
    }
    // A save a report started finishes on its own thread and reports to the
    // executor, which must still be there: one more save, queued behind it,
    // ends only after it.
    void TearDown() override {
        auto drained = vocabulary.persist();
        ASSERT_TRUE(h.runUntil([&] { return drained->isDone(); }));
    }

    app::AppStore& build() {
        return ActionFixture::build([this](app::AppStoreDependencies& deps) { deps.editObserver = &observer; });
    }

    void paste(app::AppStore& store) {
        store.observeInsertionEdits("we use the post gress database", "org.gnome.TextEditor", "Text Editor");
        h.executor.runUntilIdle();
        ASSERT_TRUE(observer.isPending());
    }
    void letTheWaitPass() {
        ASSERT_TRUE(h.clock.waitForPendingTimers(1));
        h.advance(std::chrono::seconds(60));
        ASSERT_TRUE(h.runUntil([&] { return !observer.isPending(); }));
    }
};

TEST_F(CorrectionWatchTest, ACorrectionAfterThePasteBecomesASuggestion) {
    auto& store = build();
    paste(store);
    letTheWaitPass();
    ASSERT_EQ(vocabulary.suggestions().size(), 1u);
    EXPECT_EQ(vocabulary.suggestions()[0].term, "Postgres");
    EXPECT_EQ(vocabulary.suggestions()[0].heardAs, "post gress");
}

TEST_F(CorrectionWatchTest, AReportAfterLearningWasSwitchedOffIsDropped) {
    auto& store = build();
    paste(store);
    // The setting is read when the report arrives (the reaction that would
    // stop the watch is taken away so the report still comes).
    h.preferences.onLearnFromEditsChange = nullptr;
    h.preferences.setLearnFromEdits(false);
    letTheWaitPass();
    EXPECT_TRUE(vocabulary.suggestions().empty());
}

TEST_F(CorrectionWatchTest, SwitchingLearningOffStopsTheWatch) {
    auto& store = build();
    paste(store);
    h.preferences.setLearnFromEdits(false);
    EXPECT_FALSE(observer.isPending());
    h.advance(std::chrono::seconds(60));
    EXPECT_TRUE(vocabulary.suggestions().empty());
}

TEST_F(CorrectionWatchTest, AReportAfterTheStoreWentIsIgnored) {
    auto& store = build();
    paste(store);
    h.destroyStore();
    letTheWaitPass();
    EXPECT_TRUE(vocabulary.suggestions().empty());
}

}  // namespace
