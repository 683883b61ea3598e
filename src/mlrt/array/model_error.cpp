/*
 * Builds the runtime's errors, handing the base class the kind both as a name and as a number, so
 * reordering the enumerators would change the numbers passed on.
 */
#include "mlrt/array/model_error.h"

namespace mlrt {

const char* toString(ModelError::Kind kind) noexcept {
    switch (kind) {
        case ModelError::Kind::generic: return "generic";
        case ModelError::Kind::io: return "io";
        case ModelError::Kind::invalidModel: return "invalidModel";
        case ModelError::Kind::featureType: return "featureType";
        case ModelError::Kind::unsupported: return "unsupported";
    }
    return "generic";
}

ModelError::ModelError(Kind kind, const std::string& message)
    : base::Error("mlrt.ModelError", toString(kind), static_cast<int>(kind), message), kind_(kind) {}

}  // namespace mlrt
