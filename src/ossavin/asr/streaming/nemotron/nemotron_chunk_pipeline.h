#pragma once
// Decoding of one chunk of the English Nemotron streaming model: the
// chunk's log-mel features behind the last mel frames of the previous
// chunk, one run of the cache-aware encoder with its three caches, and a
// greedy transducer search over the encoder frames (at most ten tokens per
// frame) through the prediction and joint networks or their fused form.
//
// A pure step from one stream state to the next: nothing is changed when it
// throws, so a failed chunk can be decoded again without advancing the
// caches twice, and the caller decides whether the result still belongs to
// its stream.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "mlrt/array/multi_array.h"
#include "mlrt/model/model.h"
#include "ossavin/asr/streaming/nemotron_mel_extractor.h"
#include "ossavin/asr/streaming/nemotron_streaming_config.h"

namespace ossavin {

struct NemotronModelSet {
    NemotronStreamingConfig config;
    NemotronMelExtractor melExtractor;
    std::shared_ptr<const mlrt::Model> encoder;
    std::shared_ptr<const mlrt::Model> decoder;
    std::shared_ptr<const mlrt::Model> joint;
    std::shared_ptr<const mlrt::Model> decoderJoint;  // optional fused prediction + joint
};

// What the pipeline carries from one chunk to the next.
struct NemotronStreamState {
    mlrt::MultiArray cacheChannel;
    mlrt::MultiArray cacheTime;
    mlrt::MultiArray cacheLen;
    std::optional<mlrt::MultiArray> melCache;  // last preEncodeCache feature frames of the previous chunk
    mlrt::MultiArray hState;
    mlrt::MultiArray cState;
    std::int32_t lastToken = 0;
    std::int64_t absoluteFrameBase = 0;  // encoder frames decoded since the stream began

    // Zero caches (cache length 1), no mel cache, zero LSTM state, the blank
    // as last token.
    static NemotronStreamState initial(const NemotronStreamingConfig& config);
};

struct NemotronChunkResult {
    std::vector<std::int64_t> tokenIds;
    std::vector<std::int64_t> tokenFrames;  // absolute encoder frame of each token
    NemotronStreamState next;
};

inline constexpr int kNemotronMaxSymbolsPerFrame = 10;
inline constexpr double kNemotronSecondsPerFrame = 0.08;
// Encoder frames accepted from one chunk; more is a malformed model.
inline constexpr std::int64_t kNemotronMaxEncoderFrames = 100'000;

// Decodes `samples` (exactly config.chunkSamples()). Throws ASRError for a
// missing or misshapen output, the runtime's error for a failed prediction.
NemotronChunkResult decodeNemotronChunk(const NemotronModelSet& models, const NemotronStreamState& state,
                                        std::span<const float> samples);

// The encoder input: [1, melFeatures, totalMelFrames] zeros, the mel cache
// in front, then the chunk's features from frame preEncodeCache on.
mlrt::MultiArray prependMelCache(const NemotronStreamingConfig& config, const mlrt::MultiArray& features,
                                 const std::optional<mlrt::MultiArray>& melCache);
// The chunk's last min(F, preEncodeCache) feature frames.
mlrt::MultiArray extractMelCache(const NemotronStreamingConfig& config, const mlrt::MultiArray& features);

// Runs the encoder once on a fixed ramp with the given caches; true when any
// element of "encoded" is non-zero. Throws ASRError::processingFailed when
// the output has no "encoded".
bool nemotronEncoderProbe(const NemotronModelSet& models, const NemotronStreamState& state);

}  // namespace ossavin
