#pragma once
// The runtime's one error type. Every failure of loading, parsing, validating
// or running a model is a ModelError whose text says what went wrong and where.

#include <string>

#include "base/error/error.h"

namespace mlrt {

class ModelError : public base::Error {
public:
    enum class Kind {
        generic,       // anything else, e.g. an op failing at run time
        io,            // a file that is missing or cannot be read
        invalidModel,  // a model folder, program or weight file that is malformed
        featureType,   // an input or output that does not match the description
        unsupported,   // valid but not supported here (an op, a format)
    };

    ModelError(Kind kind, const std::string& message);

    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

const char* toString(ModelError::Kind kind) noexcept;

}  // namespace mlrt
