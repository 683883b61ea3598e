/*
 * Rebuilds a speaker timeline from overlapping segmentation windows and the cluster given to each
 * window's slots. Window frames are added up on one global frame grid, the average speech weight
 * decides how many speakers a frame has, and the clusters with the highest sums fill those places.
 * Frames with speech but no vote can be reassigned by embedding their audio span. Runs of active
 * frames then become segments, which are merged across short gaps, filtered by length and, if
 * configured, cut so that they do not overlap.
 */
#include "ossavin/diarizer/offline/offline_reconstruction.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "base/format/fixed_format.h"
#include "mlrt/ops/blas_library.h"

namespace ossavin {

namespace {

// The stable sort keeps segments with equal starts in their previous order, so results do not vary
// between runs.
void sortByStart(std::vector<TimedSpeakerSegment>& segments) {
    std::stable_sort(segments.begin(), segments.end(),
                     [](const auto& a, const auto& b) { return a.startTimeSeconds < b.startTimeSeconds; });
}

// Joins neighbours in start order when they share a speaker and the gap is within the threshold;
// an overlap is a negative gap and joins too. A segment of another speaker that starts between two
// pieces keeps them apart. The merged segment carries the embedding of its first piece.
std::vector<TimedSpeakerSegment> mergeSegments(std::vector<TimedSpeakerSegment> segments, double gapThreshold) {
    if (segments.empty()) return segments;
    sortByStart(segments);
    std::vector<TimedSpeakerSegment> out;
    TimedSpeakerSegment current = segments.front();
    for (std::size_t i = 1; i < segments.size(); ++i) {
        const TimedSpeakerSegment& next = segments[i];
        if (next.speakerId == current.speakerId &&
            static_cast<double>(next.startTimeSeconds) - static_cast<double>(current.endTimeSeconds) <= gapThreshold) {
            const float d1 = current.endTimeSeconds - current.startTimeSeconds;
            const float d2 = next.endTimeSeconds - next.startTimeSeconds;
            const double total = static_cast<double>(d1) + static_cast<double>(d2);
            // Quality is weighted by duration: 3 s at 0.8 and 1 s at 0.4 give 0.7. Two pieces
            // without any length would divide by zero and take the plain mean instead.
            const double quality =
                total > 0
                    ? (d1 * static_cast<double>(current.qualityScore) + d2 * static_cast<double>(next.qualityScore)) /
                          total
                    : static_cast<double>((current.qualityScore + next.qualityScore) * 0.5f);
            // A segment may lie wholly inside the current one, so the later of the two ends is
            // kept.
            current = TimedSpeakerSegment(current.speakerId, current.embedding, current.startTimeSeconds,
                                          std::max(current.endTimeSeconds, next.endTimeSeconds),
                                          static_cast<float>(std::clamp(quality, 0.0, 1.0)));
        } else {
            out.push_back(std::move(current));
            current = next;
        }
    }
    out.push_back(std::move(current));
    return out;
}

}  // namespace

// Finds stretches where one speaker is counted but no cluster received activity. This happens when
// the speech sits in slots not mapped to a cluster, as they add to the count but vote for nobody.
// Runs are half-open: frames 3 to 6 at 0.25 s become (3, 7), last 1 s and are kept for a minimum
// of 1 s.
std::vector<std::pair<std::int64_t, std::int64_t>> ZeroVoteReembedder::detectRuns(
    const std::vector<std::int64_t>& speakerCountPerFrame, const std::vector<std::vector<double>>& activationSums,
    double frameDuration, double minDurationSeconds) {
    std::vector<std::pair<std::int64_t, std::int64_t>> runs;
    // The negated comparison also turns away a NaN duration.
    if (!(frameDuration > 0)) return runs;
    const auto n = static_cast<std::int64_t>(std::min(speakerCountPerFrame.size(), activationSums.size()));
    const auto zeroVote = [&](std::int64_t f) {
        const auto& row = activationSums[f];
        return speakerCountPerFrame[f] == 1 && std::all_of(row.begin(), row.end(), [](double v) { return v == 0; });
    };
    for (std::int64_t f = 0; f < n;) {
        if (!zeroVote(f)) {
            ++f;
            continue;
        }
        std::int64_t end = f;
        while (end < n && zeroVote(end)) ++end;
        if (minDurationSeconds <= frameDuration * static_cast<double>(end - f)) runs.emplace_back(f, end);
        // The run holds at least frame f, so the loop moves forward even when the run was too
        // short to keep.
        f = end;
    }
    return runs;
}

// Picks the centroid with the highest cosine to the embedding. One centroid of another size, or
// one cosine that is not finite, voids the whole assignment, so the caller gets either a cosine
// for each centroid or nothing. An all-zero vector ends up here as 0 / 0.
std::optional<ZeroVoteReembedder::Assignment> ZeroVoteReembedder::assignment(
    const std::vector<double>& embedding, const std::vector<std::vector<double>>& centroids) {
    if (embedding.empty() || centroids.empty()) return std::nullopt;
    if (!std::all_of(embedding.begin(), embedding.end(), [](double v) { return std::isfinite(v); }))
        return std::nullopt;
    const auto n = static_cast<blasint>(embedding.size());
    const double ee = cblas_ddot(n, embedding.data(), 1, embedding.data(), 1);
    Assignment result;
    double best = -std::numeric_limits<double>::infinity();
    for (std::size_t k = 0; k < centroids.size(); ++k) {
        const auto& c = centroids[k];
        if (c.size() != embedding.size()) return std::nullopt;
        const double cos =
            cblas_ddot(n, embedding.data(), 1, c.data(), 1) / std::sqrt(ee * cblas_ddot(n, c.data(), 1, c.data(), 1));
        if (!std::isfinite(cos)) return std::nullopt;
        result.cosines.push_back(cos);
        // The strict comparison gives a tie to the lower index: 0.2, 0.7, 0.7 selects cluster 1.
        if (cos > best) {
            best = cos;
            result.cluster = static_cast<std::int64_t>(k);
        }
    }
    return result;
}

OfflineReconstruction::OfflineReconstruction(OfflineDiarizerConfig config, AppLogger logger)
    : config_(std::move(config)), logger_(std::move(logger)) {}

std::vector<TimedSpeakerSegment> OfflineReconstruction::buildSegments(
    const SegmentationOutput& segmentation, const std::vector<std::vector<std::int64_t>>& hardClusters,
    const std::vector<std::vector<double>>& centroids, const SpanEmbedder& spanEmbedder) const {
    const double delta = segmentation.frameDuration;
    if (segmentation.numChunks <= 0 || segmentation.numFrames <= 0 || !(delta > 0)) return {};
    const auto offset = [&](std::int64_t i) {
        return i < static_cast<std::int64_t>(segmentation.chunkOffsets.size())
                   ? segmentation.chunkOffsets[i]
                   : config_.segmentation.windowDurationSeconds * static_cast<double>(i);
    };
    // The grid covers the windows the segmentation produced; offsets that are
    // not finite, or put the grid far beyond those windows, are broken input
    // that must not allocate without bound.
    double extent = 0;
    for (std::int64_t i = 0; i < segmentation.numChunks; ++i) {
        // Three windows of 40 frames at 0.25 s with offsets 0, 10 and 20 s end at 30 s at the
        // latest, which makes a grid of 120 frames.
        const double end = offset(i) + delta * static_cast<double>(segmentation.numFrames);
        if (!std::isfinite(end))
            throw OfflineDiarizationError::processingFailed("Segmentation window offsets are not finite");
        extent = std::max(extent, end);
    }
    const double frames = std::ceil(extent / delta);
    const double gridLimit =
        static_cast<double>(segmentation.numChunks) * static_cast<double>(segmentation.numFrames) * 64.0 + 1e6;
    // The test is done in floating point before the conversion to an integer, since a huge value
    // might not fit, and before the grid is allocated. Written as a negation it also rejects NaN.
    if (!(frames <= gridLimit))
        throw OfflineDiarizationError::processingFailed("Segmentation window offsets lie far beyond its frames");
    // With at least one frame and one cluster, the clamp to G - 1 and the ranking below have
    // something to work on. Without centroids, cluster 0 stands for all speech mapped to it.
    const auto G = std::max<std::int64_t>(1, static_cast<std::int64_t>(frames));
    const auto K = std::max<std::int64_t>(1, static_cast<std::int64_t>(centroids.size()));

    // Activity and hits are kept per frame and cluster, weight totals and landings per frame.
    // Landings count the window frames that fell on a grid frame, and hits count those in which
    // the cluster was active.
    std::vector<std::vector<double>> activitySums(G, std::vector<double>(K, 0.0));
    std::vector<std::vector<double>> hits(G, std::vector<double>(K, 0.0));
    std::vector<double> countSums(G, 0.0), landings(G, 0.0);
    for (std::int64_t u = 0; u < segmentation.numChunks; ++u) {
        if (u >= static_cast<std::int64_t>(segmentation.speakerWeights.size())) continue;
        const auto& window = segmentation.speakerWeights[u];
        if (window.empty()) continue;
        // A window without cluster assignments gets a negative index for each slot. Its speech
        // still raises the speaker count, but no cluster gains from it.
        const std::vector<std::int64_t> map =
            u < static_cast<std::int64_t>(hardClusters.size())
                ? hardClusters[u]
                : std::vector<std::int64_t>(
                      static_cast<std::size_t>(std::max<std::int64_t>(0, segmentation.numSpeakers)), -2);
        std::vector<double> act(K);
        for (std::size_t d = 0; d < window.size(); ++d) {
            // Window frames are rounded to the nearest grid frame. An offset of 0.6 s at 0.25 s
            // per frame is position 2.4 and lands on frame 2, and the window's frame 3 lands on 5.
            // Positions outside the grid go to its first or last frame.
            const double position = std::round((offset(u) + delta * static_cast<double>(d)) / delta);
            const auto g = static_cast<std::int64_t>(std::clamp(position, 0.0, static_cast<double>(G - 1)));
            const auto& weights = window[d];
            std::fill(act.begin(), act.end(), 0.0);
            // Two slots of one window may belong to the same cluster, and the larger weight then
            // speaks for both: 0.7 and 0.4 give 0.7, so one speaker is not counted double within a
            // window.
            for (std::size_t j = 0; j < std::min(map.size(), weights.size()); ++j)
                if (map[j] >= 0 && map[j] < K) act[map[j]] = std::max(act[map[j]], static_cast<double>(weights[j]));
            double sum = 0;
            for (float w : weights) sum += static_cast<double>(w);
            countSums[g] += sum;
            landings[g] += 1;
            for (std::int64_t k = 0; k < K; ++k)
                if (act[k] > 0) {
                    activitySums[g][k] += act[k];
                    hits[g][k] += 1;
                }
        }
    }

    const std::int64_t countCap = std::min<std::int64_t>(segmentation.numSpeakers, K);
    std::vector<std::int64_t> speakerCount(G, 0);
    std::map<std::int64_t, std::int64_t> histogram;
    for (std::int64_t g = 0; g < G; ++g) {
        // A grid frame that no window reached keeps a count of 0 and stays out of the histogram.
        if (landings[g] <= 0) continue;
        // The count is the mean of the windows' weight totals: 1, 1 and 2 average to 1.33 and give
        // one speaker. At the halves, 0.5 becomes 0 and 1.5 becomes 2.
        const double rounded = std::nearbyint(countSums[g] / landings[g]);  // halves to even
        // The upper bound is raised to 0 if needed, because clamp requires a lower bound that is
        // not above the upper one.
        speakerCount[g] = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::max(rounded, 0.0)), 0,
                                                   std::max<std::int64_t>(countCap, 0));
        ++histogram[speakerCount[g]];
    }
    if (!histogram.empty()) {
        std::string text;
        for (const auto& [count, frameCount] : histogram)
            text += (text.empty() ? "" : ", ") + std::to_string(count) + ":" + std::to_string(frameCount);
        logger_.debug("Speaker-count histogram " + text);
    }

    std::vector<std::vector<std::int64_t>> active(G);
    std::vector<std::int64_t> order(K);
    for (std::int64_t g = 0; g < G; ++g) {
        if (speakerCount[g] < 1) continue;
        std::iota(order.begin(), order.end(), 0);
        // Clusters are ranked by summed activity and the first ones fill the frame's speaker
        // places. Ties go to the lower index, so a frame with no votes and a count of 1 falls to
        // cluster 0 until it is reassigned.
        std::stable_sort(order.begin(), order.end(),
                         [&](std::int64_t a, std::int64_t b) { return activitySums[g][a] > activitySums[g][b]; });
        active[g].assign(order.begin(), order.begin() + std::min(speakerCount[g], K));
    }
    // This overwrites entries of the ranking, so it has to run after the ranking and before the
    // segments are built from it.
    if (config_.zeroVoteReembed.enabled && spanEmbedder && !centroids.empty())
        applyZeroVoteReembed(active, speakerCount, activitySums, delta, centroids, spanEmbedder);

    struct Accumulator {
        double start;
        double end;
        double scoreSum;
        std::int64_t frameCount;
    };
    std::vector<TimedSpeakerSegment> segments;
    // The quality is the mean score over the segment's frames, limited to 0...1. Speaker names
    // count from 1, so cluster 0 is S1, and the embedding is the cluster's centroid, or empty if
    // there are no centroids.
    const auto emit = [&](std::int64_t k, const Accumulator& a) {
        std::vector<float> embedding;
        if (k < static_cast<std::int64_t>(centroids.size()))
            embedding.assign(centroids[k].begin(), centroids[k].end());
        else if (!centroids.empty())
            embedding.assign(centroids.front().size(), 0.0f);
        const double quality = std::clamp(a.scoreSum / static_cast<double>(a.frameCount), 0.0, 1.0);
        segments.emplace_back("S" + std::to_string(k + 1), std::move(embedding), static_cast<float>(a.start),
                              static_cast<float>(a.end), static_cast<float>(quality));
    };
    // Holds the segments still running, by cluster. Each frame first closes those whose cluster is
    // no longer active and then extends or opens the others. A cluster active in frames 4 to 7 at
    // 0.25 s opens at 1 s and is closed at frame 8 with the end at 2 s.
    std::map<std::int64_t, Accumulator> open;
    for (std::int64_t f = 0; f < G; ++f) {
        const double t0 = delta * static_cast<double>(f);
        const double t1 = t0 + delta;
        for (auto it = open.begin(); it != open.end();) {
            if (std::find(active[f].begin(), active[f].end(), it->first) == active[f].end()) {
                if (it->second.start < t0) {
                    Accumulator closed = it->second;
                    closed.end = t0;
                    emit(it->first, closed);
                }
                it = open.erase(it);
            } else {
                ++it;
            }
        }
        for (std::int64_t k : active[f]) {
            const double hitCount = k < K ? hits[f][k] : 0;
            // The score is the average over the windows that voted for the cluster. A frame
            // assigned without any vote scores 0 and lowers the quality of its segment.
            const double score = hitCount > 0 ? activitySums[f][k] / hitCount : 0.0;
            auto it = open.find(k);
            if (it != open.end()) {
                it->second.end = t1;
                it->second.scoreSum += score;
                it->second.frameCount += 1;
            } else {
                open.emplace(k, Accumulator{t0, t1, score, 1});
            }
        }
    }
    // Segments that reach the end of the grid are not closed by a later frame and are emitted
    // here.
    for (const auto& [k, a] : open)
        if (a.start < a.end) emit(k, a);

    // Merging comes before the length filter, so that short pieces of one speaker can join into a
    // segment long enough to be kept.
    const double gap = std::max(config_.postProcessing.minGapDurationSeconds, config_.segmentation.minDurationOff);
    return sanitize(mergeSegments(std::move(segments), gap));
}

