#pragma once
// A list of inputs for one batch prediction, and the list of outputs it
// returns. Providers are held by handle: building a batch copies no arrays.

#include <cstddef>
#include <memory>
#include <vector>

#include "mlrt/model/feature_provider.h"

namespace mlrt {

class BatchProvider {
public:
    virtual ~BatchProvider() = default;
    virtual std::size_t count() const = 0;
    // The inputs at `index` (< count()); throws ModelError when out of range.
    virtual const FeatureProvider& features(std::size_t index) const = 0;
};

class ArrayBatchProvider : public BatchProvider {
public:
    explicit ArrayBatchProvider(std::vector<std::shared_ptr<const FeatureProvider>> providers);
    std::size_t count() const override { return providers_.size(); }
    const FeatureProvider& features(std::size_t index) const override;

private:
    std::vector<std::shared_ptr<const FeatureProvider>> providers_;
};

}  // namespace mlrt
