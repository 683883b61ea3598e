/*
 * Names and buffers are parallel vectors matched by index; the lookup takes no lock itself, since
 * withMultiArray() calls it while already holding the non-recursive mutex.
 */
#include "mlrt/model/state.h"

#include "mlrt/array/model_error.h"

namespace mlrt {

State::State(std::vector<std::string> names, std::vector<MultiArray> buffers, const void* owner)
    : names_(std::move(names)), buffers_(std::move(buffers)), owner_(owner) {}

MultiArray State::multiArray(const std::string& name) const {
    for (std::size_t i = 0; i < names_.size(); ++i)
        if (names_[i] == name) return buffers_[i];
    throw ModelError(ModelError::Kind::featureType, "no state named '" + name + "'");
}

}  // namespace mlrt
