/*
 * Holds the providers of one batch behind shared handles, rejecting null ones up front so that a
 * lookup has only its index to check.
 */
#include "mlrt/model/batch_provider.h"

#include <string>

#include "mlrt/array/model_error.h"

namespace mlrt {

ArrayBatchProvider::ArrayBatchProvider(std::vector<std::shared_ptr<const FeatureProvider>> providers)
    : providers_(std::move(providers)) {
    for (auto& p : providers_)
        if (!p) throw ModelError(ModelError::Kind::featureType, "a batch holds an empty provider");
}

const FeatureProvider& ArrayBatchProvider::features(std::size_t index) const {
    // An empty batch rejects even index 0, and the message gives the item count.
    if (index >= providers_.size())
        throw ModelError(ModelError::Kind::featureType, "batch index " + std::to_string(index) + " is out of range (" +
                                                            std::to_string(providers_.size()) + " items)");
    return *providers_[index];
}

}  // namespace mlrt
