#pragma once
// The Nemotron 3 model runner: the compiled graph, the two weight files that
// lie beside it, and the input arrays and output buffers allocated once at
// load and reused by every chunk.
//
// Two graph forms exist. The monolithic graph takes a chunk's mel features,
// the speaker cache and the FIFO as separate inputs with their valid
// lengths and also returns the chunk's pre-encoded embeddings. The split
// graph takes one packed sequence (cache rows, FIFO rows, chunk rows) with
// an attention bias and an output mask; its chunk rows are a fixed linear
// projection of stacked mel frames computed here on the CPU.
//
// Copies of a Nemotron3Models share their arrays, so calls on one instance
// or its copies must not overlap.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "mlrt/model/model.h"
#include "mlrt/model/model_configuration.h"
#include "mlrt/model/prediction_options.h"
#include "ossavin/diarizer/nemotron3/nemotron3_config.h"
#include "ossavin/download/download_context.h"
#include "ossavin/download/download_types.h"

namespace ossavin {

class Nemotron3Models {
public:
    struct Output {
        std::vector<float> predictions;         // T × S, one row per encoder frame
        std::vector<float> highResPredictions;  // T × U × S, one row per 10 ms frame
        std::vector<float> chunkEmbeddings;     // C × D
        std::int64_t chunkLength = 0;           // valid encoder frames of the chunk
        double inputPrepSeconds = 0;
        double predictSeconds = 0;
        double readbackSeconds = 0;
    };

    // Byte limits of the two weight files we read.
    static constexpr std::uintmax_t maxSilenceEmbeddingBytes = 1 << 20;
    static constexpr std::int64_t projectionRows = 1024;
    static constexpr std::uintmax_t projectionBytes = 2097152;

    // Loads from the repository cache under `cacheDirectory` (the context's
    // models root when absent), downloading what is missing. The cache is
    // stamped with the weights release only after a successful load; a
    // stamped cache that fails to load is removed and fetched once more. The
    // whole sequence holds the cache folder's lock.
    static Nemotron3Models loadFromHuggingFace(const DownloadContext& context, const Nemotron3Config& config,
                                               const std::optional<std::filesystem::path>& cacheDirectory = {},
                                               mlrt::ComputeUnits computeUnits = mlrt::ComputeUnits::cpuOnly,
                                               const DownloadProgressHandler& progressHandler = {});
    // Loads `config.modelFileName` inside `directory` and the weight files
    // beside it; never downloads, stamps or removes anything. The model's
    // input and output shapes must match the configuration.
    static Nemotron3Models load(const Nemotron3Config& config, const std::filesystem::path& directory,
                                mlrt::ComputeUnits computeUnits = mlrt::ComputeUnits::cpuOnly);
    // The repository folder inside a cache directory.
    static std::filesystem::path repositoryDirectory(const std::filesystem::path& cacheDirectory);

    // One chunk through the monolithic graph: `chunk` holds at most C × F
    // mel frames of M values (the rest is taken as zeros), `chunkLength` the
    // valid mel frames. Throws Nemotron3Error::invalidState for a chunk or
    // state that does not fit the arrays.
    Output run(std::span<const float> chunk, std::int64_t chunkLength, const Nemotron3StreamingState& state,
               const Nemotron3Config& config) const;
    // One chunk through the split graph; same arguments.
    Output runSplit(std::span<const float> chunk, std::int64_t chunkLength, const Nemotron3StreamingState& state,
                    const Nemotron3Config& config) const;

    const mlrt::Model& model() const noexcept { return *model_; }
    const std::vector<float>& silenceEmbedding() const noexcept { return silenceEmbedding_; }
    const std::optional<std::vector<float>>& preEncodeProjection() const noexcept { return preEncodeProjection_; }
    double compilationDuration() const noexcept { return compilationDuration_; }
    const Nemotron3Config& config() const noexcept { return config_; }

    // Reads any multi-array into dense row-major floats, skipping row
    // padding and widening 16-bit floats.
    static std::vector<float> floats(const mlrt::MultiArray& array);

private:
    struct Buffers;
    // The graph at `modelURL` with the weight files of `directory`.
    static Nemotron3Models loadGraph(const Nemotron3Config& config, const std::filesystem::path& modelURL,
                                     const std::filesystem::path& directory, mlrt::ComputeUnits computeUnits);
    Nemotron3Models(Nemotron3Config config, std::shared_ptr<mlrt::Model> model, std::vector<float> silenceEmbedding,
                    std::optional<std::vector<float>> preEncodeProjection, double compilationDuration);
    void checkState(const Nemotron3StreamingState& state, std::int64_t chunkLength,
                    const Nemotron3Config& config) const;
    Output predict(const mlrt::FeatureProvider& input, Output output, bool withEmbeddings) const;

    Nemotron3Config config_;
    std::shared_ptr<mlrt::Model> model_;
    std::vector<float> silenceEmbedding_;
    std::optional<std::vector<float>> preEncodeProjection_;
    double compilationDuration_ = 0;
    std::shared_ptr<Buffers> buffers_;
};

}  // namespace ossavin
