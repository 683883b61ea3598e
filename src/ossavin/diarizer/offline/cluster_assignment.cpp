/*
 * Turns clusters of embeddings into centroids, scores embeddings against those centroids and lays
 * the resulting labels out by window and slot. Each centroid matrix holds one row per speaker, and
 * from there on a label is a row number in that matrix, not a label of the initial clustering.
 * centroidScores feeds both ways of assigning: assignEmbeddings picks the best column of each row
 * by itself, while ConstrainedClusterAssignment::assign solves all rows of a window together.
 * Nothing is kept between calls, so the order comes only from what each result is needed for.
 */
#include "ossavin/diarizer/offline/cluster_assignment.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "mlrt/ops/blas_library.h"
#include "ossavin/diarizer/hungarian_assignment.h"

namespace ossavin {

namespace {

// A zero or empty vector has s = 0 and keeps its values, since dividing by its length would fill
// it with NaN. For (3, 4), s is 25 and the scale 0.2, giving (0.6, 0.8).
void normalizeInPlace(std::vector<double>& v) {
    const auto n = static_cast<blasint>(v.size());
    const double s = cblas_ddot(n, v.data(), 1, v.data(), 1);
    if (s > 0) cblas_dscal(n, 1.0 / std::sqrt(s), v.data(), 1);
}

// sum += weight × v over the common length.
void addScaled(std::vector<double>& sum, const std::vector<double>& v, double weight) {
    cblas_daxpy(static_cast<blasint>(std::min(sum.size(), v.size())), weight, v.data(), 1, sum.data(), 1);
}

}  // namespace

std::vector<std::size_t> ClusterAssignment::selectTrainingEmbeddings(
    const std::vector<TimedEmbedding>& timedEmbeddings) {
    std::vector<std::size_t> indices;
    for (std::size_t i = 0; i < timedEmbeddings.size(); ++i) {
        const auto& e = timedEmbeddings[i].embedding256;
        // all_of is true for an empty range, so an embedding without values is kept. The indices
        // refer to the full list, which lets a caller pick matching rows from arrays parallel to
        // it.
        if (std::all_of(e.begin(), e.end(), [](float x) { return std::isfinite(x); })) indices.push_back(i);
    }
    return indices;
}

Matrix ClusterAssignment::computeCentroidsFromClusters(const Matrix& embeddings,
                                                       const std::vector<std::int64_t>& clusters) {
    if (embeddings.empty() || embeddings.size() != clusters.size()) return {};
    // The ordered map fixes the row order, and a row number is the rank of the label, not the
    // label itself: labels 5, 2, 5 give row 0 for label 2 and row 1 for label 5.
    std::map<std::int64_t, std::pair<std::vector<double>, double>> sums;
    for (std::size_t i = 0; i < embeddings.size(); ++i) {
        // The first embedding of a label sets the length of its sum; addScaled ignores whatever a
        // later, longer one has beyond that.
        auto& [sum, count] =
            sums.try_emplace(clusters[i], std::vector<double>(embeddings[i].size(), 0.0), 0.0).first->second;
        addScaled(sum, embeddings[i], 1.0);
        count += 1;
    }
    Matrix centroids;
    for (auto& [label, entry] : sums) {
        // The count is at least 1, because an entry exists only once an embedding has been added
        // to it.
        cblas_dscal(static_cast<blasint>(entry.first.size()), 1.0 / entry.second, entry.first.data(), 1);
        centroids.push_back(std::move(entry.first));
    }
    return centroids;
}

Matrix ClusterAssignment::computeCentroids(const Matrix& trainingEmbeddings, const VBxOutput& vbxOutput,
                                           const std::vector<std::int64_t>& initialClusters) {
    if (trainingEmbeddings.empty()) return {};
    const std::size_t d = trainingEmbeddings.front().size();
    // Tested before gamma and pi, so the centroids of an adjusted output win even when both of
    // those are filled.
    if (vbxOutput.wasAdjusted && !vbxOutput.centroids.empty()) return vbxOutput.centroids;
    if (!vbxOutput.gamma.empty() && !vbxOutput.pi.empty()) {
        // Dropping weak clusters closes the gaps: weights 0.6, 0, 0.4 leave clusters 0 and 2,
        // which become centroid rows 0 and 1.
        std::vector<std::size_t> active;
        for (std::size_t k = 0; k < vbxOutput.pi.size(); ++k)
            if (vbxOutput.pi[k] > VBxOutput::activeClusterEpsilon) active.push_back(k);
        if (!active.empty()) {
            Matrix centroids;
            // Row i of gamma belongs to training embedding i, so both must be in the same order;
            // the minimum keeps the index inside the shorter one.
            const std::size_t rows = std::min(trainingEmbeddings.size(), vbxOutput.gamma.size());
            for (std::size_t k : active) {
                std::vector<double> sum(d, 0.0);
                double total = 0;
                for (std::size_t i = 0; i < rows; ++i) {
                    if (k >= vbxOutput.gamma[i].size()) continue;
                    const double t = vbxOutput.gamma[i][k];
                    // Written as a negation so that a NaN weight is skipped along with zero and
                    // negative ones.
                    if (!(t > 0)) continue;
                    addScaled(sum, trainingEmbeddings[i], t);
                    total += t;
                }
                // Dividing by the summed weight makes this a mean: values 1 and 5 with weights 0.6
                // and 0.2 give 1.6 / 0.8 = 2. A cluster that gathered no weight still yields a
                // row, all zero, so rows stay in step with the active list.
                if (total > 0)
                    cblas_dscal(static_cast<blasint>(d), 1.0 / total, sum.data(), 1);
                else
                    std::fill(sum.begin(), sum.end(), 0.0);
                centroids.push_back(std::move(sum));
            }
            return centroids;
        }
    }
    // Reached when gamma or pi is empty or no cluster has enough weight.
    return computeCentroidsFromClusters(trainingEmbeddings, initialClusters);
}

Matrix ClusterAssignment::computeFallbackCentroids(const Matrix& embeddings) {
    if (embeddings.empty()) return {};
    return computeCentroidsFromClusters(embeddings, std::vector<std::int64_t>(embeddings.size(), 0));
}

Matrix ClusterAssignment::centroidScores(const Matrix& embeddingFeatures, const Matrix& centroids) {
    // Centroids are scaled once in a copy, and the loop below takes each embedding by value, so
    // the caller's matrices stay unscaled. Between unit vectors the dot product is the cosine.
    Matrix units = centroids;
    for (auto& c : units) normalizeInPlace(c);
    Matrix scores;
    scores.reserve(embeddingFeatures.size());
    for (std::vector<double> e : embeddingFeatures) {
        normalizeInPlace(e);
        std::vector<double> row(units.size(), 0.0);
        for (std::size_t k = 0; k < units.size(); ++k)
            if (!e.empty() && units[k].size() == e.size())
                row[k] = cblas_ddot(static_cast<blasint>(e.size()), e.data(), 1, units[k].data(), 1);
        scores.push_back(std::move(row));
    }
    return scores;
}

std::vector<std::int64_t> ClusterAssignment::assignEmbeddings(const Matrix& embeddingFeatures,
                                                              const Matrix& centroids) {
    if (centroids.empty()) return std::vector<std::int64_t>(embeddingFeatures.size(), 0);
    std::vector<std::int64_t> assignments;
    assignments.reserve(embeddingFeatures.size());
    for (const auto& row : centroidScores(embeddingFeatures, centroids)) {
        std::int64_t best = 0;
        // Starting at minus infinity lets even a negative cosine win. The strict comparison keeps
        // the first of equal scores, so 0.2, 0.9, 0.9 gives 1, and a NaN score can't be chosen.
        double bestScore = -std::numeric_limits<double>::infinity();
        for (std::size_t k = 0; k < row.size(); ++k)
            if (row[k] > bestScore) {
                bestScore = row[k];
                best = static_cast<std::int64_t>(k);
            }
        assignments.push_back(best);
    }
    return assignments;
}

std::vector<std::int64_t> ConstrainedClusterAssignment::assign(const Matrix& scores,
                                                               const std::vector<std::int64_t>& chunkIndices) {
    std::vector<std::int64_t> assignments(scores.size(), ClusterAssignment::unassigned);
    // Grouping by window limits the one-to-one rule to embeddings of the same window; another
    // window may use the same centroid again.
    std::map<std::int64_t, std::vector<std::size_t>> groups;
    for (std::size_t i = 0; i < scores.size() && i < chunkIndices.size(); ++i) groups[chunkIndices[i]].push_back(i);
    for (const auto& [chunk, members] : groups) {
        Matrix matrix;
        matrix.reserve(members.size());
        for (std::size_t i : members) matrix.push_back(scores[i]);
        // Solving the window as a whole can beat picking row by row. With scores (0.9, 0.8) and
        // (0.85, 0.1), taking 0.9 first leaves 0.1, in total 1.0, whereas columns 1 and 0 give 0.8
        // + 0.85 = 1.65. Row m of the matrix is member m, and a negative column leaves that member
        // unassigned.
        const auto columns = HungarianAssignment::maxScoreAssignment(matrix);
        for (std::size_t m = 0; m < members.size(); ++m)
            if (columns[m] >= 0) assignments[members[m]] = columns[m];
    }
    return assignments;
}

std::vector<std::vector<std::int64_t>> ClusterAssignment::buildChunkAssignments(
    const SegmentationOutput& segmentation, const std::vector<TimedEmbedding>& timedEmbeddings,
    const std::vector<std::int64_t>& assignments, std::int64_t clusterCount) {
    // Negative sizes are raised to 0 before the cast, because -1 as size_t would ask for an
    // enormous table.
    std::vector<std::vector<std::int64_t>> table(
        static_cast<std::size_t>(std::max<std::int64_t>(0, segmentation.numChunks)),
        std::vector<std::int64_t>(static_cast<std::size_t>(std::max<std::int64_t>(0, segmentation.numSpeakers)),
                                  unassigned));
    // The range checks guard the indexing below and also drop the value -2, whose cell already
    // holds it. When two embeddings name the same window and slot, the later one wins.
    for (std::size_t i = 0; i < timedEmbeddings.size() && i < assignments.size(); ++i) {
        const std::int64_t c = timedEmbeddings[i].chunkIndex;
        const std::int64_t s = timedEmbeddings[i].speakerIndex;
        const std::int64_t a = assignments[i];
        if (c >= 0 && c < segmentation.numChunks && s >= 0 && s < segmentation.numSpeakers && a >= 0 &&
            a < clusterCount)
            table[c][s] = a;
    }
    return table;
}

std::vector<ChunkEmbedding> ClusterAssignment::buildPublicChunkEmbeddings(
    const std::vector<TimedEmbedding>& timedEmbeddings, const std::vector<std::int64_t>& assignments,
    const AppLogger& logger) {
    // Embeddings and labels are paired by position alone, so with unequal counts a record could
    // carry another embedding's speaker.
    if (timedEmbeddings.size() != assignments.size()) {
        logger.warning("buildPublicChunkEmbeddings: timedEmbeddings.count (" + std::to_string(timedEmbeddings.size()) +
                       ") != assignments.count (" + std::to_string(assignments.size()) +
                       "); chunkEmbeddings will be empty");
        return {};
    }
    std::vector<ChunkEmbedding> out;
    out.reserve(timedEmbeddings.size());
    for (std::size_t i = 0; i < timedEmbeddings.size(); ++i) {
        const auto& t = timedEmbeddings[i];
        out.push_back({assignments[i] >= 0 ? "S" + std::to_string(assignments[i] + 1) : std::string(), t.chunkIndex,
                       t.speakerIndex, t.startTime, t.endTime, t.embedding256, t.rho128});
    }
    return out;
}

}  // namespace ossavin