// Asks the embedder for each voteless run and gives the whole run to the closest centroid. A run
// whose embedding or assignment fails keeps the cluster from the ranking, and the remaining runs
// are still tried.
void OfflineReconstruction::applyZeroVoteReembed(std::vector<std::vector<std::int64_t>>& perFrameClusters,
                                                 const std::vector<std::int64_t>& speakerCountPerFrame,
                                                 const std::vector<std::vector<double>>& activationSums,
                                                 double frameDuration,
                                                 const std::vector<std::vector<double>>& centroids,
                                                 const SpanEmbedder& spanEmbedder) const {
    const auto runs = ZeroVoteReembedder::detectRuns(speakerCountPerFrame, activationSums, frameDuration,
                                                     config_.zeroVoteReembed.minDurationSeconds);
    for (const auto& [a, b] : runs) {
        const double s = frameDuration * static_cast<double>(a);
        const double e = frameDuration * static_cast<double>(b);
        const std::string span =
            "[" + base::format::sprintf("%.2f", s) + "s\u2013" + base::format::sprintf("%.2f", e) + "s]";
        std::optional<ZeroVoteReembedder::Assignment> chosen;
        if (auto embedding = spanEmbedder(s, e))
            chosen =
                ZeroVoteReembedder::assignment(std::vector<double>(embedding->begin(), embedding->end()), centroids);
        if (!chosen) {
            logger_.warning("Zero-vote re-embed " + span + ": embedding failed; keeping tie-break assignment");
            continue;
        }
        // One entry replaces the frame's list, which fits because such runs consist of frames with
        // a count of exactly 1.
        for (std::int64_t f = a; f < b; ++f) perFrameClusters[f] = {chosen->cluster};
        std::string cosines;
        for (double c : chosen->cosines) cosines += (cosines.empty() ? "" : ", ") + base::format::sprintf("%.3f", c);
        logger_.info("Zero-vote re-embed " + span + ": assigned S" + std::to_string(chosen->cluster + 1) +
                     " (cosines [" + cosines + "])");
    }
}

