#pragma once
// Decoding of one chunk of a multilingual Nemotron variant: the encoder
// stage (or the encoding prefetched for this chunk by the previous one), a
// prefetch of the next chunk beside the decoding, then the tokens, either
// speculatively (one decoder step and one batched joint call score a window
// of frames; an all-blank window is skipped whole) or by a greedy
// transducer search frame by frame through the decode models the set
// carries, chosen per chunk: the projection-fed fused model when the encoder
// gave a projection, else the arg-max fused model (unless a vocabulary bias
// needs logits), else the plain fused model, else the bare decoder and joint.
//
// A pure step from one stream state to the next: nothing the caller holds
// is changed when it throws (a stateful encoder's state is put back), so a
// failed chunk never advances caches or decoder state and its words cannot
// appear twice when it is decoded again.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mlrt/model/state.h"
#include "ossavin/asr/streaming/nemotron/nemotron_chunk_pipeline.h"
#include "ossavin/asr/streaming/nemotron/nemotron_decode_bias.h"
#include "ossavin/asr/streaming/nemotron/nemotron_multilingual_encoder_stage.h"
#include "ossavin/asr/streaming/nemotron/nemotron_multilingual_models.h"
#include "ossavin/asr/streaming/nemotron/nemotron_prefetch_worker.h"

namespace ossavin {

enum class NemotronMultilingualDecodePath {
    decoderJointNoEncProj,
    decoderJointArgmax,
    decoderJoint,
    bareDecoderJoint,
    speculative,
};

const char* toString(NemotronMultilingualDecodePath path) noexcept;

// How the chunk's encoder frames were obtained.
enum class NemotronEncoderRoute { prefetched, explicitCaches, stateful };

// Switches read from the environment for every chunk unless a caller fixes
// them: OSSAVIN_ENABLE_SMART_SPECULATIVE ("0", "false" or "no" in any case
// turns the speculative route off) and OSSAVIN_DISABLE_TRIPLE_STAGE (present
// at all: no prefetch) and OSSAVIN_DISABLE_TOKEN_PREALLOC (present at all:
// the per-frame loop makes new token inputs for every step instead of
// rewriting one pair).
struct NemotronChunkSwitches {
    bool speculative = true;
    bool prefetch = true;
    bool reuseTokenInputs = true;
    bool operator==(const NemotronChunkSwitches&) const = default;
    static NemotronChunkSwitches fromEnvironment();
    static bool speculativeAllowed(const char* value);
    // The value of OSSAVIN_DISABLE_TOKEN_PREALLOC (null when absent).
    static bool tokenInputReuseAllowed(const char* value) { return value == nullptr; }
};

struct NemotronSpeculativeCounts {
    std::int64_t windowsTotal = 0;
    std::int64_t windowsAllBlank = 0;
    std::int64_t windowsHitNonBlank = 0;
};

struct NemotronMultilingualChunkRequest {
    std::int32_t promptId = 0;
    std::span<const float> samples;              // exactly config.chunkSamples()
    std::optional<std::span<const float>> next;  // the next chunk when it is already buffered
    const NemotronMultilingualPrefetch* prefetched = nullptr;
    mlrt::State* encoderState = nullptr;  // the stateful encoder's state
    float prefetchRmsThreshold = 0.0f;    // a quieter next chunk is not prefetched
    NemotronChunkSwitches switches;
    const NemotronDecodeBias* bias = nullptr;          // cloned; the clone comes back in the result
    NemotronPrefetchWorker* prefetchWorker = nullptr;  // none: a thread of its own per chunk
};

struct NemotronMultilingualChunkResult {
    std::vector<std::int64_t> tokenIds;     // every non-blank id, tags included
    std::vector<std::int64_t> tokenFrames;  // absolute encoder frame of each id
    std::int64_t encoderFrames = 0;
    NemotronMultilingualDecodePath path = NemotronMultilingualDecodePath::bareDecoderJoint;
    NemotronEncoderRoute encoderRoute = NemotronEncoderRoute::explicitCaches;
    NemotronStreamState next;
    std::optional<NemotronMultilingualPrefetch> prefetched;  // for the next chunk
    std::optional<std::string> prefetchError;                // a prefetch that failed (the chunk did not)
    std::unique_ptr<NemotronDecodeBias> bias;                // the bias after this chunk's tokens
    NemotronSpeculativeCounts speculative;
    std::uint64_t prepNanos = 0;
    std::uint64_t encNanos = 0;
    std::uint64_t decNanos = 0;
};

// The per-frame path a chunk takes; nothing when the set has no way to
// decode. A bias keeps the arg-max model out unless nothing else decodes.
std::optional<NemotronMultilingualDecodePath> chooseDecodePath(const NemotronMultilingualModels& models,
                                                               bool encoderGaveProjection, bool biased = false);
// True when the chunk decodes speculatively.
bool takesSpeculativeRoute(const NemotronMultilingualModels& models, bool encoderGaveProjection,
                           const NemotronChunkSwitches& switches);

// Throws ASRError for a missing or misshapen output and the runtime's error
// for a failed prediction. A failed prefetch does not fail the chunk: its
// error is reported and the next chunk runs the encoder itself.
NemotronMultilingualChunkResult decodeNemotronMultilingualChunk(const NemotronMultilingualModels& models,
                                                                const NemotronStreamState& state,
                                                                const NemotronMultilingualChunkRequest& request);

// Seeds the prediction network with a language tag: the decoder's h_out and
// c_out, and the tag as last token. Nothing when the decoder does not return
// both states. Throws the prediction's error.
std::optional<NemotronStreamState> seedWithLanguageTag(const NemotronMultilingualModels& models,
                                                       const NemotronStreamState& state, std::int64_t tagId);

// Runs each model of the decode family once on neutral inputs and drops
// every result and error; changes nothing. Logs "Model warm-up complete"
// unless the encoder or a state array is missing.
void warmupModels(const NemotronMultilingualModels& models, const NemotronStreamState& state, std::int32_t promptId,
                  const AppLogger& logger);

}  // namespace ossavin
