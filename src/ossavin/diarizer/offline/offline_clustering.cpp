/*
 * Carries prepared embeddings and segmentation through clustering, speaker assignment and
 * reconstruction to the final diarization result. Two sets of rows run side by side in cluster:
 * one for all timed embeddings, and one for the training subset with only finite values. Labels
 * and centroids are learned from the subset, then the whole set is assigned to those centroids,
 * and the row number of a centroid is the speaker number from there on. Arrays within a set are
 * matched by position alone, so none may be filtered or reordered by itself. Missing speech, a
 * missing export folder and a lack of finite embeddings end the call with an exception.
 */
#include "ossavin/diarizer/offline/offline_clustering.h"

#include <chrono>
#include <map>
#include <string>

#include "base/format/number_description.h"
#include "base/fs/files.h"
#include "base/json/json.h"
#include "base/json/writer.h"
#include "ossavin/diarizer/offline/ahc_clustering.h"
#include "ossavin/diarizer/offline/cluster_assignment.h"
#include "ossavin/diarizer/offline/kmeans_clustering.h"
#include "ossavin/diarizer/offline/vbx_clustering.h"
#include "ossavin/diarizer/offline/stage_clock.h"

namespace ossavin {

namespace fs = std::filesystem;

namespace {

// Pairs an embedding with its label for the JSON export. It holds a reference, which spares
// copying the vectors but means that the payload must not outlive the list it was built from.
struct ExportPayload {
    const TimedEmbedding& embedding;
    std::int64_t cluster;

