#pragma once
// One multilingual variant loaded once for several recognisers. The record
// holds the models, the tokenizer and the configuration, never changes after
// the preload, and lives as long as any holder. Each recogniser that takes
// it over builds its own mel front ends, prediction options (with their own
// output buffers) and stream state, so concurrent streams share no buffer.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "mlrt/model/model.h"
#include "mlrt/model/model_configuration.h"
#include "ossavin/asr/streaming/nemotron/nemotron_multilingual_models.h"
#include "ossavin/download/download_context.h"
#include "ossavin/download/download_types.h"

namespace ossavin {

struct SharedNemotronMultilingualModels {
    using ModelPtr = std::shared_ptr<const mlrt::Model>;

    std::filesystem::path folder;
    NemotronMultilingualStreamingConfig config;
    mlrt::ModelConfiguration mlConfiguration;
    bool encoderIsStateful = false;
    ModelPtr encoder;
    ModelPtr decoder;
    ModelPtr joint;
    ModelPtr decoderJoint;
    ModelPtr decoderJointArgmax;
    ModelPtr decoderJointNoEncProj;
    ModelPtr jointNoEncProjBatched;
    std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer;
};

// Loads every model the folder carries (compiled folders only) with one
// configuration (the batched joint may take OSSAVIN_JOINT_BATCHED_CU) and
// checks the decode paths. Without a configuration: CPU and Neural Engine
// with low-precision accumulation allowed. Throws ASRError for a missing
// file or decode path, and the loaders' errors unchanged.
std::shared_ptr<const SharedNemotronMultilingualModels> preloadSharedNemotronMultilingualModels(
    const std::filesystem::path& folder, const std::optional<mlrt::ModelConfiguration>& configuration = std::nullopt);

// The variant download, then the preload of its folder.
std::shared_ptr<const SharedNemotronMultilingualModels> downloadAndPreloadSharedNemotronMultilingualModels(
    const DownloadContext& context, const std::string& languageCode, int chunkMs,
    const std::optional<std::filesystem::path>& modelsRoot,
    const std::optional<mlrt::ModelConfiguration>& configuration = std::nullopt,
    const DownloadProgressHandler& progressHandler = {});

// One recogniser's view of the record: the same models and tokenizer, its
// own mel front ends and prediction options, and the batched joint's window
// from its declared input.
std::shared_ptr<const NemotronMultilingualModels> makeNemotronConsumerModels(
    const SharedNemotronMultilingualModels& shared);

}  // namespace ossavin
