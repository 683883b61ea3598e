// The cloud key through a real Secret Service (a private keyring): what the
// start-up notes and what saving a key does to the store.

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "app/keychain/keychain_store.h"
#include "core/catalog/vantoril_models.h"
#include "platform/keychain/secret_store.h"
#include "store_harness.h"
#include "support/cloud_server/cloud_server.h"
#include "support/dbus/secret_service.h"

namespace {

using namespace store_test;
using app::RecordingPhase;
using StatusKind = app::ModelRuntimeState::Status::Kind;

// Initialising this constant makes the call before main starts the tests, early enough for
// GoogleTest to set the environment up ahead of the first one. GoogleTest takes ownership and
// deletes the object, so nothing here may.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new test_support::SecretServiceEnvironment);

// The test thread pumps the harness's executor through run() and runUntil(), while the service's
// responder may block on the gate, so a check can be kept in flight as the test goes on. The
// harness is declared after the keychain, the service and the gate because its options reach them
// through this; members are destroyed in reverse order, so it goes first.
class CloudKeyTest : public ::testing::Test {
protected:
    // Each test has its own application id, so no test sees another's item.
    const std::string applicationID =
        std::string("app.vantoril.tests.store.") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    app::KeychainStore keychain{applicationID};
    // The credential check goes to a loopback service that accepts one key
    // and can hold its answer until the test lets it go.
    test_support::CloudServer service;
    // Guards holding and held, which the test and the responder both touch.
    std::mutex gateMutex;
    std::condition_variable gateChanged;
    bool holding = false;
    // Counts requests that reached the responder, also those answered at once, and is never set
    // back. waitForHeldRequest() therefore only tells something about the first request of a test.
    int held = 0;
    std::string acceptedKey = "sk-good";
    StoreHarness h{[this](app::TranscriptionCoordinatorOptions& options) {
        options.cloudAPIBaseURL = service.baseUrl();
        // The key is read from the keyring at each call, so a check started after a save uses the
        // new key without a new coordinator.
        options.cloudAPIKeyProvider = [this] { return keychain.openAIKey(); };
    }};

    void SetUp() override {
        service.setResponder([this](const test_support::CloudRequest& request) {
            std::unique_lock lock(gateMutex);
            ++held;
            gateChanged.notify_all();
            // The wait gives the mutex up while it blocks, so the test can still look at held and
            // open the gate. With holding false it returns at once. The key is compared only after
            // the wait.
            gateChanged.wait(lock, [&] { return !holding; });
            // The whole header has to match, for example "Bearer sk-good". Anything else gets a
            // 401 whose message the validation test looks for in the store's state.
            if (request.header("authorization") != "Bearer " + acceptedKey) {
                return test_support::CloudReply::json(
                    R"({"error":{"message":"Incorrect API key provided","type":"invalid_request_error"}})", 401);
            }
            return test_support::CloudReply::json(R"({"object":"list","data":[]})");
        });
        // The keyring needs a moment to claim its name and unlock its collection.
        ASSERT_TRUE(test_support::pollUntil(
            [&] {
                try {
                    platform::SecretStore probe(applicationID);
                    // Writing and removing must both work before a test begins. A KeychainError
                    // from either counts as not ready yet, and the next try comes 50 ms later, for
                    // at most 15 seconds.
                    probe.store("probe", "probe", "probe", "ready");
                    probe.remove("probe", "probe");
                    return true;
                } catch (const platform::KeychainError&) {
                    return false;
                }
            },
            std::chrono::seconds(15), std::chrono::milliseconds(50)));
    }
    // A destructor's body runs before the members are destroyed, so the store goes while the
    // keychain and the service it was given still exist.
    ~CloudKeyTest() override { h.destroyStore(); }

    app::AppStore& build() {
        // The store gets a pointer to the fixture's own keychain, so a test can check through
        // keychain what the store wrote.
        return h.build([this](app::AppStoreDependencies& deps) { deps.keychain = &keychain; });
    }

    void startUp(app::AppStore& store) {
        store.bootstrap();
        // Start-up is over once each catalogue model has a state. The helpers below look models up
        // with at(), which needs those entries.
        ASSERT_TRUE(h.runUntil([&] { return store.modelStates().size() == core::VantorilModels::all().size(); }));
    }

    void run(base::Async<void> flow) {
        flow.start(h.executor);
        ASSERT_TRUE(h.runUntil([&] { return flow.isDone(); }));
    }

    StatusKind cloudStatus(app::AppStore& store) {
        // Looks at the first cloud model only; cloudStates() is there for checks that must hold
        // for the whole cloud catalogue.
        return store.modelStates().at(core::VantorilModels::cloud().front().id).status.kind();
    }

