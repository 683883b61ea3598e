/*
 * Turns raw settings into a configuration whose numbers are usable, and holds the lookups that go
 * with it. Each number passes through one of three repair rules, and the segment lengths are then
 * capped against the already repaired maximum piece length. standard() uses the same constructor,
 * so its values are repaired the same way. The delay names and the checkpoint folder path depend
 * on no configuration object.
 */
#include "cloud/openai/configuration.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

namespace vantoril::cloud {

namespace {

// Indexed by the enum's numeric value, so the order must match both the declaration of
// RealtimeDelay and allRealtimeDelays; a name out of place would break both conversions.
constexpr std::array<std::string_view, 5> kDelayNames{"minimal", "low", "medium", "high", "xhigh"};

// max(value, 1) with not-a-number counted as below 1.
double atLeastOne(double value) { return std::isnan(value) ? 1.0 : std::max(value, 1.0); }

// Infinity falls back here, whereas atLeastOne lets it through, so a timeout may be infinite but
// an audio limit may not.
double positiveOr(double value, double fallback) { return (std::isfinite(value) && value > 0) ? value : fallback; }

double nonNegativeOr(double value, double fallback) { return (std::isfinite(value) && value >= 0) ? value : fallback; }

}  // namespace

std::string_view rawValue(RealtimeDelay delay) { return kDelayNames[static_cast<std::size_t>(delay)]; }

std::optional<RealtimeDelay> realtimeDelayFromRaw(std::string_view raw) {
    for (std::size_t i = 0; i < kDelayNames.size(); ++i) {
        if (kDelayNames[i] == raw) return allRealtimeDelays[i];
    }
    return std::nullopt;
}

OpenAIConfiguration::OpenAIConfiguration(const OpenAIConfigurationInput& in)
    : apiBaseURL_(in.apiBaseURL),
      realtimeURL_(in.realtimeURL),
      realtimeDelay_(in.realtimeDelay),
      realtimeCompletionTimeout_(atLeastOne(in.realtimeCompletionTimeout)),
      credentialValidationTimeout_(atLeastOne(in.credentialValidationTimeout)),
      maximumFileAudioDuration_(positiveOr(in.maximumFileAudioDuration, defaultMaximumAudioDuration)),
      maximumRealtimeAudioDuration_(positiveOr(in.maximumRealtimeAudioDuration, defaultMaximumAudioDuration)),
      maximumDiarizationAudioDuration_(
          positiveOr(in.maximumDiarizationAudioDuration, defaultMaximumDiarizationAudioDuration)),
      safetyIdentifier_(in.safetyIdentifier) {
    // Fallbacks first, then the caps, so an invalid value with a small maximum still ends capped.
    const double maximum = positiveOr(in.fileSegmentMaximumDuration, defaultFileSegmentMaximumDuration);
    fileSegmentMaximumDuration_ = maximum;
    // With a maximum of 30 and the other inputs at their defaults, the target drops from 105 to
    // 30, the boundary search from 15 to 10, and the overlap stays 0.75 because its cap is 7.5.
    fileSegmentTargetDuration_ =
        std::min(positiveOr(in.fileSegmentTargetDuration, defaultFileSegmentTargetDuration), maximum);
    fileSegmentBoundarySearchDuration_ = std::min(
        nonNegativeOr(in.fileSegmentBoundarySearchDuration, defaultFileSegmentBoundarySearchDuration), maximum / 3);
    fileSegmentOverlapDuration_ =
        std::min(nonNegativeOr(in.fileSegmentOverlapDuration, defaultFileSegmentOverlapDuration), maximum * 0.25);
}

OpenAIConfiguration OpenAIConfiguration::standard() {
    OpenAIConfigurationInput input;
    input.apiBaseURL = std::string(providerAPIBaseURL);
    input.realtimeURL = std::string(providerRealtimeURL);
    return OpenAIConfiguration(input);
}

std::string OpenAIConfiguration::defaultFileTranscriptionCheckpointRoot(const std::optional<std::string>& xdgDataHome,
                                                                        const std::optional<std::string>& home) {
    std::filesystem::path base;
    // The XDG base directory rules call for an absolute path, so an empty or relative value is
    // passed over and the next choice is tried.
    if (xdgDataHome && !xdgDataHome->empty() && xdgDataHome->front() == '/') {
        base = *xdgDataHome;
    } else if (home && !home->empty() && home->front() == '/') {
        base = std::filesystem::path(*home) / ".local" / "share";
    } else {
        base = std::filesystem::temp_directory_path();
    }
    return (base / "Vantoril" / "Private" / "OpenAITranscriptionCheckpoints").string() + "/";
}

}  // namespace vantoril::cloud
