/*
 * Refines a first clustering of feature rows by variational Bayes and, if asked, forces the number
 * of speakers into given bounds. refine flattens the rows, turns the labels into a one-hot matrix
 * of responsibilities and passes both to runVBx, which alternates between updating the speaker
 * models and the responsibilities until the evidence bound settles. refine then picks the
 * strongest speaker of each row as its hard label. applyConstraints is a separate later step that
 * replaces those labels with a k-means result when the count is out of range. All matrices are
 * flat and row-major, so element (t, s) sits at t * S + s.
 */
#include "ossavin/diarizer/offline/vbx_clustering.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "base/format/number_description.h"
#include "mlrt/ops/blas_library.h"

namespace ossavin {

namespace {

constexpr double log2Pi = 1.8378770664093453;

const AppLogger& constraintLogger() {
    static const AppLogger instance("OfflineVBx");
    return instance;
}

// Throws instead of narrowing silently, since a wrapped size would make the matrix routines read
// the wrong extent.
blasint blasSize(std::int64_t value, const char* subject) {
    if (value < 0 || value > std::numeric_limits<std::int32_t>::max())
        throw OfflineDiarizationError::processingFailed(std::string(subject) + " exceeds supported range");
    return static_cast<blasint>(value);
}

// Divides a row by its sum when that is positive and finite, else makes it uniform.
void normalizeRow(double* row, std::int64_t s) {
    // A NaN in the row makes the sum NaN, for which sum > 0 is false, so such a row also becomes
    // uniform.
    double sum = 0;
    for (std::int64_t k = 0; k < s; ++k) sum += row[k];
    if (sum > 0 && std::isfinite(sum)) {
        for (std::int64_t k = 0; k < s; ++k) row[k] /= sum;
    } else {
        std::fill(row, row + s, 1.0 / static_cast<double>(s));
    }
}

}  // namespace

VBxClustering::VBxClustering(OfflineDiarizerConfig config, std::vector<double> psi, AppLogger logger)
    : config_(std::move(config)), psi_(std::move(psi)), logger_(std::move(logger)) {}

VBxClustering::Iteration VBxClustering::runVBx(const std::vector<double>& X, std::int64_t T, std::int64_t D,
                                               const std::vector<double>& phi, std::vector<double> gamma,
                                               std::int64_t S, std::int64_t maxIterations, double epsilon, double Fa,
                                               double Fb, double initSmoothing) {
    const blasint t32 = blasSize(T, "VBx frame count");
    const blasint s32 = blasSize(S, "VBx speaker count");
    const blasint d32 = blasSize(D, "VBx feature dimension");
    const double uniform = 1.0 / static_cast<double>(S);

    // Softens the warm start with a softmax so that no speaker begins at exactly zero. With a
    // factor of 7 and the row 1, 0, 0 the exponents are 0, -7, -7, giving about 0.998, 0.001,
    // 0.001. A negative factor skips this step.
    if (initSmoothing >= 0) {
        for (std::int64_t t = 0; t < T; ++t) {
            double* row = gamma.data() + t * S;
            double m = -std::numeric_limits<double>::infinity();
            // The row's maximum is subtracted before exp, so the largest term is exp(0) = 1 and
            // large inputs cannot overflow.
            for (std::int64_t k = 0; k < S; ++k) m = std::max(m, row[k] * initSmoothing);
            double sum = 0;
            for (std::int64_t k = 0; k < S; ++k) sum += (row[k] = std::exp(row[k] * initSmoothing - m));
            if (sum > 0 && std::isfinite(sum)) {
                for (std::int64_t k = 0; k < S; ++k) row[k] /= sum;
            } else {
                std::fill(row, row + S, uniform);
            }
        }
    }
    for (std::int64_t t = 0; t < T; ++t) normalizeRow(gamma.data() + t * S, S);
    std::vector<double> pi(static_cast<std::size_t>(S), uniform);

    std::vector<double> phiFloor(static_cast<std::size_t>(D));
    std::vector<double> rho(X.size());
    std::vector<double> G(static_cast<std::size_t>(T));
    // Tiny or negative variances are raised to 1e-12, which keeps the square root below real. A
    // NaN is passed on as it is instead of being replaced by the floor.
    for (std::int64_t d = 0; d < D; ++d) phiFloor[d] = phi[d] > 1e-12 || std::isnan(phi[d]) ? phi[d] : 1e-12;
    for (std::int64_t t = 0; t < T; ++t) {
        double squares = 0;
        for (std::int64_t d = 0; d < D; ++d) {
            const double x = X[t * D + d];
            rho[t * D + d] = x * std::sqrt(phiFloor[d]);
            squares += x * x;
        }
        // Log density of the row under a standard normal. It is the same for every speaker, so it
        // cancels out of the responsibilities and counts only in the evidence.
        G[t] = -0.5 * (squares + static_cast<double>(D) * log2Pi);
    }

    const double ratio = Fa / Fb;
    std::vector<double> ones(static_cast<std::size_t>(T), 1.0);
    std::vector<double> N(static_cast<std::size_t>(S));
    std::vector<double> L(static_cast<std::size_t>(S * D));
    std::vector<double> alpha(static_cast<std::size_t>(S * D));
    std::vector<double> q(static_cast<std::size_t>(S));
    std::vector<double> logLikelihood(static_cast<std::size_t>(T * S));
    std::vector<double> logPi(static_cast<std::size_t>(S));
    std::vector<double> elbos;
    elbos.reserve(static_cast<std::size_t>(std::max<std::int64_t>(1, std::min<std::int64_t>(maxIterations, 1 << 20))));

    for (std::int64_t iteration = 0; iteration < maxIterations; ++iteration) {
        // Multiplying the transposed responsibilities by a vector of ones sums each column: N[s]
        // is the soft number of rows that speaker s holds.
        cblas_dgemv(CblasRowMajor, CblasTrans, t32, s32, 1.0, gamma.data(), s32, ones.data(), 1, 0.0, N.data(), 1);
        for (std::int64_t s = 0; s < S; ++s)
            for (std::int64_t d = 0; d < D; ++d) {
                // Posterior variance of the speaker's model, shrinking as the speaker gains rows.
                // With ratio 0.5, N = 10 and variance 1, h is 6 and L about 0.167; a speaker
                // without rows keeps the prior variance 1. The 1e12 branch also catches a NaN.
                const double h = ratio * N[s] * phiFloor[d] + 1.0;
                L[s * D + d] = h > 1e-12 ? 1.0 / h : 1e12;
            }
        // alpha first receives only the responsibility-weighted sums of rho; the loop below scales
        // them in place into posterior means, so the order matters.
        cblas_dgemm(CblasRowMajor, CblasTrans, CblasNoTrans, s32, d32, t32, 1.0, gamma.data(), s32, rho.data(), d32,
                    0.0, alpha.data(), d32);
        double sumLogL = 0, sumL = 0, sumAlpha2 = 0;
        for (std::int64_t s = 0; s < S; ++s) {
            q[s] = 0;
            for (std::int64_t d = 0; d < D; ++d) {
                double& a = alpha[s * D + d];
                const double l = L[s * D + d];
                a = ratio * l * a;
                // a * a + l is the expected square of the model coordinate, so q is the expected
                // quadratic penalty of speaker s.
                q[s] += (a * a + l) * phiFloor[d];
                sumLogL += std::log(l);
                sumL += l;
                sumAlpha2 += a * a;
            }
        }
        cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasTrans, t32, s32, d32, 1.0, rho.data(), d32, alpha.data(), d32,
                    0.0, logLikelihood.data(), s32);
        // The floor keeps the logarithm finite, at about -18.4, for a speaker whose weight has
        // dropped to zero.
        for (std::int64_t s = 0; s < S; ++s) logPi[s] = std::log(std::max(pi[s], 1e-8));
        double evidence = 0;
        for (std::int64_t t = 0; t < T; ++t) {
            double* row = gamma.data() + t * S;
            const double* ll = logLikelihood.data() + t * S;
            double m = -std::numeric_limits<double>::infinity();
            for (std::int64_t s = 0; s < S; ++s) {
                row[s] = Fa * (ll[s] - 0.5 * q[s] + G[t]) + logPi[s];
                m = std::max(m, row[s]);
            }
            double z = 0;
            // Same shift by the maximum as above. It is added back in the evidence as m + log(z),
            // the log of the unshifted sum.
            for (std::int64_t s = 0; s < S; ++s) z += (row[s] = std::exp(row[s] - m));
            if (z > 0 && std::isfinite(z)) {
                for (std::int64_t s = 0; s < S; ++s) row[s] /= z;
                evidence += m + std::log(z);
            } else {
                std::fill(row, row + S, uniform);
                evidence += m;
            }
        }
        // The weights come from the responsibilities just updated, and the next iteration's N is
        // taken from the same matrix.
        cblas_dgemv(CblasRowMajor, CblasTrans, t32, s32, 1.0, gamma.data(), s32, ones.data(), 1, 0.0, pi.data(), 1);
        normalizeRow(pi.data(), S);
        const double elbo =
            evidence + (Fb / 2.0) * (sumLogL - sumL - sumAlpha2 + static_cast<double>(S) * static_cast<double>(D));
        elbos.push_back(elbo);
        // The first iteration has no earlier bound to compare with. A NaN difference compares
        // false, so the loop then runs on to maxIterations.
        if (iteration > 0 && std::fabs(elbo - elbos[elbos.size() - 2]) < epsilon) break;
    }
    return {std::move(gamma), std::move(pi), std::move(elbos)};
}