    // Every cloud model's state, in catalogue order.
    std::vector<app::ModelRuntimeState::Status> cloudStates(app::AppStore& store) {
        std::vector<app::ModelRuntimeState::Status> states;
        for (const auto& descriptor : core::VantorilModels::cloud()) {
            states.push_back(store.modelStates().at(descriptor.id).status);
        }
        return states;
    }

    void holdAnswers() {
        std::lock_guard lock(gateMutex);
        holding = true;
    }
    // The store's task runs on the test's executor: keep it running.
    bool waitForHeldRequest() {
        return h.runUntil([&] {
            std::lock_guard lock(gateMutex);
            return held > 0;
        });
    }
    void releaseAnswers() {
        std::lock_guard lock(gateMutex);
        // The flag changes under the lock before the wake-up, so a blocked responder finds its
        // condition true. Later requests pass without waiting.
        holding = false;
        gateChanged.notify_all();
    }
};

TEST_F(CloudKeyTest, TheStartUpNotesAStoredKeyAndCountsAnUnreadableOneAsNone) {
    // The bytes 0xFF and 0xFE occur in no valid UTF-8 text, so the last case has an item in the
    // keyring and still expects no key.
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
        // The cases share one application id, so the item of the case before must go first.
        secrets.remove(applicationID, app::KeychainStore::kOpenAIAccount);
        // Written through SecretStore directly, so the raw bytes reach the keyring without passing
        // through the store's own saving.
        if (c.stored) secrets.store(applicationID, app::KeychainStore::kOpenAIAccount, "key", *c.stored);
        auto& store = build();
        startUp(store);
        EXPECT_EQ(store.hasOpenAIKey(), c.hasKey);
        EXPECT_EQ(cloudStatus(store), c.hasKey ? StatusKind::configured : StatusKind::notInstalled);
        h.destroyStore();
    }
}

TEST_F(CloudKeyTest, SavingAndRemovingAKeyUpdateTheStoreAndTheModels) {
    auto& store = build();
    startUp(store);
    // Starts from a verdict, so that the fall back to unchecked after the save can be seen.
    store.setOpenAICredentialState(app::OpenAICredentialState::valid());

    // Blanks and the line break around the key are cut: "  sk-new\n" is stored as "sk-new".
    run(store.saveOpenAIKey("  sk-new\n"));
    EXPECT_EQ(keychain.openAIKey(), "sk-new");
    EXPECT_TRUE(store.hasOpenAIKey());
    EXPECT_EQ(store.openAICredentialState(), app::OpenAICredentialState::unchecked());
    EXPECT_EQ(store.notice(), "OpenAI key saved in the keyring");
    EXPECT_EQ(cloudStatus(store), StatusKind::configured);

    // A key of blanks only is nothing once trimmed, and saving it removes the stored one.
    run(store.saveOpenAIKey(" "));
    EXPECT_EQ(keychain.openAIKey(), "");
    EXPECT_FALSE(store.hasOpenAIKey());
    EXPECT_EQ(store.notice(), "OpenAI key removed");
    EXPECT_EQ(cloudStatus(store), StatusKind::notInstalled);
}

TEST_F(CloudKeyTest, AFailedSaveIsShownAndKeepsTheStoredKey) {
    keychain.setOpenAIKey("sk-working");
    auto& store = build();
    startUp(store);
    // One byte over the limit is enough for the save to be refused.
    const std::string tooLong(platform::SecretStore::kMaximumSecretBytes + 1, 'k');
    for (bool recording : {false, true}) {
        SCOPED_TRACE(recording);
        store.setRecordingPhase(recording ? RecordingPhase::recording(startDate()) : RecordingPhase::idle());
        run(store.saveOpenAIKey(tooLong));
        EXPECT_EQ(keychain.openAIKey(), "sk-working");
        EXPECT_TRUE(store.hasOpenAIKey());
        ASSERT_TRUE(store.notice().has_value());
        // Only an idle store may show the failure as its phase. A recording in progress must not
        // be ended by a failed save, so there the notice alone tells of it.
        EXPECT_EQ(store.recordingPhase().is(RecordingPhase::Kind::failed), !recording);
    }
}

}  // namespace

