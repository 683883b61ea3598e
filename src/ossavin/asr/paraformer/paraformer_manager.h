#pragma once
// The Paraformer recogniser: 16 kHz mono audio to Chinese text, one pass of
// the four models per stretch of at most 512 feature frames (preprocessor,
// encoder, CIF weights, integrate-and-fire, decoder scoring up to 128 token
// positions at once, called again for more). Longer audio is cut at quiet
// points into windows of at most 30.72 s that are transcribed one after
// another and joined, so nothing is left out. Plain text, or timed segments per word or character.
//
// Immutable after construction and keeps nothing between calls, so any
// number of threads may transcribe at once (the models only read).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "ossavin/asr/paraformer/paraformer_models.h"
#include "ossavin/asr/paraformer/paraformer_timestamps.h"

namespace ossavin {

class ParaformerManager {
public:
    explicit ParaformerManager(ParaformerModels models);

    // Obtains the models as ParaformerModels::downloadAndLoad does.
    static std::shared_ptr<ParaformerManager> load(const DownloadContext& context, ParaformerPrecision precision,
                                                   const DownloadProgressHandler& progressHandler = {});

    // A missing model output is ASRError::processingFailed naming it; an
    // output smaller than what is read, or scores that are all NaN, too.
    // Stops between windows when the current task is cancelled.
    std::string transcribe(std::span<const float> audio) const;
    // Converts the file to 16 kHz mono first; conversion errors pass through.
    std::string transcribe(const std::filesystem::path& audioFile) const;
    std::vector<TimestampedSegment> transcribeWithTimestamps(std::span<const float> audio) const;
    std::vector<TimestampedSegment> transcribeWithTimestamps(const std::filesystem::path& audioFile) const;

    const ParaformerModels& models() const noexcept { return models_; }

private:
    // One pass of the models over at most 512 feature frames of a window.
    struct Pass {
        std::int64_t firstFrame = 0;  // within the window
        std::int64_t frames = 0;
        std::vector<std::int32_t> tokenIds;
        std::vector<float> alphas;
    };
    struct Window {
        std::int64_t start = 0;  // samples
        std::int64_t end = 0;
        std::vector<Pass> passes;
    };

    std::vector<Window> decodeAll(std::span<const float> audio) const;
    std::vector<Pass> decodeWindow(std::span<const float> audio) const;
    std::vector<std::string> pieces(const std::vector<std::int32_t>& ids) const;

    ParaformerModels models_;
};

}  // namespace ossavin