VBxOutput VBxClustering::refine(const std::vector<std::vector<double>>& rhoFeatures,
                                const std::vector<std::int64_t>& initialClusters) const {
    const auto T = static_cast<std::int64_t>(rhoFeatures.size());
    if (T == 0) return {};
    const auto D = static_cast<std::int64_t>(rhoFeatures.front().size());
    if (D == 0) {
        logger_.error("VBx received empty feature vectors");
        return {};
    }
    std::vector<double> phi = psi_;
    if (static_cast<std::int64_t>(phi.size()) != D) {
        logger_.warning("PLDA psi dimension (" + std::to_string(phi.size()) + ") mismatches rho dimension (" +
                        std::to_string(D) + "); falling back to identity");
        phi.assign(static_cast<std::size_t>(D), 1.0);
    }
    // The number of distinct labels fixes the number of speakers S, and the labels later serve as
    // column indexes. They are therefore expected to run from 0 to S - 1: labels 0, 0, 1, 2 give S
    // = 3.
    std::map<std::int64_t, std::int64_t> histogram;
    for (std::int64_t label : initialClusters) ++histogram[label];
    const auto S = std::max<std::int64_t>(1, static_cast<std::int64_t>(histogram.size()));
    std::string entries;
    for (const auto& [label, count] : histogram)
        entries += (entries.empty() ? "" : ", ") + std::to_string(label) + ": " + std::to_string(count);
    logger_.debug("VBx warm start clusters: " + std::to_string(S) + " histogram: [" +
                  (entries.empty() ? ":" : entries) + "]");

    std::vector<double> X(static_cast<std::size_t>(T * D), 0.0);
    for (std::int64_t t = 0; t < T; ++t) {
        const auto& row = rhoFeatures[t];
        // The first row sets the width D. Shorter rows stay zero at the end and longer ones are
        // cut.
        std::copy_n(row.begin(), std::min<std::int64_t>(D, static_cast<std::int64_t>(row.size())), X.begin() + t * D);
    }
    // Without labels each row starts uniform. If there are fewer labels than rows, the rest stay
    // all zero here, and the softmax in runVBx makes them uniform.
    std::vector<double> gamma0(static_cast<std::size_t>(T * S), initialClusters.empty() ? 1.0 / S : 0.0);
    for (std::int64_t j = 0; j < std::min<std::int64_t>(T, static_cast<std::int64_t>(initialClusters.size())); ++j)
        gamma0[j * S + std::clamp<std::int64_t>(initialClusters[j], 0, S - 1)] = 1.0;

    Iteration result;
    try {
        // gamma0 is passed by copy because the handler below returns it as the result if the
        // iteration throws.
        result = runVBx(X, T, D, phi, gamma0, S, config_.vbx.maxIterations, config_.vbx.convergenceTolerance,
                        config_.clustering.warmStartFa, config_.clustering.warmStartFb, 7.0);
    } catch (const std::exception& e) {
        logger_.error(std::string("VBx failed to prepare BLAS arguments: ") + e.what());
        result = {gamma0, std::vector<double>(static_cast<std::size_t>(S), 1.0 / S), {}};
    }

    VBxOutput output;
    output.numClusters = S;
    output.gamma.reserve(static_cast<std::size_t>(T));
    std::vector<std::int64_t> hard;
    hard.reserve(static_cast<std::size_t>(T));
    for (std::int64_t t = 0; t < T; ++t) {
        std::vector<double> row(result.gamma.begin() + t * S, result.gamma.begin() + (t + 1) * S);
        // On a tie max_element returns the first maximum, so the lower speaker index wins.
        hard.push_back(row.size() <= 1 ? 0 : std::max_element(row.begin(), row.end()) - row.begin());
        output.gamma.push_back(std::move(row));
    }
    output.hardClusters = {std::move(hard)};
    if (result.pi.empty()) {
        logger_.debug("VBx mixture weights unavailable");
    } else {
        const auto [lo, hi] = std::minmax_element(result.pi.begin(), result.pi.end());
        logger_.debug("VBx mixture weights \u2013 min: " + base::format::description(*lo) +
                      ", max: " + base::format::description(*hi) + ", count: " + std::to_string(result.pi.size()));
    }
    output.pi = std::move(result.pi);
    output.elbos = std::move(result.elbos);
    return output;
}

