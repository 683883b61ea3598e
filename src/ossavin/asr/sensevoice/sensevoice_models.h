#pragma once
// The SenseVoice model set: preprocessor (waveform to 560-wide feature
// frames), CTC encoder, and the id-to-piece vocabulary, loaded from one
// model folder. Copies share the loaded models, which nothing changes
// after loading.

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "mlrt/model/model.h"
#include "ossavin/asr/sensevoice/sensevoice_config.h"
#include "ossavin/download/download_context.h"
#include "ossavin/download/download_types.h"

namespace ossavin {

struct SenseVoiceModels {
    std::shared_ptr<const mlrt::Model> preprocessor;
    std::shared_ptr<const mlrt::Model> encoder;
    std::map<int, std::string> vocabulary;

    static std::string_view encoderName(SenseVoiceEncoderPrecision precision) noexcept;
    // The preprocessor, the precision's encoder and "vocab.json".
    static std::set<std::string> requiredFiles(SenseVoiceEncoderPrecision precision);
    // The model folder of the package's own download route.
    static std::filesystem::path folder(const DownloadContext& context);

    // Loads both compiled models and the vocabulary, all or nothing. A
    // missing model is ASRError::processingFailed "SenseVoice model not
    // found: <name>"; one present only as a package is refused (no model
    // compiler here); vocabulary errors as readPieceVocabulary.
    static SenseVoiceModels load(const std::filesystem::path& folder, SenseVoiceEncoderPrecision precision);
    static bool modelsExist(const std::filesystem::path& folder, SenseVoiceEncoderPrecision precision,
                            const DownloadContext& context = DownloadContext::standard());
    static std::filesystem::path download(const DownloadContext& context, SenseVoiceEncoderPrecision precision,
                                          bool force, const DownloadProgressHandler& progressHandler = {});
    static SenseVoiceModels downloadAndLoad(const DownloadContext& context, SenseVoiceEncoderPrecision precision,
                                            const DownloadProgressHandler& progressHandler = {});
};

}  // namespace ossavin
