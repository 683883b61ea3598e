// The store behind the Home and History pages' interfaces: what each page
// action leaves in the store and the preferences.

#include <atomic>

#include "action_fixture.h"
#include "app/store/store_page_actions.h"

namespace {

using namespace store_test;

class StorePageActionsTest : public ActionFixture {
protected:
    // Devices listed on the refresh's thread; a listing may fail.
    struct Devices final : app::StoreLifecycleServices {
        std::vector<vantoril::capture::AudioInputDevice> inputDevices() override {
            ++listings;
            if (fails) throw std::runtime_error("no sound server");
            return {{"usb-mic", "USB Microphone", true}};
        }
        std::atomic<int> listings{0};
        std::atomic<bool> fails{false};
    } devices;
    std::vector<app::AppRule> editedRules;

    app::AppStore& build() {
        return ActionFixture::build([this](app::AppStoreDependencies& deps) { deps.lifecycle = &devices; });
    }
};

TEST_F(StorePageActionsTest, FixAWordLandsOnTheVocabularyPageWithItsEntry) {
    auto& store = build();
    app::StorePageActions actions(store, &history, nullptr);
    app::HistoryEntry entry;
    entry.id = base::UUID::random();
    entry.text = "the cube net ease cluster";
    history.add(entry, std::nullopt);

    actions.fixWord(entry);
    EXPECT_EQ(store.destination(), app::AppDestination::vocabulary);
    EXPECT_EQ(store.pendingFixWordEntry(), entry);

    actions.openInHistory(entry.id);
    EXPECT_EQ(store.destination(), app::AppDestination::history);
    EXPECT_EQ(history.selectedID(), entry.id);
    EXPECT_EQ(store.pendingFixWordEntry(), std::nullopt);
}

TEST_F(StorePageActionsTest, TheConsentAnswerIsRecordedEitherWay) {
    auto& store = build();
    app::StorePageActions actions(store, &history, nullptr);
    std::vector<bool> switched;
    h.preferences.onDiagnosticsSharingChange = [&](bool on) { switched.push_back(on); };
    actions.setShareDiagnostics(false);  // already off: only the choice
    EXPECT_TRUE(h.preferences.diagnosticsChoiceMade());
    EXPECT_TRUE(switched.empty());
    actions.setShareDiagnostics(true);
    EXPECT_EQ(switched, std::vector<bool>{true});
    h.preferences.onDiagnosticsSharingChange = nullptr;
}

TEST_F(StorePageActionsTest, TheRuleLinkOffersTheFrontApplicationsRuleOnlyWithAppContext) {
    auto& store = build();
    app::StorePageActions actions(store, &history, nullptr,
                                  [this](const app::AppRule& rule) { editedRules.push_back(rule); });
    actions.editRule();  // no other application seen yet
    EXPECT_TRUE(editedRules.empty());
    store.setContextualApplication(app::ExternalApplicationIdentity{"Text Editor", "org.gnome.TextEditor"});
    actions.editRule();
    ASSERT_EQ(editedRules.size(), 1u);
    EXPECT_EQ(editedRules[0].bundleIdentifier, "org.gnome.TextEditor");
    h.preferences.setCaptureAppContext(false);
    actions.editRule();
    EXPECT_EQ(editedRules.size(), 1u);
}

TEST_F(StorePageActionsTest, RefreshingMicrophonesListsOffTheGuiThreadAndAFailureLeavesNone) {
    auto& store = build();
    app::StorePageActions actions(store, &history, nullptr);
    actions.refreshMicrophones();
    EXPECT_TRUE(store.inputDevices().empty());  // not yet: the listing runs elsewhere
    ASSERT_TRUE(h.runUntil([&] { return store.inputDevices().size() == 1; }));
    EXPECT_EQ(store.inputDevices()[0].name, "USB Microphone");

    devices.fails = true;
    actions.refreshMicrophones();
    ASSERT_TRUE(h.runUntil([&] { return store.inputDevices().empty(); }));
    EXPECT_EQ(devices.listings, 2);
    EXPECT_EQ(store.notice(), std::nullopt);
}

}  // namespace
