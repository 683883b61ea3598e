#pragma once
// The Canary model set: preprocessor (audio to log-mel features), encoder,
// attention decoder, projection (hidden state to vocabulary scores) and the
// id-to-piece vocabulary, loaded from one model folder.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "mlrt/model/model.h"
#include "ossavin/asr/streaming/tokenizer.h"
#include "ossavin/download/download_context.h"
#include "ossavin/download/download_types.h"
#include "ossavin/download/model_variant_types.h"

namespace ossavin {

struct CanaryModels {
    std::shared_ptr<const mlrt::Model> preprocessor;
    std::shared_ptr<const mlrt::Model> encoder;
    std::shared_ptr<const mlrt::Model> decoder;
    std::shared_ptr<const mlrt::Model> projection;
    std::shared_ptr<const Tokenizer> tokenizer;

    static std::string_view encoderName(CanaryPrecision precision) noexcept;
    static std::string_view decoderName(CanaryPrecision precision) noexcept;

    // The model folder of the package's own download route.
    static std::filesystem::path folder(const DownloadContext& context);

    // Loads the four compiled models and vocab.json, all or nothing. A model
    // missing from the folder is ASRError::processingFailed "Canary model
    // not found: <name>"; one present only as a package is
    // ASRError::processingFailed naming it (packages cannot be compiled
    // here). Model and vocabulary errors pass through.
    static CanaryModels load(const std::filesystem::path& folder, CanaryPrecision precision);

    // True when every required entry of the precision is complete in the
    // folder (ModelCache::incompleteFiles).
    static bool modelsExist(const std::filesystem::path& folder, CanaryPrecision precision);

    // Makes the folder complete for the precision through the model hub and
    // returns it (ModelHub::downloadRepository). Without `force`, a complete
    // folder returns at once; with it, the repository is downloaded again and
    // replaces the folder only once complete.
    static std::filesystem::path download(const DownloadContext& context, CanaryPrecision precision, bool force,
                                          const DownloadProgressHandler& progressHandler = {});
    static CanaryModels downloadAndLoad(const DownloadContext& context, CanaryPrecision precision,
                                        const DownloadProgressHandler& progressHandler = {});
};

}  // namespace ossavin
