// Update control: the configuration test, the unconfigured path this system
// ships with, and the queued check of a configured build.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>

#include "app/shell/update_controller.h"

namespace {

namespace app = vantoril::app;

// 32 bytes of base64.
constexpr const char* kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// Builds the two-entry map a configuration is read from. Only the presence and text of these
// entries vary between the cases, so a rejection comes from one of the two values or from a
// missing one.
std::map<std::string, std::string> info(std::string feed, std::string key) {
    return {{app::UpdateConfiguration::kFeedURLKey, std::move(feed)},
            {app::UpdateConfiguration::kPublicKeyKey, std::move(key)}};
}

TEST(UpdateConfiguration, AcceptsOnlyHttpsAndA32ByteKey) {
    struct Case {
        std::map<std::string, std::string> info;
        bool accepted;
    };
    // The key is judged by its decoded length. All three lengths tried here are 44 characters, so
    // 11 groups give 33 bytes less one per "=" sign: one sign leaves 32, two leave 31, none leaves
    // 33. The last key swaps the sign for a character outside the base64 alphabet. Whitespace
    // around a good key is tolerated, while the scheme must be lowercase.
    const Case cases[] = {
        {info("https://updates.example/feed.xml", kKey), true},
        {info("https://updates.example/feed.xml", std::string("  ") + kKey + "\n"), true},
        {info("http://updates.example/feed.xml", kKey), false},
        {info("HTTPS://updates.example/feed.xml", kKey), false},
        {info("https://updates.example/feed.xml", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg=="), false},  // 31
        {info("https://updates.example/feed.xml", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g"), false},  // 33
        {info("https://updates.example/feed.xml", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8*"), false},
        {{{app::UpdateConfiguration::kFeedURLKey, "https://updates.example/"}}, false},
        {{}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(app::UpdateConfiguration::fromInfo(c.info).has_value(), c.accepted) << c.info.begin()->second;
    }
}

class FakeUpdater : public app::AppUpdater {
public:
    bool canCheckForUpdates() const override { return canCheck; }
    void checkForUpdates() override { ++checks; }
    void observeCanCheckForUpdates(std::function<void()> handler) override { onChange = std::move(handler); }
    // Stores the value before calling the handler, because the handler is expected to read it back
    // through canCheckForUpdates.
    void setCanCheck(bool value) {
        canCheck = value;
        if (onChange) onChange();
    }
    bool canCheck = false;
    int checks = 0;
    std::function<void()> onChange;
};

// Each controller lacks exactly one thing: the info, the factory or an https feed. All three must
// give the same issue text, and neither start nor a check may reach the factory, so the shared
// count stays 0.
TEST(UpdateController, WithoutFactoryOrFeedNothingStartsAndChecksAnswerFalse) {
    int made = 0;
    auto factory = [&] {
        ++made;
        return std::make_shared<FakeUpdater>();
    };
    app::UpdateController noInfo(std::nullopt, factory);
    app::UpdateController noFactory(info("https://u.example/f", kKey), nullptr);
    app::UpdateController badFeed(info("http://u.example/f", kKey), factory);
    for (auto* controller : {&noInfo, &noFactory, &badFeed}) {
        controller->start();
        EXPECT_FALSE(controller->checkForUpdates());
        EXPECT_FALSE(controller->hasUpdater());
        EXPECT_EQ(controller->configurationIssue(), "Updates are not configured in this build.");
    }
    EXPECT_EQ(made, 0);
}

TEST(UpdateController, MakesOneUpdaterAndServesAQueuedCheckOnce) {
    auto updater = std::make_shared<FakeUpdater>();
    int made = 0;
    app::UpdateController controller(info("https://u.example/f", kKey), [&] {
        ++made;
        return updater;
    });
    EXPECT_FALSE(controller.configurationIssue());
    // A check before start makes the updater, then queues while none is possible.
    EXPECT_TRUE(controller.checkForUpdates());
    // A second check while none is possible must not queue twice: the first change to true below
    // raises the count to 1, not 2.
    EXPECT_TRUE(controller.checkForUpdates());
    controller.start();
    EXPECT_EQ(made, 1);
    EXPECT_EQ(updater->checks, 0);
    updater->setCanCheck(true);
    EXPECT_EQ(updater->checks, 1);
    // Going unavailable and available again would repeat the check if the queue were not emptied
    // when it was served.
    updater->setCanCheck(false);
    updater->setCanCheck(true);
    EXPECT_EQ(updater->checks, 1);
    EXPECT_TRUE(controller.checkForUpdates());
    EXPECT_EQ(updater->checks, 2);
}

TEST(UpdateController, AChangeAfterTheControllerWentIsIgnored) {
    auto updater = std::make_shared<FakeUpdater>();
    {
        app::UpdateController controller(info("https://u.example/f", kKey), [&] { return updater; });
        // Leaves a check queued, so the later change would run it if a handler still acted for the
        // destroyed controller. The test's own pointer keeps the updater alive past that point.
        EXPECT_TRUE(controller.checkForUpdates());
    }
    updater->setCanCheck(true);
    EXPECT_EQ(updater->checks, 0);
}

}  // namespace
