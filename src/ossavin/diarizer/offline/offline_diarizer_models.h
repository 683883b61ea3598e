#pragma once
// The loaded model set of the whole-recording diarizer: the segmentation,
// FBANK, embedding and PldaRho compiled models and the PLDA psi vector, all
// from the shared "speaker-diarization" repository folder of the models
// root. Loading downloads what the cache lacks through the download layer,
// under its folder lock and load-recovery policy.
//
// The models are shared and immutable; copies of the set share them, and one
// set may serve several runs at once.

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "mlrt/model/model.h"
#include "ossavin/download/download_context.h"
#include "ossavin/download/download_types.h"

namespace ossavin {

struct OfflineDiarizerModels {
    std::shared_ptr<mlrt::Model> segmentationModel;
    std::shared_ptr<mlrt::Model> fbankModel;  // always loaded for the CPU only
    std::shared_ptr<mlrt::Model> embeddingModel;
    std::shared_ptr<mlrt::Model> pldaRhoModel;
    std::vector<double> pldaPsi;     // one variance per PLDA dimension
    double compilationDuration = 0;  // seconds the load took, downloads included

    // The PLDA parameters file is small; anything larger is refused unread.
    static constexpr std::uintmax_t maxParametersFileBytes = 4 * 1024 * 1024;
    // psi holds one value per PLDA dimension.
    static constexpr std::size_t psiValueCount = 128;

    // Loads the set from directory (the context's models root when absent):
    // segmentation, embedding and PldaRho with `computeUnits`, then FBANK on
    // the CPU, each group under the download layer's recovery policy, then
    // the psi vector. Throws the download layer's or model runtime's error,
    // OfflineDiarizationError::modelNotLoaded when a model is missing from
    // the loaded set, and the psi reader's errors.
    static OfflineDiarizerModels load(const DownloadContext& context,
                                      const std::optional<std::filesystem::path>& directory = std::nullopt,
                                      mlrt::ComputeUnits computeUnits = mlrt::ComputeUnits::all,
                                      const DownloadProgressHandler& progressHandler = {});

    // The psi vector from the first "plda-parameters.json" found in the
    // directory or its repository folders. Throws
    // OfflineDiarizationError::processingFailed when none exists, when the
    // file is over the limit or not a regular file, and "Failed to decode
    // PLDA psi parameters" when the document, its Base64 or its values are
    // not a psi vector of 128 finite 32-bit floats.
    static std::vector<double> loadPLDAPsi(const std::filesystem::path& directory);
    // The same checks on a document already read.
    static std::vector<double> decodePLDAPsi(std::string_view document);
};

// Removes the shared diarization repository folder under a models root while
// holding the download layer's folder lock, so a load or download of the
// same folder elsewhere in the process (the streaming diarizer's, say) never
// finds it half gone. A missing folder is no error; a removal error is thrown.
void purgeDiarizerRepo(const std::filesystem::path& modelsRoot);

}  // namespace ossavin
