#pragma once
// Passwords in the user's Secret Service (the desktop keyring). Items carry
// the attributes "service" and "account" under a schema named after the
// application id, so other programs' items never match. Storing replaces the
// item with the same service and account in one step: the old value stays
// until the new one is safely stored.
//
// Values are text of at most maximumSecretBytes bytes; every call has the
// D-Bus call limit of the bus connection.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "platform/keychain/keychain_error.h"

namespace platform {

class SecretStore {
public:
    static constexpr std::size_t kMaximumSecretBytes = 64 * 1024;
    // Most items with one service and account that a store looks through.
    static constexpr std::size_t kMaximumMatchingItems = 64;

    // Connects to the Secret Service on the session bus; throws KeychainError
    // when there is none.
    explicit SecretStore(std::string applicationID);
    ~SecretStore();
    SecretStore(const SecretStore&) = delete;
    SecretStore& operator=(const SecretStore&) = delete;

    // The stored value, or nothing when no item exists. Throws KeychainError.
    std::optional<std::string> read(const std::string& service, const std::string& account) const;
    // Stores the value under service and account, replacing an existing one;
    // only then removes items with the same attributes but another value in
    // other collections, so a failed store leaves the old value readable.
    void store(const std::string& service, const std::string& account, const std::string& label,
               const std::string& secret) const;
    // Removes the item; a missing item is no error.
    void remove(const std::string& service, const std::string& account) const;

private:
    void removeOtherValues(const std::string& service, const std::string& account, const std::string& secret) const;

    struct Connection;
    std::string applicationID_;
    std::unique_ptr<Connection> connection_;
};

}  // namespace platform
