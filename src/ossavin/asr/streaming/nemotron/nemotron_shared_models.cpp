/*
 * Loads a variant folder in stages into one shared record: metadata first, then the encoder, the
 * optional decode models, a check that some way to decode exists, and last the tokenizer, which
 * needs the tag ids from the metadata. A recogniser's own set is then made by copying the record's
 * model pointers and adding fresh mel extractors and prediction options. The manager swaps such a
 * set in under its lock and starts a new stream state with it.
 */
#include "ossavin/asr/streaming/nemotron/nemotron_shared_models.h"

#include "ossavin/asr/parakeet/asr_error.h"
#include "ossavin/asr/streaming/nemotron/nemotron_multilingual_variant.h"
#include "ossavin/asr/streaming/nemotron/streaming_nemotron_multilingual_asr_manager.h"
#include "ossavin/shared/app_logger.h"

namespace ossavin {

namespace fs = std::filesystem;

namespace {

// The error code overload makes a path that cannot be examined count as absent instead of
// throwing.
bool sharedFileExists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// The compiled folder; a package alone cannot be compiled here.
std::shared_ptr<const mlrt::Model> loadSharedModel(const fs::path& folder, const std::string& stem,
                                                   const mlrt::ModelConfiguration& configuration) {
    const std::string compiled = stem + ".mlmodelc";
    const std::string package = stem + ".mlpackage";
    // A folder that holds only the package passes this check and goes on to locateModelBundle;
    // with neither form present, the error names both.
    if (!sharedFileExists(folder / compiled) && !sharedFileExists(folder / package))
        throw ASRError::processingFailed("Neither " + compiled + " nor " + package + " found in " + folder.string());
    return std::shared_ptr<const mlrt::Model>(
        mlrt::Model::load(locateModelBundle(folder, compiled, package), configuration));
}

}  // namespace

// The record is filled through a non-const pointer and handed out as const only at the end, so a
// throw at any stage leaves the caller with no half-filled record.
std::shared_ptr<const SharedNemotronMultilingualModels> preloadSharedNemotronMultilingualModels(
    const fs::path& folder, const std::optional<mlrt::ModelConfiguration>& configuration) {
    const AppLogger logger("NemotronMultilingualStreaming");
    auto shared = std::make_shared<SharedNemotronMultilingualModels>();
    shared->folder = folder;
    // The configuration in effect is stored, default or not, because loadFromShared hands the same
    // one to the manager.
    shared->mlConfiguration = configuration.value_or(StreamingNemotronMultilingualAsrManager::defaultConfiguration());
    const auto& base = shared->mlConfiguration;
    logger.info("Preloading shared Nemotron multilingual models from " + folder.string() + "...");

    const fs::path metadata = folder / "metadata.json";
    // Checked ahead of the parse so that a missing file is reported with its full path.
    if (!sharedFileExists(metadata))
        throw ASRError::processingFailed("metadata.json not found at " + metadata.string() + ".");
    shared->config = NemotronMultilingualStreamingConfig::fromFile(metadata);
    const auto& config = shared->config;
    logger.info("Loaded multilingual config: " + std::to_string(config.chunkMs) + "ms chunks, vocab=" +
                std::to_string(config.vocabSize) + ", " + std::to_string(config.numPrompts) + " prompts");

    // The encoder is mandatory: loadSharedModel throws when it is missing, while the decode models
    // below may be absent.
    shared->encoder = loadSharedModel(folder, "encoder", base);
    // Only the fact that the encoder declares states is recorded here; no state is created in the
    // record, as a state belongs to one stream.
    shared->encoderIsStateful = !shared->encoder->description().states.empty();
    if (shared->encoderIsStateful)
        logger.info("Encoder has MLState — per-stream state will be allocated on consumer init");

    // Gives null when neither form of the model is in the folder. A model that is there but does
    // not load still throws, so null means absent and not broken.
    auto optional = [&](const std::string& stem, const mlrt::ModelConfiguration& configuration) {
        if (!sharedFileExists(folder / (stem + ".mlmodelc")) && !sharedFileExists(folder / (stem + ".mlpackage")))
            return std::shared_ptr<const mlrt::Model>();
        auto model = loadSharedModel(folder, stem, configuration);
        logger.info("Loaded shared " + stem + ".mlmodelc");
        return model;
    };
    shared->decoder = optional("decoder", base);
    shared->joint = optional("joint", base);
    shared->decoderJoint = optional("decoder_joint", base);
    shared->decoderJointArgmax = optional("decoder_joint_argmax", base);
    shared->decoderJointNoEncProj = optional("decoder_joint_noencproj", base);
    // The only model whose compute units can be overridden from the environment; the others load
    // with the base configuration.
    shared->jointNoEncProjBatched =
        optional("joint_noencproj_batched", computeUnitOverride("OSSAVIN_JOINT_BATCHED_CU", base, logger));

    // The bare path needs both halves. A folder with a decoder but no joint and no fused model is
    // refused below, while the same lone decoder beside a fused decoder_joint is accepted.
    const bool bare = shared->decoder && shared->joint;
    if (!shared->decoderJoint && !shared->decoderJointNoEncProj && !shared->decoderJointArgmax && !bare)
        throw ASRError::processingFailed("No decode path in " + folder.string() +
                                         ": provide a fused decoder_joint (B1/B3) or both bare decoder.mlmodelc + "
                                         "joint.mlmodelc.");
    // The batched joint is no decode path of its own, so a fused model does not make up for a
    // missing bare decoder or joint here.
    if (shared->jointNoEncProjBatched && !bare)
        throw ASRError::processingFailed(
            "Smart-spec asset joint_noencproj_batched present but bare decoder/joint missing — K=4 needs both. "
            "Either add them or remove the smart-spec asset.");
    // Given the checks above, a fused model is certain to be loaded when both bare ones are
    // absent.
    if (!shared->jointNoEncProjBatched && !shared->decoder && !shared->joint)
        logger.info("Lean B1 ship: bare decoder/joint omitted; using fused decode path only.");

    // Built once and held as const, so the recognisers can share it. It takes the tag ids from the
    // configuration, so the metadata must be read before this step.
    shared->tokenizer =
        std::make_shared<const NemotronMultilingualTokenizer>(folder / "tokenizer.json", config.langTagTokenIds);
    logger.info("Shared models preload complete — ready for N consumers");
    return shared;
}

std::shared_ptr<const SharedNemotronMultilingualModels> downloadAndPreloadSharedNemotronMultilingualModels(
    const DownloadContext& context, const std::string& languageCode, int chunkMs,
    const std::optional<fs::path>& modelsRoot, const std::optional<mlrt::ModelConfiguration>& configuration,
    const DownloadProgressHandler& progressHandler) {
    // An error of the download leaves here unchanged and no preload is tried. A folder returned
    // after a failed repair still goes through the checks of the preload.
    const fs::path folder =
        downloadNemotronMultilingualVariant(context, languageCode, chunkMs, modelsRoot, progressHandler);
    return preloadSharedNemotronMultilingualModels(folder, configuration);
}

// Copies pointers, so no model is loaded a second time and the set keeps its models alive even
// after the record is gone. The prediction options come last, when the model pointers and the
// batched window are in place.
std::shared_ptr<const NemotronMultilingualModels> makeNemotronConsumerModels(
    const SharedNemotronMultilingualModels& shared) {
    auto models = std::make_shared<NemotronMultilingualModels>();
    models->modelDirectory = shared.folder;
    models->config = shared.config;
    models->melExtractor = NemotronMelExtractor::make(static_cast<int>(shared.config.melFeatures));
    // The prefetch path gets an extractor of its own, since prefetching runs alongside the
    // decoding of the current chunk.
    models->prefetchMelExtractor = NemotronMelExtractor::make(static_cast<int>(shared.config.melFeatures));
    models->encoder = shared.encoder;
    models->decoder = shared.decoder;
    models->joint = shared.joint;
    models->decoderJoint = shared.decoderJoint;
    models->decoderJointArgmax = shared.decoderJointArgmax;
    models->decoderJointNoEncProj = shared.decoderJointNoEncProj;
    models->jointNoEncProjBatched = shared.jointNoEncProjBatched;
    models->tokenizer = shared.tokenizer;
    // The window is the second dimension of the encoder_proj input: a declared shape of 1 x 4 x
    // 640 gives 4. When the input is missing, is no multi-array, or has a smaller rank or no
    // positive size there, the field keeps its default.
    if (models->jointNoEncProjBatched) {
        const auto* input = models->jointNoEncProjBatched->description().input("encoder_proj");
        if (input && input->type == mlrt::FeatureType::multiArray && input->shape.size() >= 2 && input->shape[1] >= 1)
            models->jointNoEncProjBatchedK = input->shape[1];
    }
    // Options with output backings are this recogniser's own.
    makeEveryPredictionOptions(*models);
    return models;
}

}  // namespace ossavin

namespace ossavin {

// The new set is built before the lock is taken, so a failure there leaves the manager as it was
// and the lock is held only for the swap. The vocabulary is rebuilt after the lock is released.
void StreamingNemotronMultilingualAsrManager::loadFromShared(const SharedNemotronMultilingualModels& shared) {
    auto models = makeNemotronConsumerModels(shared);
    {
        std::lock_guard lock(mutex_);
        mlConfiguration_ = shared.mlConfiguration;
        models_ = std::move(models);
        // Read through models_, because the local pointer has just been moved from.
        config_ = models_->config;
        // The prompt goes back to the new set's default, so a prompt chosen earlier does not
        // outlive the load.
        currentPromptId_ = static_cast<std::int32_t>(config_.defaultPromptId);
        freshStreamStateLocked();
        ++generation_;
    }
    // The stored vocabulary's pieces are looked up in this set's tokenizer.
    if (!vocabularyTerms().empty()) rebuildVocabularyBias();
    logger_.info("Nemotron multilingual manager initialized from shared models (" +
                 std::to_string(shared.config.chunkMs) + "ms chunks).");
}

}  // namespace ossavin
