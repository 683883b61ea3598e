#pragma once
// The streaming Sortformer model: one compiled model that takes a chunk of
// log-mel features with the speaker cache and FIFO embeddings and returns
// per-frame probabilities of four speaker slots plus the chunk's
// pre-encoder embeddings. Its six input arrays are allocated once and
// overwritten by every call; copies share them, so calls on one holder and
// its copies must not overlap.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mlrt/array/multi_array.h"
#include "mlrt/model/model.h"
#include "mlrt/model/model_configuration.h"
#include "ossavin/diarizer/sortformer/sortformer_types.h"
#include "ossavin/download/download_context.h"
#include "ossavin/download/download_types.h"

namespace ossavin {

class AppLogger;

class SortformerModels {
public:
    // The streaming geometry a model was exported with, from its metadata.
    struct EmbeddedConfig {
        std::int64_t chunkLen = 0;
        std::int64_t chunkLeftContext = 0;
        std::int64_t chunkRightContext = 0;
        std::int64_t fifoLen = 0;
        std::int64_t spkcacheLen = 0;
        bool operator==(const EmbeddedConfig&) const = default;
    };
    struct MainModelOutput {
        std::vector<float> predictions;
        std::vector<float> chunkEmbeddings;
        std::int64_t chunkLength = 0;
    };

    // Validates the configuration, then allocates the input arrays.
    SortformerModels(const SortformerConfig& config, std::shared_ptr<mlrt::Model> main, double compilationDuration);

    // Opens a compiled model folder with the given compute units, or the
    // recommended ones for the configuration.
    static SortformerModels load(const SortformerConfig& config, const std::filesystem::path& mainModelPath,
                                 std::optional<mlrt::ComputeUnits> computeUnits = std::nullopt);
    // The configuration's variant and precision from the models root (the
    // context's unless `cacheDirectory` is given), downloaded when missing;
    // a cache that fails to load is purged and fetched once more.
    static SortformerModels loadFromHub(const DownloadContext& context, const SortformerConfig& config,
                                        const std::optional<std::filesystem::path>& cacheDirectory = std::nullopt,
                                        std::optional<mlrt::ComputeUnits> computeUnits = std::nullopt,
                                        const DownloadProgressHandler& progressHandler = {});

    // One compiled model of the Sortformer repository under `directory`,
    // downloaded when missing, with the hub's purge-and-retry recovery; null
    // when the hub returns no model under the file name.
    static std::shared_ptr<mlrt::Model> loadRepositoryModel(const DownloadContext& context,
                                                            const std::filesystem::path& directory,
                                                            const std::string& file, mlrt::ComputeUnits computeUnits,
                                                            const DownloadProgressHandler& progressHandler);

    // CPU only for the large fp16 high-context heads on hosts with less than
    // 8 GiB of memory (their full-accelerator build is too heavy there),
    // everything else all compute units.
    static mlrt::ComputeUnits recommendedComputeUnits(const SortformerConfig& config,
                                                      std::uint64_t physicalMemoryBytes);
    static mlrt::ComputeUnits recommendedComputeUnits(const SortformerConfig& config);
    // Low-precision accumulation allowed; CPU and neural engine units on CI
    // hosts, all units otherwise.
    static mlrt::ModelConfiguration defaultConfiguration(bool onCI);
    static mlrt::ModelConfiguration defaultConfiguration();

    // Absent when the metadata lacks a key or a value is not a whole number.
    std::optional<EmbeddedConfig> embeddedConfig() const;

    // One chunk. Inputs longer than their arrays are cut, shorter ones padded with zeros.
    MainModelOutput runMainModel(std::span<const float> chunk, std::int64_t chunkLength,
                                 std::span<const float> spkcache, std::int64_t spkcacheLength,
                                 std::span<const float> fifo, std::int64_t fifoLength) const;

    const mlrt::Model& mainModel() const noexcept { return *mainModel_; }
    double compilationDuration() const noexcept { return compilationDuration_; }

private:
    std::shared_ptr<mlrt::Model> mainModel_;
    double compilationDuration_ = 0;
    std::int64_t maxPredictions_ = 0;
    std::int64_t maxEmbeddings_ = 0;
    int preEncoderDims_ = 512;
    mlrt::MultiArray chunkArray_;
    mlrt::MultiArray chunkLengthArray_;
    mlrt::MultiArray fifoArray_;
    mlrt::MultiArray fifoLengthArray_;
    mlrt::MultiArray spkcacheArray_;
    mlrt::MultiArray spkcacheLengthArray_;
};

}  // namespace ossavin
