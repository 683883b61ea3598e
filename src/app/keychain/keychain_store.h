#pragma once
// The cloud service's API key in the user's Secret Service: one item with the
// service attribute set to the application's id and the account
// "openai-api-key". The key never goes to the preferences or to a file.
//
// Every call may wait for D-Bus, for the keyring daemon to start or for an
// unlock prompt (up to the bus's 25 s call limit), so the blocking calls are
// for worker threads only; code on the GUI thread uses the Task forms, which
// run on a thread of their own. The store connects to the Secret Service on
// first use, not when it is made, and tries again after a failed connection.

#include <memory>
#include <string>
#include <string_view>

#include "app/models/application_identity.h"
#include "base/concurrency/task.h"
#include "platform/keychain/keychain_error.h"

namespace vantoril::app {

class KeychainStore {
public:
    // The release id of the application: the schema name and the service attribute.
    static constexpr const char* kApplicationID = app::kApplicationID.data();
    static constexpr const char* kOpenAIAccount = "openai-api-key";

    // applicationID: the schema name and service attribute (tests pass their own).
    explicit KeychainStore(std::string applicationID = kApplicationID);

    // The stored key, or the empty text when none is stored. Throws
    // platform::KeychainError for every other failure (no Secret Service, a
    // locked keyring that stays locked, a value that is not UTF-8 text).
    std::string openAIKey() const;
    // Stores the key without surrounding white space and line breaks,
    // replacing the stored one in one step: until the new key is stored the
    // old one stays readable, and a failed save leaves it in place. An empty
    // key (after trimming) removes the item. Throws platform::KeychainError.
    void setOpenAIKey(std::string_view key) const;

    // The same operations on a thread of their own. The tasks keep what they
    // need alive, so the store may go before they end.
    base::Task<std::string> readOpenAIKey() const;
    base::Task<void> saveOpenAIKey(std::string key) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace vantoril::app
