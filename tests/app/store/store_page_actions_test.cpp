// The store behind the Home and History pages' interfaces: what each page
// action leaves in the store and the preferences.

#include <atomic>
#include <thread>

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
            while (hangs) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ++answered;
            if (fails) throw std::runtime_error("no sound server");
            if (late) return {{"late-mic", "Late Microphone", true}};
            return {{"usb-mic", "USB Microphone", true}};
        }
        std::atomic<int> listings{0};
        std::atomic<int> answered{0};
        std::atomic<bool> fails{false};
        std::atomic<bool> hangs{false};  // a sound server that does not answer
        std::atomic<bool> late{false};
    } devices;
    std::vector<app::AppRule> editedRules;

    // The store goes before the services it calls.
    ~StorePageActionsTest() override { h.destroyStore(); }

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
    // The refresh looks for the listing every 20 ms of the store's clock.
    auto tick = [&] { h.advance(std::chrono::milliseconds(20)); };
    ASSERT_TRUE(h.runUntil([&] {
        tick();
        return store.inputDevices().size() == 1;
    }));
    EXPECT_EQ(store.inputDevices()[0].name, "USB Microphone");

    devices.fails = true;
    actions.refreshMicrophones();
    ASSERT_TRUE(h.runUntil([&] {
        tick();
        return store.inputDevices().empty();
    }));
    EXPECT_EQ(devices.listings, 2);
    EXPECT_EQ(store.notice(), std::nullopt);
}

// A sound server that does not answer: the refresh gives up after 5 s and
// keeps the list it had; the answer that comes later is never applied.
TEST_F(StorePageActionsTest, ARefreshGivesUpOnASilentSoundServerAndNeverAppliesItsLateAnswer) {
    auto& store = build();
    store.setInputDevices({{"usb-mic", "USB Microphone", true}});
    devices.hangs = true;
    store.refreshInputDevices();
    ASSERT_TRUE(h.runUntil([&] { return devices.listings == 1; }));
    h.advance(std::chrono::milliseconds(4900));
    h.advance(std::chrono::milliseconds(200));
    devices.late = true;
    devices.hangs = false;
    // Long enough in real time for the listing's thread to answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (int i = 0; i < 20; ++i) h.advance(std::chrono::milliseconds(20));
    ASSERT_EQ(store.inputDevices().size(), 1u);
    EXPECT_EQ(store.inputDevices()[0].name, "USB Microphone");
}

// A listing left behind by a refresh still calls the store's services:
// the store waits for it before it goes, so nothing calls them after.
TEST_F(StorePageActionsTest, AStoreThatGoesWaitsForTheListingItStoppedWaitingFor) {
    auto& store = build();
    devices.hangs = true;
    store.refreshInputDevices();
    ASSERT_TRUE(h.runUntil([&] { return devices.listings == 1; }));
    h.advance(std::chrono::milliseconds(5100));  // the refresh gives up on it
    std::jthread serverAnswersLate([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        devices.hangs = false;
    });
    h.destroyStore();
    EXPECT_EQ(devices.answered, 1) << "the listing still ran after the store had gone";
}

}  // namespace
