#pragma once
// Failures of the user's secret store. The description is the store's own
// message when it gave one, otherwise "Keyring error <code>".

#include <string>

#include "base/error/error.h"

namespace platform {

class KeychainError : public base::Error {
public:
    static constexpr const char* kDomain = "VantorilPlatform.KeychainError";

    // Codes of our own, for failures the store itself does not number.
    static constexpr int kInvalidData = 0;   // the stored value is not valid UTF-8
    static constexpr int kTooLarge = -1;     // a value over the size limit
    static constexpr int kUnavailable = -2;  // no secret service could be reached

    KeychainError(int status, const std::string& message = {});

    int status() const noexcept { return code(); }
};

}  // namespace platform
