// The cloud key through a real Secret Service (a private keyring): what the
// start-up notes and what saving a key does to the store.

#include <gtest/gtest.h>

#include "app/keychain/keychain_store.h"
#include "core/catalog/vantoril_models.h"
#include "platform/keychain/secret_store.h"
#include "store_harness.h"
#include "support/dbus/secret_service.h"

namespace {

using namespace store_test;
using app::RecordingPhase;
using Kind = app::ModelRuntimeState::Status::Kind;

const auto* const environment = ::testing::AddGlobalTestEnvironment(new test_support::SecretServiceEnvironment);

class CloudKeyTest : public ::testing::Test {
protected:
    // Each test has its own application id, so no test sees another's item.
    const std::string applicationID =
        std::string("app.vantoril.tests.store.") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    app::KeychainStore keychain{applicationID};
    StoreHarness h;

    void SetUp() override {
        // The keyring needs a moment to claim its name and unlock its collection.
        ASSERT_TRUE(test_support::pollUntil(
            [&] {
                try {
                    platform::SecretStore probe(applicationID);
                    probe.store("probe", "probe", "probe", "ready");
                    probe.remove("probe", "probe");
                    return true;
                } catch (const platform::KeychainError&) {
                    return false;
                }
            },
            std::chrono::seconds(15), std::chrono::milliseconds(50)));
    }
    ~CloudKeyTest() override { h.destroyStore(); }

    app::AppStore& build() {
        return h.build([this](app::AppStoreDependencies& deps) { deps.keychain = &keychain; });
    }

    void startUp(app::AppStore& store) {
        store.bootstrap();
        ASSERT_TRUE(h.runUntil([&] { return store.modelStates().size() == core::VantorilModels::all().size(); }));
    }

    void run(base::Async<void> flow) {
        flow.start(h.executor);
        ASSERT_TRUE(h.runUntil([&] { return flow.isDone(); }));
    }

    Kind cloudStatus(app::AppStore& store) {
        return store.modelStates().at(core::VantorilModels::cloud().front().id).status.kind();
    }
};

TEST_F(CloudKeyTest, TheStartUpNotesAStoredKeyAndCountsAnUnreadableOneAsNone) {
    struct Case {
        const char* name;
        std::optional<std::string> stored;
        bool hasKey;
    } cases[] = {
        {"none", std::nullopt, false},
        {"stored", std::string("sk-test"), true},
        {"not text", std::string("\xff\xfe", 2), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::SecretStore secrets(applicationID);
        secrets.remove(applicationID, app::KeychainStore::kOpenAIAccount);
        if (c.stored) secrets.store(applicationID, app::KeychainStore::kOpenAIAccount, "key", *c.stored);
        auto& store = build();
        startUp(store);
        EXPECT_EQ(store.hasOpenAIKey(), c.hasKey);
        EXPECT_EQ(cloudStatus(store), c.hasKey ? Kind::configured : Kind::notInstalled);
        h.destroyStore();
    }
}

TEST_F(CloudKeyTest, SavingAndRemovingAKeyUpdateTheStoreAndTheModels) {
    auto& store = build();
    startUp(store);
    store.setOpenAICredentialState(app::OpenAICredentialState::valid());

    run(store.saveOpenAIKey("  sk-new\n"));
    EXPECT_EQ(keychain.openAIKey(), "sk-new");
    EXPECT_TRUE(store.hasOpenAIKey());
    EXPECT_EQ(store.openAICredentialState(), app::OpenAICredentialState::unchecked());
    EXPECT_EQ(store.notice(), "OpenAI key saved in Keychain");
    EXPECT_EQ(cloudStatus(store), Kind::configured);

    run(store.saveOpenAIKey(" "));
    EXPECT_EQ(keychain.openAIKey(), "");
    EXPECT_FALSE(store.hasOpenAIKey());
    EXPECT_EQ(store.notice(), "OpenAI key removed");
    EXPECT_EQ(cloudStatus(store), Kind::notInstalled);
}

TEST_F(CloudKeyTest, AFailedSaveIsShownAndKeepsTheStoredKey) {
    keychain.setOpenAIKey("sk-working");
    auto& store = build();
    startUp(store);
    const std::string tooLong(platform::SecretStore::kMaximumSecretBytes + 1, 'k');
    for (bool recording : {false, true}) {
        SCOPED_TRACE(recording);
        store.setRecordingPhase(recording ? RecordingPhase::recording(startDate()) : RecordingPhase::idle());
        run(store.saveOpenAIKey(tooLong));
        EXPECT_EQ(keychain.openAIKey(), "sk-working");
        EXPECT_TRUE(store.hasOpenAIKey());
        ASSERT_TRUE(store.notice().has_value());
        EXPECT_EQ(store.recordingPhase().is(RecordingPhase::Kind::failed), !recording);
    }
}

}  // namespace
