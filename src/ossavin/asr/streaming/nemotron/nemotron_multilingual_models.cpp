/*
 * Turns a variant folder on disk into one finished model set. The loader reads metadata.json
 * first, because the mel extractors, the tokenizer's tag set and the warm-up state all take values
 * from it. It then finds and loads the encoder and the decode models the folder offers, passing
 * those with an override variable through the environment lookup. Output backings are made once
 * the model pointers are final, and a warm-up run comes last. The set is held by a local pointer
 * until the return, so an exception on the way leaves the caller with nothing.
 */
#include "ossavin/asr/streaming/nemotron/nemotron_multilingual_models.h"

#include <cstdlib>
#include <system_error>

#include "base/fs/environment.h"
#include "base/text/case_folding.h"
#include "ossavin/asr/parakeet/asr_error.h"
#include "ossavin/asr/streaming/nemotron/nemotron_multilingual_chunk.h"

namespace ossavin {

namespace fs = std::filesystem;

namespace {

// The path itself is examined, not what it links to, so a link counts as present even when its
// target is gone. A path whose status cannot be read counts as absent, and no exception is thrown
// for it.
bool existsAt(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

std::string smartSpeculativeVariable() { return "OSSAVIN_ENABLE_SMART_SPECULATIVE"; }

}  // namespace

// Prediction options keep the same backing arrays from one call to the next. An output that
// becomes the next call's input would then be read and overwritten in the same run, so a model's
// new loopback output must be added here.
const std::set<std::string>& loopbackOutputNames() {
    static const std::set<std::string> names{"h_out",          "c_out",         "cache_channel_out",
                                             "cache_time_out", "cache_len_out", "mel_cache_out"};
    return names;
}

// The compiled folder wins whenever it exists, even beside a package. The package is looked at
// only to choose between the two error messages, and is never returned.
fs::path locateModelBundle(const fs::path& folder, const std::string& compiled, const std::string& uncompiled) {
    const fs::path compiledPath = folder / compiled;
    if (existsAt(compiledPath)) return compiledPath;
    if (!existsAt(folder / uncompiled))
        throw ASRError::processingFailed("Could not find " + compiled + " or " + uncompiled + " in " + folder.string());
    // Packages are compiled by the model's publisher; this system only runs
    // compiled model folders.
    throw ASRError::processingFailed("compiled model required; packages cannot be compiled on this system: " +
                                     compiledPath.string());
}

std::optional<fs::path> locateOptionalModelBundle(const fs::path& folder, const std::string& compiled,
                                                  const std::string& uncompiled) {
    // Only the absence of both forms means "not supplied". A package on its own still goes on to
    // locateModelBundle and throws, so an optional model that was shipped uncompiled stops the
    // load instead of being skipped.
    if (!existsAt(folder / compiled) && !existsAt(folder / uncompiled)) return std::nullopt;
    return locateModelBundle(folder, compiled, uncompiled);
}

// For example, OSSAVIN_ENCODER_CU=cpu_and_ne is upper-cased to CPU_AND_NE, matches the third row,
// and gives a configuration with cpuAndNeuralEngine and the log text "MLComputeUnits.3".
mlrt::ModelConfiguration computeUnitOverride(const std::string& name, const mlrt::ModelConfiguration& base,
                                             const AppLogger& logger) {
    const auto value = base::fs::environmentValue(name);
    if (!value) return base;
    const std::string upper = base::text::uppercased(*value);
    struct Row {
        const char* text;
        mlrt::ComputeUnits units;
        int raw;
    };
    // The raw numbers serve the log line alone; the units column decides the configuration. They
    // do not follow the row order: ALL is 2 and CPU_AND_NE is 3.
    static constexpr Row rows[] = {{"CPU", mlrt::ComputeUnits::cpuOnly, 0},
                                   {"CPU_ONLY", mlrt::ComputeUnits::cpuOnly, 0},
                                   {"CPU_AND_NE", mlrt::ComputeUnits::cpuAndNeuralEngine, 3},
                                   {"CPU_AND_GPU", mlrt::ComputeUnits::cpuAndGPU, 1},
                                   {"ALL", mlrt::ComputeUnits::all, 2}};
    for (const Row& row : rows) {
        if (upper != row.text) continue;
        // A fresh configuration: the base's other settings do not carry over.
        mlrt::ModelConfiguration overridden;
        overridden.computeUnits = row.units;
        logger.info(name + "=" + upper + " → MLComputeUnits." + std::to_string(row.raw));
        return overridden;
    }
    logger.warning("Unknown value for " + name + ": " + upper + "; ignoring");
    return base;
}

// The arrays are allocated here once, with the shape and data type the model description declares.
// Outputs that are skipped are simply left out of the map.
std::optional<mlrt::PredictionOptions> makePredictionOptions(const mlrt::Model* model) {
    if (!model) return std::nullopt;
    mlrt::PredictionOptions options;
    for (const auto& output : model->description().outputs) {
        if (loopbackOutputNames().contains(output.name)) continue;
        if (output.type != mlrt::FeatureType::multiArray || output.shape.empty()) continue;
        bool positive = true;
        // One dimension of zero or less rules the output out, because no array of fixed size can
        // be allocated for it: [1, 1024, 14] qualifies and [1, -1, 1024] does not.
        for (std::int64_t d : output.shape) positive = positive && d > 0;
        if (!positive) continue;
        try {
            options.outputBackings.emplace(output.name, mlrt::MultiArray(output.shape, output.dataType));
        } catch (const std::exception&) {
            // An output that cannot be backed is simply returned fresh.
        }
    }
    if (options.outputBackings.empty()) return std::nullopt;
    return options;
}

// Run this after the last model pointer is set: a null pointer gives empty options, and a model
// assigned later would keep them. A model added to the set needs its own line here.
void makeEveryPredictionOptions(NemotronMultilingualModels& models) {
    models.encoderPredictionOptions = makePredictionOptions(models.encoder.get());
    models.decoderPredictionOptions = makePredictionOptions(models.decoder.get());
    models.jointPredictionOptions = makePredictionOptions(models.joint.get());
    models.decoderJointPredictionOptions = makePredictionOptions(models.decoderJoint.get());
    models.decoderJointArgmaxPredictionOptions = makePredictionOptions(models.decoderJointArgmax.get());
    models.decoderJointNoEncProjPredictionOptions = makePredictionOptions(models.decoderJointNoEncProj.get());
    models.jointNoEncProjBatchedPredictionOptions = makePredictionOptions(models.jointNoEncProjBatched.get());
}

std::shared_ptr<const NemotronMultilingualModels> loadNemotronMultilingualModels(const fs::path& folder,
                                                                                 const mlrt::ModelConfiguration& base,
                                                                                 const AppLogger& logger) {
    logger.info("Loading Nemotron multilingual models from " + folder.string() + "...");
    auto models = std::make_shared<NemotronMultilingualModels>();
    models->modelDirectory = folder;

    const fs::path metadataPath = folder / "metadata.json";
    // Checked before the read so that the error can say which keys the file is needed for.
    if (!existsAt(metadataPath))
        throw ASRError::processingFailed("metadata.json not found at " + metadataPath.string() +
                                         ". The multilingual variant requires it for prompt_dictionary and "
                                         "lang_tag_token_ids.");
    models->config = NemotronMultilingualStreamingConfig::fromFile(metadataPath);
    const auto& config = models->config;
    logger.info("Loaded multilingual config: " + std::to_string(config.chunkMs) +
                "ms chunks, vocab=" + std::to_string(config.vocabSize) + ", " + std::to_string(config.numPrompts) +
                " prompts, default=" + std::to_string(config.defaultPromptId));
    models->melExtractor = NemotronMelExtractor::make(static_cast<int>(config.melFeatures));
    // A second extractor of the same size, so that encoding the next chunk ahead of its turn does
    // not share one with the current chunk.
    models->prefetchMelExtractor = NemotronMelExtractor::make(static_cast<int>(config.melFeatures));

    auto load = [&](const fs::path& path, const mlrt::ModelConfiguration& configuration) {
        return std::shared_ptr<const mlrt::Model>(mlrt::Model::load(path, configuration));
    };
    // A missing bundle gives a null pointer, which later code tests as "not available". Without a
    // variable name the base configuration is used unchanged.
    auto optional = [&](const std::string& stem, const std::optional<std::string>& variable) {
        const auto path = locateOptionalModelBundle(folder, stem + ".mlmodelc", stem + ".mlpackage");
        if (!path) return std::shared_ptr<const mlrt::Model>();
        return load(*path, variable ? computeUnitOverride(*variable, base, logger) : base);
    };

    // The encoder goes through the throwing lookup, so a folder without one fails here before any
    // decode model is loaded.
    models->encoder = load(locateModelBundle(folder, "encoder.mlmodelc", "encoder.mlpackage"),
                           computeUnitOverride("OSSAVIN_ENCODER_CU", base, logger));
    models->decoder = optional("decoder", "OSSAVIN_DECODER_CU");
    models->joint = optional("joint", "OSSAVIN_JOINT_CU");
    models->decoderJointArgmax = optional("decoder_joint_argmax", "OSSAVIN_DECODERJOINT_CU");
    if (models->decoderJointArgmax) logger.info("Loaded decoder_joint_argmax — using triple-fusion inner-loop path");
    // The fused models are tried in order and the search ends at the first hit. A folder holding
    // both decoder_joint_argmax and decoder_joint loads only the first; the other is not even
    // looked up, so an uncompiled package of it raises no error.
    if (!models->decoderJointArgmax) {
        models->decoderJointNoEncProj = optional("decoder_joint_noencproj", std::nullopt);
        if (models->decoderJointNoEncProj) logger.info("Loaded decoder_joint_noencproj — using B3+B1 inner-loop path");
    }
    if (!models->decoderJointArgmax && !models->decoderJointNoEncProj) {
        models->decoderJoint = optional("decoder_joint", std::nullopt);
        if (models->decoderJoint) logger.info("Loaded decoder_joint — using merged inner-loop path");
    }
    models->jointNoEncProjBatched = optional("joint_noencproj_batched", "OSSAVIN_JOINT_BATCHED_CU");
    if (models->jointNoEncProjBatched) {
        logger.info("Loaded joint_noencproj_batched — smart speculative-blank path available");
        const auto* input = models->jointNoEncProjBatched->description().input("encoder_proj");
        // K is the second dimension of the input: a shape of [1, 4, 640] gives 4. When the input
        // is missing, is not an array or has fewer than two dimensions, the field keeps its
        // default of 8.
        if (input && input->type == mlrt::FeatureType::multiArray && input->shape.size() >= 2 && input->shape[1] >= 1) {
            models->jointNoEncProjBatchedK = input->shape[1];
            logger.info("Smart-spec K = " + std::to_string(models->jointNoEncProjBatchedK) +
                        " (from joint_noencproj_batched encoder_proj input shape)");
        }
    }

    const auto speculative = base::fs::environmentValue(smartSpeculativeVariable());
    const std::string lowered = speculative ? base::text::lowercased(*speculative) : std::string();
    // The comparison is made on the lower-cased value, so "FALSE" and "No" match as well. Other
    // values fall through to the check for the batched model.
    if (speculative && (lowered == "0" || lowered == "false" || lowered == "no")) {
        logger.info("Smart-spec: explicitly disabled via OSSAVIN_ENABLE_SMART_SPECULATIVE=" + *speculative);
    } else if (!models->jointNoEncProjBatched) {
        const std::string line =
            "Smart-spec: assets missing (joint_noencproj_batched.mlpackage); falling back to legacy inner loop";
        // The missing model is worth a warning only when the variable was set; otherwise it is an
        // ordinary state of the folder.
        if (speculative)
            logger.warning(line);
        else
            logger.info(line);
    } else {
        logger.info("Smart-spec: enabled (default-on; assets present; K=" +
                    std::to_string(models->jointNoEncProjBatchedK) + ")");
    }

    models->tokenizer =
        std::make_shared<const NemotronMultilingualTokenizer>(folder / "tokenizer.json", config.langTagTokenIds);
    const NemotronStreamState fresh = NemotronStreamState::initial(config.geometry());

    makeEveryPredictionOptions(*models);

    // The cast to 32 bits loses nothing, because fromFile has already limited the prompt id to 0
    // through 2147483647. A failure in the warm-up passes through and discards the set.
    warmupModels(*models, fresh, static_cast<std::int32_t>(config.defaultPromptId), logger);
    logger.info("Nemotron multilingual models loaded successfully (" + std::to_string(config.chunkMs) + "ms chunks).");
    return models;
}

}  // namespace ossavin