VBxOutput VBxClustering::applyConstraints(VBxOutput output, const std::vector<std::vector<double>>& trainingEmbeddings,
                                          const std::optional<SpeakerCountConstraints>& constraints) {
    if (!constraints) return output;
    const std::int64_t assigned = output.assignedClusterCount();
    const std::int64_t active = output.activeClusterCount();
    const std::int64_t min = constraints->minSpeakers;
    const std::int64_t max = constraints->maxSpeakers;
    // The assigned count is judged first, and the active count only when the assigned one is in
    // range. With bounds 2 to 4, 5 assigned speakers give target 4, while 3 assigned but 1 active
    // give target 2.
    const std::int64_t count = assigned < min || assigned > max ? assigned : active;
    if (min <= count && count <= max) return output;
    const std::int64_t target = count < min ? min : max;
    constraintLogger().info("Speaker count " + std::to_string(count) + " outside bounds [" + std::to_string(min) +
                            ", " + std::to_string(max) + "]; re-clustering to " + std::to_string(target));
    KMeansResult kmeans = KMeansClustering::clusterWithCentroidsNInit(trainingEmbeddings, target, 100, 10, 0);
    // Labels, centroids and counts are replaced, while gamma, pi and elbos still describe the
    // clusters from before the re-clustering.
    output.hardClusters = {std::move(kmeans.clusters)};
    output.centroids = std::move(kmeans.centroids);
    output.numClusters = target;
    output.wasAdjusted = true;
    output.originalClusterCount = count;
    return output;
}

}  // namespace ossavin
