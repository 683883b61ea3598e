#pragma once
// The front step the windowed CTC and attention recognisers share: samples
// scaled to the 16-bit range go through the preprocessor model as
// "waveform", and its "features" [1, frames, featureDim] are checked before
// anything reads them. Also the small input and output helpers around it.

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "mlrt/array/multi_array.h"
#include "mlrt/model/feature_provider.h"
#include "mlrt/model/model.h"

namespace ossavin {

struct WaveformFeatures {
    mlrt::MultiArray features;
    std::int64_t frameCount = 0;
};

// ASRError::processingFailed, naming the model family, when "features" is
// missing, has fewer than two dimensions, or holds fewer than frames ×
// featureDim values.
WaveformFeatures preprocessWaveform(const mlrt::Model& preprocessor, std::span<const float> audio, float scale,
                                    std::int64_t featureDim, const std::string& family);

// Runs pass(first, frames) over [0, frameCount) in steps of at most
// maxFrames frames, since the encoder takes no more in one call; checks
// for cancellation before each and notes in the log, under `loggerName`,
// when more than one pass is needed.
void forEachFeaturePass(std::int64_t frameCount, std::int64_t maxFrames, const std::string& loggerName,
                        const std::function<void(std::int64_t first, std::int64_t frames)>& pass);

// Float32 [1, bucket, featureDim] holding frames [first, first + frames) of
// `features` (read in logical order, whatever its strides), zero after them.
mlrt::MultiArray paddedFeatureRows(const mlrt::MultiArray& features, std::int64_t first, std::int64_t frames,
                                   std::int64_t bucket, std::int64_t featureDim);

// The named array output; ASRError::processingFailed(missingMessage) when
// it is absent or not an array.
mlrt::MultiArray requiredArrayOutput(const mlrt::DictionaryFeatureProvider& result, const std::string& name,
                                     const std::string& missingMessage);

// A one-element int32 array.
mlrt::MultiArray int32ScalarArray(std::int64_t value);

}  // namespace ossavin
