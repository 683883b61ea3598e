#pragma once
// Speaker turns from the whole recording's segmentation and the cluster of
// every window's local speaker slots: a global frame grid, the speaker count
// per frame, the clusters active per frame, runs per cluster, gap merging,
// length filtering and optional overlap removal. Optionally, runs where one
// speaker is counted but no cluster got any activity are embedded again and
// given to the most similar centroid. Pure; any thread.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ossavin/diarizer/diarizer_types.h"
#include "ossavin/diarizer/offline/offline_diarizer_config.h"
#include "ossavin/shared/app_logger.h"

namespace ossavin {

// Embeds the audio between two times (seconds); none when it cannot.
using SpanEmbedder = std::function<std::optional<std::vector<float>>(double startSeconds, double endSeconds)>;

struct ZeroVoteReembedder {
    ZeroVoteReembedder() = delete;

    struct Assignment {
        std::int64_t cluster = 0;
        std::vector<double> cosines;  // one per centroid, in order
    };

    // Half-open frame ranges of consecutive frames with exactly one speaker
    // counted and no activity, at least minDurationSeconds long.
    static std::vector<std::pair<std::int64_t, std::int64_t>> detectRuns(
        const std::vector<std::int64_t>& speakerCountPerFrame, const std::vector<std::vector<double>>& activationSums,
        double frameDuration, double minDurationSeconds);

    // The centroid of largest cosine (first on ties); none for an empty or
    // non-finite embedding, a length mismatch or a non-finite cosine.
    static std::optional<Assignment> assignment(const std::vector<double>& embedding,
                                                const std::vector<std::vector<double>>& centroids);
};

class OfflineReconstruction {
public:
    explicit OfflineReconstruction(OfflineDiarizerConfig config, AppLogger logger = AppLogger("OfflineReconstruction"));

    // Segments sorted by start. `hardClusters` gives per window the cluster
    // of each local slot; values outside the centroids mean none. Window
    // offsets that put the frame grid far beyond the frames the windows hold
    // (more than 64 times their frames plus a million), and offsets that are
    // not finite, are refused with
    // OfflineDiarizationError::processingFailed instead of allocating for them.
    std::vector<TimedSpeakerSegment> buildSegments(const SegmentationOutput& segmentation,
                                                   const std::vector<std::vector<std::int64_t>>& hardClusters,
                                                   const std::vector<std::vector<double>>& centroids,
                                                   const SpanEmbedder& spanEmbedder = {}) const;

    // The mean embedding per speaker id, each segment counted once.
    static std::map<std::string, std::vector<float>> buildSpeakerDatabase(
        const std::vector<TimedSpeakerSegment>& segments);

private:
    void applyZeroVoteReembed(std::vector<std::vector<std::int64_t>>& perFrameClusters,
                              const std::vector<std::int64_t>& speakerCountPerFrame,
                              const std::vector<std::vector<double>>& activationSums, double frameDuration,
                              const std::vector<std::vector<double>>& centroids,
                              const SpanEmbedder& spanEmbedder) const;
    std::vector<TimedSpeakerSegment> sanitize(std::vector<TimedSpeakerSegment> segments) const;
    std::vector<TimedSpeakerSegment> excludeOverlaps(const std::vector<TimedSpeakerSegment>& segments) const;

    OfflineDiarizerConfig config_;
    AppLogger logger_;
};

}  // namespace ossavin