    // These strings are the keys in the exported file, so renaming one changes the format for its
    // readers.
    void encode(base::json::ObjectWriter& w) const {
        w.encode("chunkIndex", embedding.chunkIndex);
        w.encode("speakerIndex", embedding.speakerIndex);
        w.encode("startFrame", embedding.startFrame);
        w.encode("endFrame", embedding.endFrame);
        w.encode("startTime", embedding.startTime);
        w.encode("endTime", embedding.endTime);
        w.encode("embedding256", embedding.embedding256);
        w.encode("rho128", embedding.rho128);
        w.encode("cluster", cluster);
    }
};

// Output follows the order of the indices, which must all be within range. Using the same index
// list for several arrays keeps their rows matched.
template <class T>
std::vector<T> pick(const std::vector<T>& all, const std::vector<std::size_t>& indices) {
    std::vector<T> out;
    out.reserve(indices.size());
    for (std::size_t i : indices) out.push_back(all[i]);
    return out;
}

}  // namespace

OfflineClustering::OfflineClustering(OfflineDiarizerConfig config, AppLogger logger)
    : config_(std::move(config)), logger_(std::move(logger)) {}

void OfflineClustering::exportEmbeddings(const std::vector<TimedEmbedding>& timedEmbeddings,
                                         const std::vector<std::int64_t>& assignments, const fs::path& path) {
    std::vector<ExportPayload> payload;
    payload.reserve(timedEmbeddings.size());
    // An embedding without an assignment entry is written as -1, distinct from the -2 of one left
    // without a speaker.
    for (std::size_t i = 0; i < timedEmbeddings.size(); ++i)
        payload.push_back({timedEmbeddings[i], i < assignments.size() ? assignments[i] : -1});
    // The whole text is encoded before the file system is touched, so a failure here happens
    // before any write.
    const std::string text = base::json::encode(payload);
    base::fs::writeAtomically(path, std::string_view(text));
}

DiarizationResult OfflineClustering::cluster(const PreparedDiarization& prepared, const OfflineDiarizerModels& models,
                                             const SpanEmbedder& spanEmbedder) const {
    const auto start = StageClock::now();
    const auto& timed = prepared.timedEmbeddings;
    if (timed.empty()) throw OfflineDiarizationError::noSpeechDetected();
    if (const auto& path = config_.exportSettings.embeddingsPath) {
        // Find out before the work, not after it, that the export has nowhere to go.
        const fs::path folder = fs::absolute(fs::path(*path)).parent_path();
        // With an error code, a folder that can't be examined counts as absent instead of raising
        // a file system exception, so the caller sees one kind of error. The path was made
        // absolute first because a bare file name such as out.json has an empty parent path.
        std::error_code ec;
        if (!fs::is_directory(folder, ec))
            throw OfflineDiarizationError::exportFailed("the folder of the embedding export does not exist");
    }

    // One row per timed embedding, including those kept out of training, widened to double for the
    // linear algebra. Row i here, chunkIndices[i] and later assignments[i] describe the same
    // embedding.
    Matrix features;
    features.reserve(timed.size());
    std::vector<std::int64_t> chunkIndices;
    chunkIndices.reserve(timed.size());
    for (const auto& t : timed) {
        features.emplace_back(t.embedding256.begin(), t.embedding256.end());
        chunkIndices.push_back(t.chunkIndex);
    }

    const auto clusteringStart = StageClock::now();
    const auto training = ClusterAssignment::selectTrainingEmbeddings(timed);
    logger_.debug("Clustering will use " + std::to_string(training.size()) + "/" + std::to_string(timed.size()) +
                  " embeddings (NaN filtered)");
    // Past this point there is at least one training row, which the single-label case below relies
    // on.
    if (training.empty())
        throw OfflineDiarizationError::processingFailed("No speaker embedding holds only finite values; " +
                                                        std::to_string(timed.size()) +
                                                        " embeddings cannot be clustered");
    const Matrix trainingFeatures = pick(features, training);
    Matrix trainingRho;
    trainingRho.reserve(training.size());
    // Follows the same index order as trainingFeatures, so row i of both is the same embedding.
    for (std::size_t i : training) trainingRho.push_back(timed[i].rho128);

    // Clustering needs a pair to merge; a single embedding simply forms cluster 0.
    const std::vector<std::int64_t> labels =
        trainingFeatures.size() >= 2 ? AHCClustering().cluster(trainingFeatures, config_.clustering.threshold)
                                     : std::vector<std::int64_t>{0};

    const auto& c = config_.clustering;
    // Stays empty when no bound is configured, which differs from a resolved range of 1 to the
    // number of embeddings. The bounds are resolved against the training rows, as only those can
    // form clusters.
    std::optional<SpeakerCountConstraints> constraints;
    if (c.numSpeakers || c.minSpeakers || c.maxSpeakers)
        constraints = SpeakerCountConstraints::resolve(static_cast<std::int64_t>(training.size()), c.numSpeakers,
                                                       c.minSpeakers, c.maxSpeakers);
    // Refinement works on the rho vectors, while the constraints are applied to the full training
    // features, the space in which the centroids are compared below.
    const VBxClustering vbx(config_, models.pldaPsi);
    const VBxOutput vbxOutput =
        VBxClustering::applyConstraints(vbx.refine(trainingRho, labels), trainingFeatures, constraints);

    Matrix centroids = ClusterAssignment::computeCentroids(trainingFeatures, vbxOutput, labels);
    // Only a label list that doesn't match the training rows in number leads here; a single mean
    // then stands for one speaker.
    if (centroids.empty()) centroids = ClusterAssignment::computeFallbackCentroids(features);

    // One-to-one assignment needs two centroids or more: with one, a window of three embeddings
    // would keep one and leave two without a speaker. An adjusted output also takes the plain way,
    // where several embeddings of a window may share a centroid.
    const std::vector<std::int64_t> assignments =
        c.constrainedAssignment && !vbxOutput.wasAdjusted && centroids.size() >= 2
            ? ConstrainedClusterAssignment::assign(ClusterAssignment::centroidScores(features, centroids), chunkIndices)
            : ClusterAssignment::assignEmbeddings(features, centroids);
    // The centroid count is the upper limit for labels, so each non-negative cell of the table is
    // a valid row of centroids.
    const auto chunkAssignments = ClusterAssignment::buildChunkAssignments(prepared.segmentation, timed, assignments,
                                                                           static_cast<std::int64_t>(centroids.size()));

    // Taken before the logging and reconstruction, whose time therefore falls into the
    // post-processing figure.
    const double clusteringSeconds = secondsSince(clusteringStart);
    if (!assignments.empty()) {
        // The ordered map lists labels in ascending order, so unassigned embeddings appear first,
        // under -2.
        std::map<std::int64_t, std::int64_t> histogram;
        for (std::int64_t a : assignments) ++histogram[a];
        std::string text;
        for (const auto& [cluster, count] : histogram)
            text += (text.empty() ? "" : ", ") + std::to_string(cluster) + ": " + std::to_string(count);
        logger_.debug("Clustering completed in " + base::format::description(clusteringSeconds) + "s with " +
                      std::to_string(centroids.size()) + " centroids (assignment histogram: [" + text + "])");
    } else {
        logger_.debug("Clustering completed in " + base::format::description(clusteringSeconds) +
                      "s with no assignments");
    }

    // A default-constructed embedder stands for no re-embedding; it is also used without
    // centroids, when there would be nothing to compare a new embedding with.
    const SpanEmbedder reembedder =
        config_.zeroVoteReembed.enabled && !centroids.empty() ? spanEmbedder : SpanEmbedder{};
    const OfflineReconstruction reconstruction(config_);
    DiarizationResult result;
    // The table and the centroids must come from the same assignment, since cells are row numbers
    // of centroids. The speaker database is derived from the finished segments and so has to
    // follow.
    result.segments = reconstruction.buildSegments(prepared.segmentation, chunkAssignments, centroids, reembedder);
    result.speakerDatabase = OfflineReconstruction::buildSpeakerDatabase(result.segments);

    if (const auto& path = config_.exportSettings.embeddingsPath) {
        exportEmbeddings(timed, assignments, *path);
        logger_.info("Exported " + std::to_string(timed.size()) + " embeddings to " + *path);
    }
    // Built on request only, because each record carries its own copy of the embedding vectors.
    if (config_.exposeChunkEmbeddings)
        result.chunkEmbeddings = ClusterAssignment::buildPublicChunkEmbeddings(timed, assignments, logger_);

    const double totalSeconds = secondsSince(start);
    const double segmentation = prepared.segmentationSeconds;
    const double embedding = prepared.embeddingExtractionSeconds;
    // Post-processing is what remains of the wall time of preparation and this call after the
    // measured stages. With 10 s and 3 s of wall time and stages of 6, 5 and 1 s, 1 s is left.
    // Stages that overlap can add up to more than the wall time, for example 8, 7 and 1 s, which
    // gives -3 and is reported as 0.
    const double post = prepared.prepareWallSeconds + totalSeconds - segmentation - embedding - clusteringSeconds;
    result.timings = PipelineTimings(models.compilationDuration, prepared.audioLoadingSeconds, segmentation, embedding,
                                     clusteringSeconds, post > 0 ? post : 0.0);
    return result;
}

}  // namespace ossavin
