#pragma once
// The LSTM state the TDT decoder carries from one audio window to the next,
// and the decoder's result for one window.
//
// The state's arrays are handles: copying a TdtDecoderState shares them, and
// the decoder updates them in place. `copy()` is the deep copy. A state must
// not be used by two decoder calls at the same time.

#include <optional>
#include <vector>

#include "mlrt/array/multi_array.h"
#include "mlrt/model/feature_provider.h"

namespace ossavin {

struct TdtDecoderState {
    static constexpr std::int64_t hiddenSize = 640;  // prediction network width

    mlrt::MultiArray hiddenState;                     // Float32 [layers, 1, 640]
    mlrt::MultiArray cellState;                       // Float32 [layers, 1, 640]
    std::optional<int> lastToken;                     // last non-blank token consumed; none at a stream start
    std::optional<mlrt::MultiArray> predictorOutput;  // cached "decoder" output for lastToken
    std::optional<int> timeJump;                      // frames past the previous window's end

    // A fresh state: zeroed 64-byte aligned arrays, nothing carried.
    // Throws ASRError::processingFailed("Failed to allocate decoder state: ...")
    // when the arrays cannot be allocated (a bad layer count included), so a
    // caller can report it instead of the process ending.
    static TdtDecoderState make(int decoderLayers);

    // Deep copy: new arrays with the same contents, the same lastToken and
    // timeJump, and no cached predictor output.
    TdtDecoderState copy() const;

    // hiddenState <- "h_out", cellState <- "c_out"; a missing output leaves
    // its field unchanged.
    void update(const mlrt::FeatureProvider& output);
};

struct TdtHypothesis {
    float score = 0;
    std::vector<int> ySequence;
    std::optional<TdtDecoderState> decState;
    std::vector<int> timestamps;      // global encoder frame per emitted token
    std::vector<int> tokenDurations;  // frames advanced after each token
    std::vector<float> tokenConfidences;
    std::vector<int> suppressedTokens;  // recognised before the emission bound
    std::vector<int> suppressedTimestamps;
    std::optional<int> lastToken;
};

}  // namespace ossavin
