#pragma once
// The FSMN voice-activity detector: a preprocessor model that turns 16 kHz
// audio (scaled to 16-bit range) into 400-value feature frames of 10 ms, and
// a scorer that gives per-frame class scores whose class 0 is silence. Long
// recordings are scored in chunks of 488320 samples that overlap by two
// frames; the per-frame silence probabilities become speech segments in
// milliseconds through a 20-frame majority vote.
//
//   preprocessor: waveform [1, samples] -> features [1, frames, 400]
//   scorer:       feats [1, bucket, 400] -> scores [1, bucket, classes]
//
// The scorer input is zero-padded to the smallest bucket (512, 1024, 2048
// or 3072 frames) that holds the frames. Every failure is
// ASRError::processingFailed; prediction, download and audio errors pass
// through unchanged. A manager holds its models and nothing else, so detect
// may run on several threads at once.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "mlrt/model/model.h"
#include "ossavin/download/download_context.h"
#include "ossavin/download/download_types.h"

namespace ossavin {

struct FsmnVadSegment {
    std::int64_t startMs = 0;
    std::int64_t endMs = 0;
    bool operator==(const FsmnVadSegment&) const = default;
};

struct FsmnVadModels {
    std::shared_ptr<const mlrt::Model> preprocessor;  // "FsmnVadPreprocessor"
    std::shared_ptr<const mlrt::Model> scorer;        // "FsmnVad"

    // The repository folder "fsmn-vad" under the context's models root, which
    // must be an absolute path (ASRError::processingFailed otherwise).
    static std::filesystem::path repositoryFolder(const DownloadContext& context);
    // The repository folder, downloaded first when a model is missing or
    // incomplete, or when forced (ModelHub::downloadRepository: a forced
    // download replaces the old folder only once the new one is complete).
    static std::filesystem::path download(const DownloadContext& context, bool force = false,
                                          const DownloadProgressHandler& progressHandler = {});
    // Both compiled models of a folder; a model present only as a package is
    // refused (there is no model compiler on this system).
    static FsmnVadModels load(const std::filesystem::path& folder);
    static FsmnVadModels downloadAndLoad(const DownloadContext& context,
                                         const DownloadProgressHandler& progressHandler = {});
    // True when both compiled models are in the folder, complete.
    static bool modelsExist(const std::filesystem::path& folder,
                            const DownloadContext& context = DownloadContext::standard());
};

class FsmnVadManager {
public:
    static constexpr std::array<std::int64_t, 4> buckets{512, 1024, 2048, 3072};
    static constexpr std::int64_t chunkSamples = 488320;
    static constexpr std::int64_t featureWidth = 400;
    static constexpr std::int64_t frameHop = 160;

    explicit FsmnVadManager(FsmnVadModels models);
    static std::unique_ptr<FsmnVadManager> load(const DownloadContext& context,
                                                const DownloadProgressHandler& progressHandler = {});

    // Speech segments of 16 kHz mono samples. Stops with
    // base::CancellationError between chunks when the task is cancelled.
    std::vector<FsmnVadSegment> detect(std::span<const float> audio) const;
    // Speech segments of an audio file the converter reads.
    std::vector<FsmnVadSegment> detect(const std::filesystem::path& audioFile) const;

    // One silence probability per 10 ms frame of the whole recording.
    std::vector<float> silenceProbabilities(std::span<const float> audio) const;
    // Segments from per-frame silence probabilities (frame i covers 10 × i ms).
    static std::vector<FsmnVadSegment> decide(std::span<const float> silence);

    const FsmnVadModels& models() const noexcept { return models_; }

private:
    std::vector<float> chunkSilence(std::span<const float> chunk) const;
    FsmnVadModels models_;
};

}  // namespace ossavin