// Orders the segments, as excludeOverlaps relies on it, and drops those shorter than the larger of
// the two minimum durations. Filtering first keeps a segment that is about to be dropped from
// cutting into its neighbours.
std::vector<TimedSpeakerSegment> OfflineReconstruction::sanitize(std::vector<TimedSpeakerSegment> segments) const {
    sortByStart(segments);
    const float minimum = std::max(static_cast<float>(config_.embedding.minSegmentDurationSeconds),
                                   static_cast<float>(config_.segmentation.minDurationOn));
    std::vector<TimedSpeakerSegment> kept;
    for (auto& s : segments)
        if (s.endTimeSeconds - s.startTimeSeconds >= minimum) kept.push_back(std::move(s));
    return config_.postProcessing.exclusiveSegments ? excludeOverlaps(kept) : kept;
}

// The segment that starts first keeps the overlap and the later one is cut to begin at its end.
// After 0 to 5 s, a segment of 4 to 8 s with quality 0.8 becomes 5 to 8 s and keeps three quarters
// of its quality, 0.6. One that lies inside its predecessor, or is too short after the cut,
// disappears.
std::vector<TimedSpeakerSegment> OfflineReconstruction::excludeOverlaps(
    const std::vector<TimedSpeakerSegment>& segments) const {
    const auto minimum = static_cast<float>(config_.embedding.minSegmentDurationSeconds);
    std::vector<TimedSpeakerSegment> out;
    for (const auto& s : segments) {
        // Comparing with the last kept segment is enough, because each kept segment ends later
        // than the one before.
        const float start = out.empty() ? s.startTimeSeconds : std::max(s.startTimeSeconds, out.back().endTimeSeconds);
        if (s.endTimeSeconds <= start || s.endTimeSeconds - start < minimum) continue;
        const float full = s.endTimeSeconds - s.startTimeSeconds;
        const float factor = full > 0 ? (s.endTimeSeconds - start) / full : 1.0f;
        out.emplace_back(s.speakerId, s.embedding, start, s.endTimeSeconds,
                         std::clamp(s.qualityScore * factor, 0.0f, 1.0f));
    }
    return out;
}

