#pragma once
// The encoder stage of one multilingual chunk: its log-mel features behind
// the previous chunk's last mel frames, one run of the cache-aware encoder
// with the language prompt, and the caches and mel cache after it. The
// encoder keeps its channel and time caches either in explicit tensors fed
// back by the caller or inside a model state.
//
// Also the next-chunk prefetch: the same stage run ahead on the following
// chunk (explicit caches only) with the second mel front end, so the next
// chunk can start decoding at once.

#include <cstdint>
#include <optional>
#include <span>

#include "mlrt/array/multi_array.h"
#include "mlrt/model/state.h"
#include "ossavin/asr/streaming/nemotron/nemotron_chunk_pipeline.h"
#include "ossavin/asr/streaming/nemotron/nemotron_multilingual_models.h"

namespace ossavin {

struct NemotronMultilingualEncoding {
    mlrt::MultiArray encoded;                    // [1, D, T]
    std::optional<mlrt::MultiArray> projection;  // [1, T, P], only when it covers every frame
    mlrt::MultiArray cacheChannel;
    mlrt::MultiArray cacheTime;
    mlrt::MultiArray cacheLen;
    mlrt::MultiArray melCache;
    std::int64_t frames() const { return encoded.shape()[2]; }
};

// A chunk encoded ahead of its turn, and the prompt it was encoded with: a
// chunk whose prompt has changed since is encoded again.
struct NemotronMultilingualPrefetch {
    NemotronMultilingualEncoding encoding;
    std::int32_t promptId = 0;
};

// Nanoseconds spent on the features and on the encoder run.
struct NemotronEncoderTimes {
    std::uint64_t prepNanos = 0;
    std::uint64_t encNanos = 0;
};

// Runs the stage on `samples` from `state` (its caches and mel cache). With
// `encoderState` the encoder runs in its stateful form (no channel and time
// cache inputs; the state is updated in place). Throws
// ASRError::processingFailed for a missing or misshapen "encoded" or cache
// output, the runtime's error for a failed prediction.
NemotronMultilingualEncoding encodeNemotronMultilingualChunk(const NemotronMultilingualModels& models,
                                                             const NemotronStreamState& state, std::int32_t promptId,
                                                             std::span<const float> samples, mlrt::State* encoderState,
                                                             NemotronEncoderTimes& times);

// The prefetch of the next chunk from the caches after this one, with the
// second mel front end. Nothing when the encoder does not return all three
// caches. Throws as encodeNemotronMultilingualChunk.
std::optional<NemotronMultilingualEncoding> prefetchNemotronMultilingualChunk(const NemotronMultilingualModels& models,
                                                                              const NemotronMultilingualEncoding& after,
                                                                              std::int32_t promptId,
                                                                              std::span<const float> nextSamples);

std::uint64_t nemotronUptimeNanos();

}  // namespace ossavin
