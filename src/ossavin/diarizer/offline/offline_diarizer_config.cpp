/*
 * Carries out the offline diarizer's configuration rules: it builds errors, derives window and
 * step sizes in samples, converts flat settings, replaces speaker-count wishes and checks ranges.
 * It also counts clusters in a VBx result. The size helpers tolerate bad settings by falling back
 * to 0 or 1, whereas validate() rejects them by throwing, so it has to run before those sizes are
 * relied on. Both sides start from the same floating-point window product and truncate it alike.
 * Apart from writes to the copies being returned, nothing here changes state.
 */
#include "ossavin/diarizer/offline/offline_diarizer_config.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "base/format/number_description.h"

namespace ossavin {

namespace {

const char* label(OfflineDiarizationError::Kind kind) {
    using Kind = OfflineDiarizationError::Kind;
    // The switch has no default, so a compiler can warn when a new kind lacks a label. The last
    // kind breaks out to the final return, which gives the function a result on each path.
    switch (kind) {
        case Kind::modelNotLoaded: return "modelNotLoaded";
        case Kind::invalidConfiguration: return "invalidConfiguration";
        case Kind::invalidBatchSize: return "invalidBatchSize";
        case Kind::processingFailed: return "processingFailed";
        case Kind::exportFailed: return "exportFailed";
        case Kind::noSpeechDetected: break;
    }
    return "noSpeechDetected";
}

using base::format::description;

// The window product as a double; NaN or infinite when it cannot be one.
double windowProduct(const OfflineDiarizerConfig::Segmentation& s) {
    return s.windowDurationSeconds * static_cast<double>(s.sampleRate);
}

}  // namespace

// The enumerator's position becomes the numeric error code, from 0 for modelNotLoaded to 5 for
// noSpeechDetected, so reordering Kind or inserting into it changes the codes that callers see.
OfflineDiarizationError::OfflineDiarizationError(Kind kind, const std::string& text)
    : base::Error("Ossavin.OfflineDiarizationError", label(kind), static_cast<int>(kind), text), kind_(kind) {}

OfflineDiarizationError OfflineDiarizationError::modelNotLoaded(const std::string& message) {
    return {Kind::modelNotLoaded, "Model not loaded: " + message};
}
OfflineDiarizationError OfflineDiarizationError::invalidConfiguration(const std::string& message) {
    return {Kind::invalidConfiguration, "Invalid configuration: " + message};
}
OfflineDiarizationError OfflineDiarizationError::invalidBatchSize(const std::string& message) {
    return {Kind::invalidBatchSize, "Invalid batch size: " + message};
}
OfflineDiarizationError OfflineDiarizationError::processingFailed(const std::string& message) {
    return {Kind::processingFailed, "Processing failed: " + message};
}
OfflineDiarizationError OfflineDiarizationError::exportFailed(const std::string& message) {
    return {Kind::exportFailed, "Failed to export data: " + message};
}
OfflineDiarizationError OfflineDiarizationError::noSpeechDetected() {
    return {Kind::noSpeechDetected, "No speech detected in audio"};
}

std::int64_t OfflineDiarizerConfig::samplesPerWindow() const noexcept {
    // Written as a negated range test so that NaN, for which both comparisons are false, also
    // returns 0. The limit lies a little under 2^63, about 9.22e18. A negative product within
    // range passes and stays negative.
    const double product = windowProduct(segmentation);
    // Only a product that converts without undefined behaviour is truncated.
    if (!(product > -9.2e18 && product < 9.2e18)) return 0;
    return static_cast<std::int64_t>(product);
}

std::int64_t OfflineDiarizerConfig::samplesPerStep() const noexcept {
    // Starts from the already truncated window, not the raw product. With the defaults, 10.0 s at
    // 16000 Hz gives 160000 samples, and a ratio of 0.2 gives a step of 32000.
    const double product = static_cast<double>(samplesPerWindow()) * segmentation.stepRatio;
    // NaN, zero, negative and oversized products all end up here. Returning 1 keeps the result
    // usable as a divisor, which prepare() in the manager depends on when it counts windows.
    if (!(product >= 1 && product < 9.2e18)) return 1;
    return static_cast<std::int64_t>(product);
}

// Starts from a default configuration and overwrites only the fields that FlatSettings has. A
// setting added to the flat record needs its own line here, or it is silently ignored.
OfflineDiarizerConfig OfflineDiarizerConfig::flat(const FlatSettings& settings) {
    OfflineDiarizerConfig config;
    config.clusteringThreshold() = settings.clusteringThreshold;
    config.Fa() = settings.Fa;
    config.Fb() = settings.Fb;
    config.windowDuration() = settings.windowDuration;
    config.sampleRate() = settings.sampleRate;
    config.segmentationStepRatio() = settings.segmentationStepRatio;
    config.embeddingBatchSize() = settings.embeddingBatchSize;
    config.embeddingExcludeOverlap() = settings.embeddingExcludeOverlap;
    config.embeddingSkipStrategy() = settings.embeddingSkipStrategy;
    config.minSegmentDuration() = settings.minSegmentDuration;
    config.minGapDuration() = settings.minGapDuration;
    config.exclusiveSegments() = settings.exclusiveSegments;
    config.speechOnsetThreshold() = settings.speechOnsetThreshold;
    config.speechOffsetThreshold() = settings.speechOffsetThreshold;
    config.segmentationMinDurationOn() = settings.segmentationMinDurationOn;
    config.segmentationMinDurationOff() = settings.segmentationMinDurationOff;
    config.maxVBxIterations() = settings.maxVBxIterations;
    config.convergenceTolerance() = settings.convergenceTolerance;
    config.embeddingExportPath() = settings.embeddingExportPath;
    return config;
}

OfflineDiarizerConfig OfflineDiarizerConfig::withSpeakers(std::optional<std::int64_t> min,
                                                          std::optional<std::int64_t> max) const {
    OfflineDiarizerConfig copy = *this;
    copy.clustering.minSpeakers = min;
    copy.clustering.maxSpeakers = max;
    // An exact count overrides both bounds, so one left over from the source configuration would
    // make the new bounds ineffective.
    copy.clustering.numSpeakers.reset();
    return copy;
}

OfflineDiarizerConfig OfflineDiarizerConfig::withSpeakers(std::int64_t exactly) const {
    OfflineDiarizerConfig copy = *this;
    copy.clustering.numSpeakers = exactly;
    copy.clustering.minSpeakers.reset();
    copy.clustering.maxSpeakers.reset();
    return copy;
}

// Each condition states what is allowed and is then negated, which makes NaN fail; rewriting one
// as a plain "x <= 0" test would let NaN through. An infinite window duration passes its own
// positivity check but is caught by the upper limit on the product.
void OfflineDiarizerConfig::validate() const {
    using E = OfflineDiarizationError;
    const auto& c = clustering;
    const auto& s = segmentation;
    if (!(c.threshold > 0 && c.threshold <= 2))
        throw E::invalidConfiguration("clustering.threshold must be within (0, 2], got " + description(c.threshold));
    if (!(c.warmStartFa > 0 && c.warmStartFb > 0))
        throw E::invalidConfiguration("clustering warm-start Fa/Fb must be positive (Fa=" + description(c.warmStartFa) +
                                      ", Fb=" + description(c.warmStartFb) + ")");
    if (!(s.windowDurationSeconds > 0))
        throw E::invalidConfiguration("segmentation.windowDurationSeconds must be positive, got " +
                                      description(s.windowDurationSeconds));
    if (!(s.sampleRate >= 1)) throw E::invalidConfiguration("sampleRate must be positive");
    if (!(s.stepRatio > 0 && s.stepRatio <= 1))
        throw E::invalidConfiguration("segmentation.stepRatio must be within (0, 1], got " + description(s.stepRatio));
    // The window is one model input of that many samples, and every window
    // start is a multiple of the step: both must be whole sample counts of a
    // sane size before anything converts them to integers.
    const double window = windowProduct(s);
    if (!(window >= 1 && window <= static_cast<double>(maxSamplesPerWindow)))
        throw E::invalidConfiguration("segmentation window must span 1 to " + std::to_string(maxSamplesPerWindow) +
                                      " samples, got " + description(window));
    // Repeats the truncation of samplesPerWindow() and samplesPerStep() in floating point, so the
    // limits apply to the sizes really used.
    const double step = std::trunc(window) * s.stepRatio;
    // The first test must come first, since it keeps the division from seeing a zero step. For
    // 160000 samples, a ratio of 0.01 gives a step of 1600 and exactly 100 windows, which passes;
    // 0.005 gives 800 and 200 windows, which is refused.
    if (!(step >= 1) || std::trunc(window) / std::trunc(step) > static_cast<double>(maxWindowsPerInstant))
        throw E::invalidConfiguration("segmentation step must be at least 1 sample and 1/" +
                                      std::to_string(maxWindowsPerInstant) + " of the window, got " +
                                      description(step) + " samples");
    if (!(embedding.batchSize >= 1)) throw E::invalidBatchSize("embeddingBatchSize must be > 0");
    if (!(embedding.batchSize <= 32))
        throw E::invalidBatchSize("embeddingBatchSize must be <= 32 to fit PLDA batch limits");
    if (!(vbx.maxIterations >= 1))
        throw E::invalidConfiguration("maxVBxIterations must be > 0, got " + std::to_string(vbx.maxIterations));
    if (!(vbx.convergenceTolerance > 0)) throw E::invalidConfiguration("convergenceTolerance must be positive");
    if (!(embedding.minSegmentDurationSeconds >= 0))
        throw E::invalidConfiguration("embedding.minSegmentDuration must be >= 0");
    if (!(postProcessing.minGapDurationSeconds >= 0)) throw E::invalidConfiguration("minGapDuration must be >= 0");
    if (!(zeroVoteReembed.minDurationSeconds >= 0))
        throw E::invalidConfiguration("zeroVoteReembed.minDurationSeconds must be >= 0, got " +
                                      description(zeroVoteReembed.minDurationSeconds));
    if (!(s.minDurationOn >= 0)) throw E::invalidConfiguration("segmentation.minDurationOn must be >= 0");
    if (!(s.minDurationOff >= 0)) throw E::invalidConfiguration("segmentation.minDurationOff must be >= 0");
    if (!(s.speechOnsetThreshold >= 0 && s.speechOnsetThreshold <= 1))
        throw E::invalidConfiguration("speechOnsetThreshold must be within [0, 1], got " +
                                      description(s.speechOnsetThreshold));
    // The onset threshold was confined to [0, 1] just before, so using it as the upper limit keeps
    // the offset within that range too.
    if (!(s.speechOffsetThreshold >= 0 && s.speechOffsetThreshold <= s.speechOnsetThreshold))
        throw E::invalidConfiguration("speechOffsetThreshold must be within [0, speechOnsetThreshold], got " +
                                      description(s.speechOffsetThreshold));
}

std::int64_t VBxOutput::activeClusterCount() const {
    if (pi.empty()) return numClusters;
    // The comparison is strict: weights of 0.7, 0.3 and 1e-9 count as two active clusters.
    return static_cast<std::int64_t>(
        std::count_if(pi.begin(), pi.end(), [](double p) { return p > activeClusterEpsilon; }));
}

// Counts the clusters that win at least one embedding, which can be fewer than those with weight.
// Rows {0.9, 0.1, 0} and {0.2, 0.1, 0.7} select columns 0 and 2, giving 2. On a tie max_element
// takes the first maximum, so the lower column wins.
std::int64_t VBxOutput::assignedClusterCount() const {
    std::set<std::size_t> columns;
    for (const auto& row : gamma)
        if (!row.empty())
            columns.insert(static_cast<std::size_t>(std::max_element(row.begin(), row.end()) - row.begin()));
    if (columns.empty()) return activeClusterCount();
    return static_cast<std::int64_t>(columns.size());
}

}  // namespace ossavin
