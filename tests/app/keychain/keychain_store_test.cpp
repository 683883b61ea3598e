// The cloud key in a real Secret Service (a private gnome-keyring).

#include "app/keychain/keychain_store.h"

#include <gtest/gtest.h>
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include "platform/keychain/secret_store.h"
#include "support/common/poll.h"
#include "support/dbus/secret_service.h"

namespace vantoril::app {
namespace {

// GoogleTest takes ownership of the environment, so nothing here may delete it. Registering from a
// static initializer puts its setup ahead of the first test; the variable exists to make that call
// happen.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new test_support::SecretServiceEnvironment);

class KeychainStoreTest : public ::testing::Test {
protected:
    // Each test has its own application id, so no test sees another's item.
    const std::string applicationID =
        std::string("app.vantoril.tests.") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Must stay below applicationID: members are initialized in declaration order, and this one is
    // built from it.
    KeychainStore keychain{applicationID};

    void SetUp() override {
        // The keyring needs a moment to claim its name and unlock its collection.
        ASSERT_TRUE(test_support::pollUntil(
            [&] {
                // A KeychainError means the service is not ready yet, so the poll tries again
                // every 50 ms for up to 15 seconds. The probe item is removed before success is
                // reported, which leaves the test's keyring as it was.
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
};

TEST_F(KeychainStoreTest, StoresTrimmedKeysReplacesAndRemoves) {
    EXPECT_EQ(keychain.openAIKey(), "");  // never stored: empty, no error

    keychain.setOpenAIKey("  sk-first\n");
    EXPECT_EQ(keychain.openAIKey(), "sk-first");

    keychain.setOpenAIKey("sk-second");
    EXPECT_EQ(keychain.openAIKey(), "sk-second");
    // Stored under the application's service and the fixed account, as one item.
    EXPECT_EQ(platform::SecretStore(applicationID).read(applicationID, "openai-api-key"), "sk-second");

    // The last character of the second string is an em space, so trimming has to know Unicode
    // whitespace as well as ASCII. A real key is saved before each blank one, so an empty result
    // shows that the blank save removed it.
    for (const char* empty : {"", " \t\r\n\u2003"}) {
        keychain.setOpenAIKey("sk-again");
        keychain.setOpenAIKey(empty);
        EXPECT_EQ(keychain.openAIKey(), "") << "after saving " << ::testing::PrintToString(empty);
    }
}

TEST_F(KeychainStoreTest, FailedSaveKeepsTheOldKey) {
    keychain.setOpenAIKey("sk-working");
    // One byte over the limit, and made of letters so that trimming cannot bring it back within
    // the limit.
    EXPECT_THROW(keychain.setOpenAIKey(std::string(platform::SecretStore::kMaximumSecretBytes + 1, 'k')),
                 platform::KeychainError);
    EXPECT_EQ(keychain.openAIKey(), "sk-working");
}

// Items with the key's attributes, in every collection. Counted by their
// D-Bus paths: a search that returns items makes a proxy for each, and the
// library never frees part of what that makes.
int storedKeyItems(const std::string& applicationID) {
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr);
    if (!service) return -1;
    // The table has no destroy functions and borrows its strings, so applicationID must outlive it
    // and the final unref frees none of them.
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(applicationID.c_str()));
    g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>("openai-api-key"));
    gchar** unlocked = nullptr;
    gchar** locked = nullptr;
    // Stays -1 when the search fails, so a failure cannot be mistaken for a count of zero.
    int count = -1;
    if (secret_service_search_for_dbus_paths_sync(service, nullptr, attributes, nullptr, &unlocked, &locked, nullptr)) {
        // Matches come back in two lists, unlocked and locked, and either may be null. One
        // unlocked path and no locked list give 1.
        count = static_cast<int>((unlocked ? g_strv_length(unlocked) : 0) + (locked ? g_strv_length(locked) : 0));
    }
    g_strfreev(unlocked);
    g_strfreev(locked);
    g_hash_table_unref(attributes);
    g_object_unref(service);
    return count;
}

TEST_F(KeychainStoreTest, AnOldKeyInAnotherCollectionGoesOnceTheNewOneIsStored) {
    SecretSchema* schema =
        secret_schema_new(applicationID.c_str(), SECRET_SCHEMA_NONE, "service", SECRET_SCHEMA_ATTRIBUTE_STRING,
                          "account", SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);
    GError* error = nullptr;
    // The session collection stands apart from the one the store writes to, so saving there does
    // not simply overwrite this item. The attributes equal those of the real key, which is how the
    // save can find it.
    ASSERT_TRUE(secret_password_store_sync(schema, SECRET_COLLECTION_SESSION, "old key", "sk-old", nullptr, &error,
                                           "service", applicationID.c_str(), "account", "openai-api-key", nullptr))
        << (error ? error->message : "");
    secret_schema_unref(schema);
    keychain.setOpenAIKey("sk-new");
    // Two would mean the old item survived beside the new one.
    EXPECT_EQ(storedKeyItems(applicationID), 1);
    EXPECT_EQ(keychain.openAIKey(), "sk-new");
}

TEST_F(KeychainStoreTest, ValueThatIsNotTextFailsWithStatusZero) {
    // Written through SecretStore directly, under the service and account that KeychainStore
    // reads. The explicit length makes a string of exactly two bytes, and neither 0xff nor 0xfe
    // can occur in UTF-8.
    platform::SecretStore(applicationID).store(applicationID, "openai-api-key", "raw", std::string("\xff\xfe", 2));
    try {
        keychain.openAIKey();
        FAIL() << "read bytes that are not UTF-8 as a key";
    } catch (const platform::KeychainError& error) {
        EXPECT_EQ(error.status(), 0);
        EXPECT_STREQ(error.what(), "Keyring error 0");
    }
}

TEST_F(KeychainStoreTest, TaskFormsRunOffTheCallingThreadAndOutliveTheStore) {
    base::Task<void> save;
    {
        // The store is destroyed at the closing brace, before the wait, so the task must not
        // depend on it being alive.
        const KeychainStore shortLived(applicationID);
        save = shortLived.saveOpenAIKey(" sk-task ");
    }
    // The save has to finish before the read starts, or the read could find no key yet. The spaces
    // around the value show that this path trims too.
    save.wait();
    EXPECT_EQ(keychain.readOpenAIKey().wait(), "sk-task");
}

}  // namespace
}  // namespace vantoril::app
