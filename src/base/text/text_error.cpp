/*
 * Builds the exceptions of base::text: each factory words a message and passes it with its Kind to
 * the private constructor, which gives the base class a label and number for that kind. The number
 * is the enumerator's value, so reordering Kind changes it.
 */
#include "base/text/text_error.h"

namespace base::text {

namespace {
const char* labelOf(TextError::Kind kind) {
    switch (kind) {
        case TextError::Kind::invalidPattern: return "invalidPattern";
        case TextError::Kind::serviceUnavailable: return "serviceUnavailable";
    }
    // Reached only by a value outside the enumerators.
    return "unknown";
}
}  // namespace

TextError::TextError(Kind kind, const std::string& message)
    : base::Error("base.TextError", labelOf(kind), static_cast<int>(kind), message), kind_(kind) {}

TextError TextError::invalidPattern(const std::string& pattern, const std::string& reason) {
    return TextError(Kind::invalidPattern, "Invalid regular expression \"" + pattern + "\": " + reason);
}

TextError TextError::serviceUnavailable(const std::string& service, const std::string& reason) {
    return TextError(Kind::serviceUnavailable, "Unicode service unavailable (" + service + "): " + reason);
}

}  // namespace base::text
