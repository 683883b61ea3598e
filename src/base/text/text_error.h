#pragma once
// The error thrown by base::text: a regular expression that does not compile,
// or an ICU service that could not be opened at all.

#include <string>

#include "base/error/error.h"

namespace base::text {

class TextError : public base::Error {
public:
    enum class Kind { invalidPattern, serviceUnavailable };

    // invalidPattern: message names the pattern and ICU's reason.
    static TextError invalidPattern(const std::string& pattern, const std::string& reason);
    // serviceUnavailable: an ICU object (collator, formatter, normaliser) failed to open.
    static TextError serviceUnavailable(const std::string& service, const std::string& reason);

    Kind kind() const noexcept { return kind_; }

private:
    TextError(Kind kind, const std::string& message);
    Kind kind_;
};

}  // namespace base::text