namespace {

TEST_F(CloudKeyTest, ValidationReportsTheServicesVerdictOnTheStoredKey) {
    using Status = app::ModelRuntimeState::Status;
    struct Case {
        const char* name;
        std::optional<std::string> stored;
        app::OpenAICredentialState state;
        std::optional<std::string> notice;
        std::optional<StatusKind> models;  // absent: left as the start-up set them
    } cases[] = {
        {"no key", std::nullopt, app::OpenAICredentialState::invalid("Add an API key first"), std::nullopt,
         std::nullopt},
        {"accepted", std::string("sk-good"), app::OpenAICredentialState::valid(), "OpenAI connection verified",
         StatusKind::ready},
        {"refused", std::string("sk-wrong"), app::OpenAICredentialState::invalid("refused"),
         "OpenAI key could not be verified", StatusKind::failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        keychain.setOpenAIKey(c.stored.value_or(""));
        auto& store = build();
        startUp(store);
        // Taken after start-up, so the case without a key can show that the check left each cloud
        // model as it was.
        const auto before = cloudStates(store);
        store.validateOpenAIKey();
        ASSERT_TRUE(h.runUntil(
            [&] { return store.openAICredentialState().kind() != app::OpenAICredentialState::Kind::checking; }));
        EXPECT_EQ(store.openAICredentialState().kind(), c.state.kind());
        const std::string message = store.openAICredentialState().message();
        // An absent models value equals no status, so the case without a key takes the exact
        // comparison below. The refused case's own text is only a filler: the service's words are
        // searched for instead.
        if (c.models == StatusKind::failed) {
            EXPECT_NE(message.find("Incorrect API key provided"), std::string::npos) << message;
        } else {
            EXPECT_EQ(message, c.state.message());
        }
        EXPECT_EQ(store.notice(), c.notice);
        if (!c.models) {
            EXPECT_EQ(cloudStates(store), before);
        } else {
            for (const auto& status : cloudStates(store)) {
                EXPECT_EQ(status.kind(), *c.models);
                // The models must carry the same message as the credential state.
                if (*c.models == StatusKind::failed) EXPECT_EQ(status, Status::failed(message));
            }
        }
        EXPECT_EQ(store.hasOpenAIKey(), c.stored.has_value());
        h.destroyStore();
    }
}

TEST_F(CloudKeyTest, AKeySavedDuringAValidationIsNotGivenTheOldKeysVerdict) {
    // The old key is the accepted one: a late "valid" for it must not be
    // shown for the new key, which nobody has checked.
    keychain.setOpenAIKey("sk-good");
    auto& store = build();
    startUp(store);
    holdAnswers();
    store.validateOpenAIKey();
    // The request must already be at the service with the old key. Were the new key saved earlier,
    // the check could pick that one up and nothing would be late.
    ASSERT_TRUE(waitForHeldRequest());
    EXPECT_EQ(store.openAICredentialState().kind(), app::OpenAICredentialState::Kind::checking);

    run(store.saveOpenAIKey("sk-newer"));
    EXPECT_EQ(store.openAICredentialState(), app::OpenAICredentialState::unchecked());
    releaseAnswers();
    // Waiting for the old check to end gives its verdict the chance to arrive; without this the
    // expectations below could pass too early.
    const auto check = store.keyValidationTask();
    ASSERT_TRUE(h.runUntil([&] { return check->isDone(); }));

    EXPECT_EQ(store.openAICredentialState(), app::OpenAICredentialState::unchecked());
    EXPECT_EQ(cloudStatus(store), StatusKind::configured);
    EXPECT_EQ(store.notice(), "OpenAI key saved in the keyring");

    // A check of the new key counts again.
    acceptedKey = "sk-newer";
    store.validateOpenAIKey();
    ASSERT_TRUE(h.runUntil([&] { return store.openAICredentialState() == app::OpenAICredentialState::valid(); }));
    EXPECT_EQ(cloudStatus(store), StatusKind::ready);
}

TEST_F(CloudKeyTest, SavingTheDraftEmptiesItOnlyWhenTheKeyWasStored) {
    auto& store = build();
    startUp(store);
    store.setOpenAIKeyDraft("  sk-drafted ");
    store.saveOpenAIKey();
    // This overload hands back no flow to wait for, so the emptied draft marks the end of the
    // save.
    ASSERT_TRUE(h.runUntil([&] { return store.openAIKeyDraft().empty(); }));
    EXPECT_TRUE(store.hasOpenAIKey());
    EXPECT_EQ(keychain.openAIKey(), "sk-drafted");

    const std::string tooLong(platform::SecretStore::kMaximumSecretBytes + 1, 'k');
    store.setOpenAIKeyDraft(tooLong);
    store.saveOpenAIKey();
    // A refused save leaves the draft alone, so the failed phase is the sign to wait for.
    ASSERT_TRUE(h.runUntil([&] { return store.recordingPhase().is(RecordingPhase::Kind::failed); }));
    EXPECT_EQ(store.openAIKeyDraft(), tooLong);
    EXPECT_EQ(keychain.openAIKey(), "sk-drafted");
}

}  // namespace
