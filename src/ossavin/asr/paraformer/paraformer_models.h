#pragma once
// The Paraformer model set: preprocessor (waveform to 560-wide feature
// frames), encoder, CIF weight model (one firing weight per encoder row),
// decoder (rows and integrated embeddings to token scores), and the
// id-to-piece vocabulary, loaded from one model folder. Copies share the
// loaded models, which nothing changes after loading.

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "mlrt/model/model.h"
#include "ossavin/asr/paraformer/paraformer_config.h"
#include "ossavin/download/download_context.h"
#include "ossavin/download/download_types.h"

namespace ossavin {

struct ParaformerModels {
    std::shared_ptr<const mlrt::Model> preprocessor;
    std::shared_ptr<const mlrt::Model> encoder;
    std::shared_ptr<const mlrt::Model> cifAlphas;
    std::shared_ptr<const mlrt::Model> decoder;
    std::map<int, std::string> vocabulary;

    static std::string_view encoderName(ParaformerPrecision precision) noexcept;
    static std::string_view decoderName(ParaformerPrecision precision) noexcept;
    // The four compiled models of the precision and "vocab.json".
    static std::set<std::string> requiredFiles(ParaformerPrecision precision);

    // The model folder of the package's own download route.
    static std::filesystem::path folder(const DownloadContext& context);

    // Loads the four compiled models and the vocabulary, all or nothing. A
    // missing model is ASRError::processingFailed "Paraformer model not
    // found: <name>"; one present only as a package is refused (no model
    // compiler here); vocabulary errors as readPieceVocabulary.
    static ParaformerModels load(const std::filesystem::path& folder, ParaformerPrecision precision);
    // True when none of the precision's required files is missing or
    // incomplete.
    static bool modelsExist(const std::filesystem::path& folder, ParaformerPrecision precision,
                            const DownloadContext& context = DownloadContext::standard());
    // Makes the folder complete through the hub and returns it
    // (ModelHub::downloadRepository); with `force`, the repository is
    // downloaded again and replaces the folder once complete.
    static std::filesystem::path download(const DownloadContext& context, ParaformerPrecision precision, bool force,
                                          const DownloadProgressHandler& progressHandler = {});
    // Fetches what is missing and loads, under the hub's load recovery.
    static ParaformerModels downloadAndLoad(const DownloadContext& context, ParaformerPrecision precision,
                                            const DownloadProgressHandler& progressHandler = {});
};

}  // namespace ossavin
