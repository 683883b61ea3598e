#pragma once
// The cloud engine's settings: one immutable value whose constructor repairs
// every number it is given, so no reader has to guard against zero, negative,
// infinite or not-a-number values or against segment lengths that contradict
// each other.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace vantoril::cloud {

// Latency level asked of the provider for live transcript deltas.
enum class RealtimeDelay { minimal, low, medium, high, xhigh };

std::string_view rawValue(RealtimeDelay delay);
// Exact, case-sensitive match of a raw value; anything else is no value.
std::optional<RealtimeDelay> realtimeDelayFromRaw(std::string_view raw);
inline constexpr std::array<RealtimeDelay, 5> allRealtimeDelays{
    RealtimeDelay::minimal, RealtimeDelay::low, RealtimeDelay::medium, RealtimeDelay::high, RealtimeDelay::xhigh};

// The arguments of OpenAIConfiguration, named so callers cannot mix them up.
struct OpenAIConfigurationInput {
    std::string apiBaseURL;
    std::string realtimeURL;
    RealtimeDelay realtimeDelay = RealtimeDelay::low;
    double realtimeCompletionTimeout = 60;
    double credentialValidationTimeout = 15;
    double maximumFileAudioDuration = 7200;
    double maximumRealtimeAudioDuration = 7200;
    double maximumDiarizationAudioDuration = 750;
    double fileSegmentTargetDuration = 105;
    double fileSegmentMaximumDuration = 120;
    double fileSegmentBoundarySearchDuration = 15;
    double fileSegmentOverlapDuration = 0.75;
    std::optional<std::string> safetyIdentifier;
};

class OpenAIConfiguration {
public:
    static constexpr double defaultMaximumAudioDuration = 7200;
    static constexpr double defaultMaximumDiarizationAudioDuration = 750;
    static constexpr double defaultFileSegmentTargetDuration = 105;
    static constexpr double defaultFileSegmentMaximumDuration = 120;
    static constexpr double defaultFileSegmentBoundarySearchDuration = 15;
    static constexpr double defaultFileSegmentOverlapDuration = 0.75;
    static constexpr std::string_view providerAPIBaseURL = "https://api.openai.com/v1";
    static constexpr std::string_view providerRealtimeURL = "wss://api.openai.com/v1/realtime";

    explicit OpenAIConfiguration(const OpenAIConfigurationInput& input);
    // The engine's own defaults: the provider's addresses, delay low, 60 s and 15 s timeouts.
    static OpenAIConfiguration standard();

    const std::string& apiBaseURL() const { return apiBaseURL_; }
    const std::string& realtimeURL() const { return realtimeURL_; }
    RealtimeDelay realtimeDelay() const { return realtimeDelay_; }
    double realtimeCompletionTimeout() const { return realtimeCompletionTimeout_; }
    double credentialValidationTimeout() const { return credentialValidationTimeout_; }
    double maximumFileAudioDuration() const { return maximumFileAudioDuration_; }
    double maximumRealtimeAudioDuration() const { return maximumRealtimeAudioDuration_; }
    double maximumDiarizationAudioDuration() const { return maximumDiarizationAudioDuration_; }
    double fileSegmentTargetDuration() const { return fileSegmentTargetDuration_; }
    double fileSegmentMaximumDuration() const { return fileSegmentMaximumDuration_; }
    double fileSegmentBoundarySearchDuration() const { return fileSegmentBoundarySearchDuration_; }
    double fileSegmentOverlapDuration() const { return fileSegmentOverlapDuration_; }
    const std::optional<std::string>& safetyIdentifier() const { return safetyIdentifier_; }

    // Where resume checkpoints live: <data home>/Vantoril/Private/OpenAITranscriptionCheckpoints/.
    // The data home is XDG_DATA_HOME, else HOME/.local/share, else the temporary folder;
    // the caller passes the environment values (absent when unset). Creates nothing.
    static std::string defaultFileTranscriptionCheckpointRoot(const std::optional<std::string>& xdgDataHome,
                                                              const std::optional<std::string>& home);

private:
    std::string apiBaseURL_;
    std::string realtimeURL_;
    RealtimeDelay realtimeDelay_;
    double realtimeCompletionTimeout_;
    double credentialValidationTimeout_;
    double maximumFileAudioDuration_;
    double maximumRealtimeAudioDuration_;
    double maximumDiarizationAudioDuration_;
    double fileSegmentTargetDuration_;
    double fileSegmentMaximumDuration_;
    double fileSegmentBoundarySearchDuration_;
    double fileSegmentOverlapDuration_;
    std::optional<std::string> safetyIdentifier_;
};

}  // namespace vantoril::cloud
