#pragma once
// A second speaker-embedding model: CAM++, split into a preprocessor (16 kHz
// waveform to features) and the embedding network. CampPlusModels finds or
// downloads the two compiled models in the model cache and loads them;
// CampPlusEmbedder turns audio into one unit-length embedding and scores two
// embeddings by their cosine.
//
// Only compiled model folders (".mlmodelc") are read; a model present only as
// a package is reported as not found. The cache folder is always below the
// download context's models root: there is no fallback to a shared folder.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "mlrt/model/model.h"
#include "ossavin/download/download_context.h"
#include "ossavin/download/download_types.h"

namespace ossavin {

struct CampPlusModels {
    std::shared_ptr<mlrt::Model> preprocessor;  // "CamPlusPreprocessor"
    std::shared_ptr<mlrt::Model> model;         // "CamPlusPlus"

    // <models root>/campplus; ASRError::processingFailed when the context
    // names no models root.
    static std::filesystem::path repositoryFolder(const DownloadContext& context);
    // Makes sure the repository is in the cache and returns its folder
    // (ModelHub::downloadRepository). `force` downloads it again and swaps it
    // in only once complete, so a failed forced download keeps the models
    // there were.
    static std::filesystem::path download(const DownloadContext& context, bool force = false,
                                          const DownloadProgressHandler& progressHandler = {});
    static CampPlusModels downloadAndLoad(const DownloadContext& context,
                                          const DownloadProgressHandler& progressHandler = {});
    // Loads both compiled models from a repository folder: the preprocessor
    // on the CPU, the network on CPU and GPU. A missing model is
    // ASRError::processingFailed "CAM++ model not found: <name>".
    static CampPlusModels load(const std::filesystem::path& folder);
    // Both compiled model folders are present and complete.
    static bool modelsExist(const std::filesystem::path& folder);
};

class CampPlusEmbedder {
public:
    static constexpr int embeddingDim = 192;  // informative; the output is not checked against it
    static constexpr std::size_t maxSamples = std::size_t{16000} * 600;
    static constexpr std::int64_t maxEmbeddingValues = 65536;

    explicit CampPlusEmbedder(CampPlusModels models) : models_(std::move(models)) {}
    static std::unique_ptr<CampPlusEmbedder> load(const DownloadContext& context,
                                                  const DownloadProgressHandler& progressHandler = {});

    // 16 kHz mono samples in -1...1 (1 to 600 s) to a unit-length embedding.
    // An output that is missing, all zeros or not finite is
    // ASRError::processingFailed; prediction errors pass through.
    std::vector<float> embed(std::span<const float> audio) const;
    // Reads and converts the file to 16 kHz mono, then embeds it.
    std::vector<float> embed(const std::filesystem::path& audioFile) const;

    // Σ aᵢbᵢ of two embeddings of the same length (the cosine for unit
    // vectors); none for lengths that differ, since that is not a score.
    static std::optional<float> cosine(std::span<const float> a, std::span<const float> b);

private:
    CampPlusModels models_;
    mutable std::mutex lock_;  // one embedding at a time
};

}  // namespace ossavin
