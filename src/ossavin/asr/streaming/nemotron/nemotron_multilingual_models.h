#pragma once
// The loaded model set of one multilingual Nemotron variant folder:
// metadata, the two mel front ends, the encoder, whichever decode models the
// folder carries, their prediction options and the tokenizer. Built whole by
// loadNemotronMultilingualModels and immutable afterwards, so a recogniser
// swaps it in (or drops it) in one step and never mixes two folders.
//
// Also the services every model passes through: locating a compiled model
// folder, the per-model compute-unit override from the environment, and
// prediction options with preallocated output backings.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "mlrt/model/model.h"
#include "mlrt/model/model_configuration.h"
#include "mlrt/model/prediction_options.h"
#include "ossavin/asr/streaming/nemotron/nemotron_multilingual_streaming_config.h"
#include "ossavin/asr/streaming/nemotron/nemotron_multilingual_tokenizer.h"
#include "ossavin/asr/streaming/nemotron_mel_extractor.h"
#include "ossavin/shared/app_logger.h"

namespace ossavin {

struct NemotronMultilingualModels {
    using ModelPtr = std::shared_ptr<const mlrt::Model>;
    using Options = std::optional<mlrt::PredictionOptions>;

    std::filesystem::path modelDirectory;
    NemotronMultilingualStreamingConfig config;
    NemotronMelExtractor melExtractor;
    NemotronMelExtractor prefetchMelExtractor;
    ModelPtr encoder;
    ModelPtr decoder;
    ModelPtr joint;
    ModelPtr decoderJointArgmax;     // fed one encoder frame, returns "token_id"
    ModelPtr decoderJointNoEncProj;  // fed one frame of "encoder_proj", returns "logits"
    ModelPtr decoderJoint;           // fed one encoder frame, returns "logits"
    ModelPtr jointNoEncProjBatched;
    std::int64_t jointNoEncProjBatchedK = 8;
    Options encoderPredictionOptions;
    Options decoderPredictionOptions;
    Options jointPredictionOptions;
    Options decoderJointPredictionOptions;
    Options decoderJointArgmaxPredictionOptions;
    Options decoderJointNoEncProjPredictionOptions;
    Options jointNoEncProjBatchedPredictionOptions;
    std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer;

    // An encoder and at least one way to decode: a fused model or the bare
    // decoder and joint together.
    bool hasDecodePath() const noexcept {
        return encoder && (decoderJoint || decoderJointNoEncProj || decoderJointArgmax || (decoder && joint));
    }
};

// Outputs fed back as the next call's inputs; they never get a backing.
const std::set<std::string>& loopbackOutputNames();

// `folder`/`compiled` when it exists. A package without a compiled folder
// beside it cannot be compiled on this system: ASRError::processingFailed
// naming the compiled folder. Neither: ASRError::processingFailed("Could
// not find <compiled> or <uncompiled> in <folder>").
std::filesystem::path locateModelBundle(const std::filesystem::path& folder, const std::string& compiled,
                                        const std::string& uncompiled);
// Nothing (silently) when neither exists; otherwise as locateModelBundle.
std::optional<std::filesystem::path> locateOptionalModelBundle(const std::filesystem::path& folder,
                                                               const std::string& compiled,
                                                               const std::string& uncompiled);

// `base` unless the environment variable `name` holds (upper-cased) CPU,
// CPU_ONLY, CPU_AND_NE, CPU_AND_GPU or ALL; then a fresh default
// configuration with only those compute units. An unknown value is logged
// as a warning and ignored. Read at every call.
mlrt::ModelConfiguration computeUnitOverride(const std::string& name, const mlrt::ModelConfiguration& base,
                                             const AppLogger& logger);

// A backing array for each output with a fully known positive shape that is
// not a loopback output; nothing for a missing model or when no output
// qualifies.
std::optional<mlrt::PredictionOptions> makePredictionOptions(const mlrt::Model* model);

// makePredictionOptions for each of the set's models, into its options.
void makeEveryPredictionOptions(NemotronMultilingualModels& models);

// Loads the variant folder: metadata.json (required), the encoder
// (required), the optional decode models by precedence (arg-max fused, then
// the projection-fed fused, then the plain fused; the bare pair and the
// batched joint whenever present), tokenizer.json (required), the
// prediction options, and a warm-up run. Every error passes through; nothing
// is returned half-built.
std::shared_ptr<const NemotronMultilingualModels> loadNemotronMultilingualModels(const std::filesystem::path& folder,
                                                                                 const mlrt::ModelConfiguration& base,
                                                                                 const AppLogger& logger);

}  // namespace ossavin
