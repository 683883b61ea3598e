#pragma once
// A loaded compiled model folder ("X.mlmodelc": model.mil, weights/*.bin,
// metadata.json when present) ready to predict.
//
// A Model is immutable after loading: predictions keep every intermediate
// value to themselves, so any number of threads may predict on one model at
// once. Predictions that share one State are serialised by that State.
// Each model owns a pool of worker threads (one per core unless the
// configuration sets fewer) that its large ops split their work over; a
// prediction made while another one holds the pool runs on its calling
// thread.

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "mlrt/model/batch_provider.h"
#include "mlrt/model/feature_provider.h"
#include "mlrt/model/model_configuration.h"
#include "mlrt/model/model_description.h"
#include "mlrt/model/prediction_options.h"
#include "mlrt/model/state.h"

namespace mlrt {

class FunctionPlan;
class ThreadPool;

class Model {
public:
    // Loads a compiled model folder. Throws ModelError: io when the folder or
    // a referenced file is missing, invalidModel when it is not a usable
    // compiled ML program (naming what is missing or malformed), unsupported
    // for ".mlpackage" sources (they cannot be compiled here) and for ops
    // this runtime lacks.
    static std::shared_ptr<Model> load(const std::filesystem::path& folder,
                                       const ModelConfiguration& configuration = {});

    const ModelDescription& description() const noexcept { return description_; }
    const ModelConfiguration& configuration() const noexcept { return configuration_; }
    const std::filesystem::path& folder() const noexcept { return folder_; }

    // Runs one prediction. Inputs are matched by name; their shapes are
    // checked against the description; any of the four array data types is
    // accepted and converted. Outputs come back in their described data
    // types, in row-major arrays (or in the given output backings).
    std::shared_ptr<DictionaryFeatureProvider> prediction(const FeatureProvider& input,
                                                          const PredictionOptions& options = {}) const;
    std::shared_ptr<DictionaryFeatureProvider> prediction(const FeatureProvider& input, State& state,
                                                          const PredictionOptions& options = {}) const;

    // Runs one prediction per item of the batch, in order, and returns the
    // outputs in the same order. The first failing item's error is thrown
    // (naming its index). Output backings cannot serve a batch (every item
    // would write the same array) and are refused.
    std::shared_ptr<ArrayBatchProvider> predictions(const BatchProvider& batch,
                                                    const PredictionOptions& options = {}) const;

    // A new state with every buffer zero (empty for a stateless model).
    std::shared_ptr<State> makeState() const;
    // A new state whose buffers start from `initial` (state name -> array of
    // the state's shape, any data type); states it does not name start at
    // zero. Contiguous half-float arrays are taken over without a copy (see
    // state_buffers.h): the caller gives them up, since every prediction
    // with this state updates them in place. Throws ModelError (featureType)
    // for a name that is no state of this model or an array of another shape.
    std::shared_ptr<State> makeState(const std::map<std::string, MultiArray>& initial) const;

    ~Model();

private:
    Model() = default;
    std::shared_ptr<DictionaryFeatureProvider> run(const FeatureProvider& input, std::vector<MultiArray>* states,
                                                   const PredictionOptions& options) const;

    std::filesystem::path folder_;
    ModelConfiguration configuration_;
    ModelDescription description_;
    std::unique_ptr<FunctionPlan> plan_;
    std::unique_ptr<ThreadPool> pool_;
};

}  // namespace mlrt
