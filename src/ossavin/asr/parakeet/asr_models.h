#pragma once
// The loaded Parakeet TDT model set (preprocessor, encoder, prediction
// network, joint network, optional CTC head, vocabulary and version), and the
// operations that fetch a version's files from the model hub, tell whether
// they are present, read the vocabulary and load the set.
//
// The loaded models are shared, immutable handles: copies of an AsrModels
// share them, and several managers may predict on one set at once.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/error/error.h"
#include "base/json/parse.h"
#include "mlrt/model/model.h"
#include "ossavin/asr/parakeet/asr_types.h"
#include "ossavin/download/download_types.h"
#include "ossavin/download/model_names.h"
#include "ossavin/download/repo.h"

namespace ossavin {

enum class AsrModelVersion { v2, v3, tdtCtc110m, tdtJa };

// "v2", "v3", "tdtCtc110m", "tdtJa".
const char* toString(AsrModelVersion version) noexcept;
int blankIdOf(AsrModelVersion version) noexcept;            // 1024, 8192, 1024, 3072
int decoderLayersOf(AsrModelVersion version) noexcept;      // 2, 2, 1, 2
int encoderHiddenSizeOf(AsrModelVersion version) noexcept;  // 1024, 1024, 512, 1024
bool hasFusedEncoder(AsrModelVersion version) noexcept;     // tdtCtc110m only
Repo repoOf(AsrModelVersion version) noexcept;
std::string vocabularyFileOf(AsrModelVersion version);  // "vocab.json" for tdtJa
std::string preprocessorFileOf(AsrModelVersion version);
// None for tdtCtc110m; the precision matters for v3 only.
std::optional<std::string> encoderFileOf(AsrModelVersion version, ParakeetEncoderPrecision precision);
std::string decoderFileOf(AsrModelVersion version);
std::string jointFileOf(AsrModelVersion version);
// The hub variant ("int8", "int8-v2", "int4") for v3; none otherwise.
std::optional<std::string> variantOf(AsrModelVersion version, ParakeetEncoderPrecision precision);

class AsrModelsError : public base::Error {
public:
    enum class Kind { modelNotFound, downloadFailed, loadingFailed, modelCompilationFailed };

    // "ASR model '<name>' not found at: <path>"
    static AsrModelsError modelNotFound(const std::string& name, const std::filesystem::path& location);
    static AsrModelsError downloadFailed(const std::string& message);
    static AsrModelsError loadingFailed(const std::string& message);
    static AsrModelsError modelCompilationFailed(const std::string& message);

    Kind kind() const noexcept { return kind_; }

private:
    AsrModelsError(Kind kind, const std::string& label, const std::string& description);
    Kind kind_;
};

struct AsrModels {
    std::shared_ptr<mlrt::Model> encoder;  // null for tdtCtc110m
    std::shared_ptr<mlrt::Model> preprocessor;
    std::shared_ptr<mlrt::Model> decoder;
    std::shared_ptr<mlrt::Model> joint;
    std::shared_ptr<mlrt::Model> ctcHead;  // may be null
    mlrt::ModelConfiguration configuration;
    Vocabulary vocabulary;
    AsrModelVersion version = AsrModelVersion::v3;

    bool usesSplitFrontend() const noexcept { return version != AsrModelVersion::tdtCtc110m; }

    using ProgressHandler = DownloadProgressHandler;

    static mlrt::ModelConfiguration defaultConfiguration();
    // CPU only when the environment holds "CI", else CPU and Neural Engine.
    static mlrt::ModelConfiguration optimizedConfiguration(bool enableFP16);
    static mlrt::PredictionOptions optimizedPredictionOptions() { return {}; }
    static std::filesystem::path defaultCacheDirectory(AsrModelVersion version);

    // Loads through the hub (downloading what is missing, with the shared
    // recovery policy), group by group, from the repository folder named by
    // `directory`'s parent and the version's repository folder name.
    static AsrModels load(const std::filesystem::path& directory,
                          const std::optional<mlrt::ModelConfiguration>& configuration = std::nullopt,
                          AsrModelVersion version = AsrModelVersion::v3,
                          ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8,
                          const std::optional<mlrt::ComputeUnits>& encoderComputeUnits = std::nullopt,
                          const ProgressHandler& progressHandler = {});
    // Loads from `folder` itself; downloads nothing.
    static AsrModels loadLocal(const std::filesystem::path& folder, AsrModelVersion version,
                               const std::optional<mlrt::ModelConfiguration>& configuration = std::nullopt,
                               ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8,
                               const std::optional<mlrt::ComputeUnits>& encoderComputeUnits = std::nullopt);
    static AsrModels loadFromCache(const std::optional<mlrt::ModelConfiguration>& configuration = std::nullopt,
                                   AsrModelVersion version = AsrModelVersion::v3,
                                   const std::optional<mlrt::ComputeUnits>& encoderComputeUnits = std::nullopt,
                                   const ProgressHandler& progressHandler = {});
    static AsrModels loadWithAutoRecovery(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                          const std::optional<mlrt::ModelConfiguration>& configuration = std::nullopt,
                                          const std::optional<mlrt::ComputeUnits>& encoderComputeUnits = std::nullopt,
                                          const ProgressHandler& progressHandler = {});
    // Makes the version's repository folder beside `directory` complete and
    // returns `directory` (ModelHub::downloadRepository; a forced download
    // replaces the folder only once complete).
    static std::filesystem::path download(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                          bool force = false, AsrModelVersion version = AsrModelVersion::v3,
                                          ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8,
                                          const ProgressHandler& progressHandler = {});
    static AsrModels downloadAndLoad(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                     const std::optional<mlrt::ModelConfiguration>& configuration = std::nullopt,
                                     AsrModelVersion version = AsrModelVersion::v3,
                                     ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8,
                                     const std::optional<mlrt::ComputeUnits>& encoderComputeUnits = std::nullopt,
                                     const ProgressHandler& progressHandler = {});
    // Every model of the version and its vocabulary are complete in the
    // version's repository folder beside `directory`.
    static bool modelsExist(const std::filesystem::path& directory, AsrModelVersion version,
                            ParakeetEncoderPrecision encoderPrecision);
    // Guesses the version from the path.
    static bool modelsExist(const std::filesystem::path& directory);
    static bool isModelValid(AsrModelVersion version,
                             ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8);
    static void ensureVocabularyDownloaded(AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision,
                                           const std::filesystem::path& targetDir);

    // A JSON array of pieces, or an object of decimal id keys to pieces.
    static Vocabulary parseVocabulary(const std::filesystem::path& file);
    // The vocabulary of a parsed document of one of those two forms; none
    // for any other shape. Keys that are not decimal ids are skipped.
    static std::optional<Vocabulary> vocabularyFromDocument(const base::json::Value& document);
};

}  // namespace ossavin
