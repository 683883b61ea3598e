/*
 * Hands base::Error the domain, status and text, with default text for an empty message.
 */
#include "platform/keychain/keychain_error.h"

namespace platform {

KeychainError::KeychainError(int status, const std::string& message)
    : base::Error(kDomain, "status", status, message.empty() ? "Keyring error " + std::to_string(status) : message) {}

}  // namespace platform
