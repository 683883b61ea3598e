/*
 * Replaces NaN and infinities among measured figures before they are recorded. finiteMetrics edits
 * its own by-value copy, sending required figures through zeroUnlessFinite and optional ones
 * through keepFinite; finite values, negative ones included, pass unchanged.
 */
#include "cli/runners/finite_measurements.h"

#include <cmath>

namespace vantoril::cli {

namespace {

void keepFinite(std::optional<double>& value) noexcept {
    if (value && !std::isfinite(*value)) value.reset();
}

void zeroUnlessFinite(double& value) noexcept {
    if (!std::isfinite(value)) value = 0;
}

}  // namespace

std::optional<double> finiteSeconds(double seconds) noexcept {
    if (!std::isfinite(seconds)) return std::nullopt;
    return seconds;
}

core::TranscriptionMetrics finiteMetrics(core::TranscriptionMetrics metrics) noexcept {
    zeroUnlessFinite(metrics.audioDuration);
    zeroUnlessFinite(metrics.modelLoadTime);
    zeroUnlessFinite(metrics.processingTime);
    keepFinite(metrics.audioDecodeTime);
    keepFinite(metrics.firstPartialLatency);
    keepFinite(metrics.finalizationLatency);
    keepFinite(metrics.modelConfidence);
    // Dropping the reported seconds leaves providerUsage itself present, with its other contents
    // untouched.
    if (metrics.providerUsage) keepFinite(metrics.providerUsage->reportedAudioSeconds);
    return metrics;
}

}  // namespace vantoril::cli
