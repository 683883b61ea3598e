/*
 * Builds the message, code and path of JSON coding errors. An error can be thrown with an empty
 * path where the fault is found, and each enclosing level then calls prefixed() to put its own key
 * or index in front, so the path grows from the inside out. The message is rendered again for each
 * new error from the bare description and the full path.
 */
#include "base/json/coding_error.h"

namespace base::json {

namespace {

std::string messageFor(const std::string& debugDescription, const CodingPath& path) {
    if (path.empty()) return debugDescription;
    return debugDescription + " (coding path: " + describeCodingPath(path) + ")";
}

// Codes the platform gives decoding errors: missing values 4865, corrupt or
// mistyped values 4864.
int codeFor(DecodingError::Kind kind) {
    // Without a default label the compiler can warn when a new Kind is added. A value outside the
    // enumerators ends up with 4864.
    switch (kind) {
        case DecodingError::Kind::keyNotFound:
        case DecodingError::Kind::valueNotFound: return 4865;
        case DecodingError::Kind::typeMismatch:
        case DecodingError::Kind::dataCorrupted: break;
    }
    return 4864;
}

}  // namespace

std::string describeCodingPath(const CodingPath& path) {
    std::string out;
    for (const auto& element : path) {
        if (const auto* key = std::get_if<std::string>(&element)) {
            // The dot goes only before a key that follows something: "entries", 2, "createdAt"
            // gives "entries[2].createdAt", and a leading index gives "[0].name". Keys are not
            // escaped, so a key that itself contains a dot looks like two steps.
            if (!out.empty()) out.push_back('.');
            out += *key;
        } else {
            out += "[" + std::to_string(std::get<std::size_t>(element)) + "]";
        }
    }
    return out;
}

std::string_view toString(DecodingError::Kind kind) noexcept {
    switch (kind) {
        case DecodingError::Kind::typeMismatch: return "typeMismatch";
        case DecodingError::Kind::valueNotFound: return "valueNotFound";
        case DecodingError::Kind::keyNotFound: return "keyNotFound";
        case DecodingError::Kind::dataCorrupted: break;
    }
    return "dataCorrupted";
}

// The base is initialised before the members, so messageFor still reads the path and description
// before they are moved from.
DecodingError::DecodingError(Kind kind, CodingPath codingPath, std::string debugDescription, std::exception_ptr cause)
    : base::Error("Base.JSONDecodingError", std::string(toString(kind)), codeFor(kind),
                  messageFor(debugDescription, codingPath), std::move(cause)),
      kind_(kind),
      codingPath_(std::move(codingPath)),
      debugDescription_(std::move(debugDescription)) {}

DecodingError DecodingError::prefixed(CodingPathElement element) const {
    CodingPath path;
    path.reserve(codingPath_.size() + 1);
    path.push_back(std::move(element));
    path.insert(path.end(), codingPath_.begin(), codingPath_.end());
    // Passes debugDescription_ and not what(), which would already hold the old path and repeat
    // it. The cause is carried along.
    return DecodingError(kind_, std::move(path), debugDescription_, cause());
}

// Kind has a single enumerator, so name and code are fixed here; a second one would need a mapping
// like codeFor.
EncodingError::EncodingError(Kind kind, CodingPath codingPath, std::string debugDescription)
    : base::Error("Base.JSONEncodingError", "invalidValue", 4866, messageFor(debugDescription, codingPath)),
      kind_(kind),
      codingPath_(std::move(codingPath)),
      debugDescription_(std::move(debugDescription)) {}

EncodingError EncodingError::prefixed(CodingPathElement element) const {
    CodingPath path;
    path.reserve(codingPath_.size() + 1);
    path.push_back(std::move(element));
    path.insert(path.end(), codingPath_.begin(), codingPath_.end());
    return EncodingError(kind_, std::move(path), debugDescription_);
}

}  // namespace base::json
