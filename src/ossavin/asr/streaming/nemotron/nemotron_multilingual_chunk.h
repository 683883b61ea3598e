#pragma once
// Decoding of one chunk of a multilingual Nemotron variant: the chunk's
// log-mel features behind the previous chunk's last mel frames, one run of
// the cache-aware encoder with the language prompt, then a greedy
// transducer search over the encoder frames through the decode models the
// set carries, chosen per chunk: the projection-fed fused model when the
// encoder gave a projection, else the arg-max fused model, else the plain
// fused model, else the bare decoder and joint.
//
// A pure step from one stream state to the next: nothing is changed when it
// throws, so a failed chunk never advances caches or decoder state and its
// words cannot appear twice when it is decoded again.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ossavin/asr/streaming/nemotron/nemotron_chunk_pipeline.h"
#include "ossavin/asr/streaming/nemotron/nemotron_multilingual_models.h"

namespace ossavin {

enum class NemotronMultilingualDecodePath { decoderJointNoEncProj, decoderJointArgmax, decoderJoint, bareDecoderJoint };

const char* toString(NemotronMultilingualDecodePath path) noexcept;

struct NemotronMultilingualChunkResult {
    std::vector<std::int64_t> tokenIds;     // every non-blank id, tags included
    std::vector<std::int64_t> tokenFrames;  // absolute encoder frame of each id
    std::int64_t encoderFrames = 0;
    NemotronMultilingualDecodePath path = NemotronMultilingualDecodePath::bareDecoderJoint;
    NemotronStreamState next;
};

// The path a chunk takes; nothing when the set has no way to decode.
std::optional<NemotronMultilingualDecodePath> chooseDecodePath(const NemotronMultilingualModels& models,
                                                               bool encoderGaveProjection);

// Decodes exactly config.chunkSamples() samples. Throws ASRError for a
// missing or misshapen output and the runtime's error for a failed
// prediction.
NemotronMultilingualChunkResult decodeNemotronMultilingualChunk(const NemotronMultilingualModels& models,
                                                                const NemotronStreamState& state, std::int32_t promptId,
                                                                std::span<const float> samples);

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
