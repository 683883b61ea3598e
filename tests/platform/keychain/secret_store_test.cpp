#include "platform/keychain/secret_store.h"

#include <gtest/gtest.h>

#include "support/common/poll.h"
#include "support/dbus/secret_service.h"

namespace platform {
namespace {

constexpr const char* kApplicationID = "app.vantoril.Vantoril.tests";

const auto* const environment = ::testing::AddGlobalTestEnvironment(new test_support::SecretServiceEnvironment);

class SecretStoreTest : public ::testing::Test {
protected:
    std::unique_ptr<SecretStore> store;

    void SetUp() override {
        // The keyring needs a moment to claim its name and unlock its collection.
        ASSERT_TRUE(test_support::pollUntil(
            [&] {
                try {
                    auto candidate = std::make_unique<SecretStore>(kApplicationID);
                    // Ready once the login collection, created after the
                    // name is claimed, takes an item.
                    candidate->store("probe", "probe", "probe", "ready");
                    candidate->remove("probe", "probe");
                    store = std::move(candidate);
                    return true;
                } catch (const KeychainError&) {
                    return false;
                }
            },
            std::chrono::seconds(15), std::chrono::milliseconds(50)));
    }
};

TEST_F(SecretStoreTest, StoresReadsReplacesAndRemoves) {
    // Names of the form the key store will use; each test uses its own accounts.
    EXPECT_EQ(store->read("app.vantoril.Vantoril", "openai-api-key"), std::nullopt);

    store->store("app.vantoril.Vantoril", "openai-api-key", "Vantoril OpenAI key", "sk-first-000000");
    store->store("app.vantoril.Vantoril", "other-account", "Other", "other value");
    EXPECT_EQ(store->read("app.vantoril.Vantoril", "openai-api-key"), "sk-first-000000");

    // The same service and account replace the value; no second item appears.
    store->store("app.vantoril.Vantoril", "openai-api-key", "Vantoril OpenAI key", "sk-second-11111");
    EXPECT_EQ(store->read("app.vantoril.Vantoril", "openai-api-key"), "sk-second-11111");
    EXPECT_EQ(store->read("app.vantoril.Vantoril", "other-account"), "other value");

    store->remove("app.vantoril.Vantoril", "openai-api-key");
    EXPECT_EQ(store->read("app.vantoril.Vantoril", "openai-api-key"), std::nullopt);
    store->remove("app.vantoril.Vantoril", "openai-api-key");  // nothing left: no error
    EXPECT_EQ(store->read("app.vantoril.Vantoril", "other-account"), "other value");

    // Another application's schema never sees these items.
    const SecretStore other("app.someone.Else");
    EXPECT_EQ(other.read("app.vantoril.Vantoril", "other-account"), std::nullopt);
}

TEST_F(SecretStoreTest, RefusesValuesItCannotHandOut) {
    EXPECT_THROW(store->store("s", "a", "label", std::string(SecretStore::kMaximumSecretBytes + 1, 'k')),
                 KeychainError);
    EXPECT_EQ(store->read("s", "a"), std::nullopt);

    store->store("s", "bytes", "label", std::string("\xff\xfe not text", 11));
    try {
        store->read("s", "bytes");
        FAIL() << "read bytes that are not UTF-8 as text";
    } catch (const KeychainError& error) {
        EXPECT_EQ(error.status(), KeychainError::kInvalidData);
        EXPECT_STREQ(error.what(), "Keyring error 0");
    }
}

}  // namespace
}  // namespace platform