// Averages the embeddings per speaker, with each segment weighing the same whatever its length:
// {1, 0} and {0, 1} give {0.5, 0.5}. The mean is not scaled to unit length.
std::map<std::string, std::vector<float>> OfflineReconstruction::buildSpeakerDatabase(
    const std::vector<TimedSpeakerSegment>& segments) {
    std::map<std::string, std::pair<std::vector<float>, int>> sums;
    for (const auto& s : segments) {
        // The first segment of a speaker seeds the sum with its own embedding, so just the later
        // ones are added. The count starts at 0 and is raised for the first one as well, which
        // makes the divisor below at least 1.
        auto [it, inserted] = sums.try_emplace(s.speakerId, s.embedding, 0);
        if (!inserted && it->second.first.size() == s.embedding.size())
            cblas_saxpy(static_cast<blasint>(s.embedding.size()), 1.0f, s.embedding.data(), 1, it->second.first.data(),
                        1);
        ++it->second.second;
    }
    std::map<std::string, std::vector<float>> database;
    for (auto& [id, entry] : sums) {
        cblas_sscal(static_cast<blasint>(entry.first.size()), 1.0f / static_cast<float>(entry.second),
                    entry.first.data(), 1);
        database.emplace(id, std::move(entry.first));
    }
    return database;
}

}  // namespace ossavin
