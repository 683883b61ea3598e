#pragma once
// The benchmarks page's evidence without Qt: the fixed tables, chips and
// command lines, the current local-versus-cloud decision read from the
// model catalogue, and the page's locale-free number formats.
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/models/speech_model_descriptor.h"

namespace vantoril::app {

// The colours the page's pills and figures take.
enum class BenchmarkTint { primary, secondary, info, warning, success, red };

struct TrueShortBenchmarkRow {
    std::string_view id;
    std::string_view name;
    double strictWER;
    std::string_view exactCases;
    double wallSpeedX;
    std::string_view remainingFailure;
    std::string_view artifact;
    bool isPreferred;
};

struct TrueShortBenchmarkPresentation {
    static const std::array<TrueShortBenchmarkRow, 2> rows;
};

struct PriorEvidence {
    std::string_view id;
    std::string_view name;
    double wer;
    std::string_view speed;
    std::string_view status;
    BenchmarkTint color;
    static const std::array<PriorEvidence, 5> spanish;
};

namespace BenchmarkCommands {
inline constexpr std::string_view core =
    "vantoril benchmark --manifest Benchmarks/Manifests/core.json --model local.parakeet-tdt-v3-es-batch "
    "--execution batch --replay accelerated --runs 3";
inline constexpr std::string_view trueShort =
    "vantoril benchmark --manifest Benchmarks/Manifests/true-short.json --model local.parakeet-tdt-v3-es-batch "
    "--execution batch --replay accelerated --runs 3";
inline constexpr std::string_view humanMicrophone =
    "vantoril microphone-qa --input-device '<UID from vantoril inputs>' --model local.parakeet-tdt-v3-es-batch "
    "--execution batch --runs 3";
}  // namespace BenchmarkCommands

inline constexpr std::array<std::string_view, 8> kBenchmarkMetricChips = {
    "Strict WER", "Product WER", "CER", "Wall + model RTF", "Load", "Energy", "Memory", "Thermal"};

// A fraction as a percentage with two decimals ("5.88%"), "—" when absent.
std::string benchmarkPercent(std::optional<double> fraction);
// "23.24×", "—" when absent.
std::string benchmarkSpeed(std::optional<double> speedX);
// "0.150 s", "—" when absent.
std::string benchmarkSeconds(std::optional<double> seconds);

// One row of the decision grid.
struct BenchmarkDecisionRow {
    std::string id;
    std::string name;
    std::string strictWER;
    std::string productWER;
    std::string wallSpeed;
    std::string preparation;
    std::string role;
    BenchmarkTint roleTint;
    std::optional<std::string> artifact;
    friend bool operator==(const BenchmarkDecisionRow&, const BenchmarkDecisionRow&) = default;
};

// The page's one live source: the model catalogue.
class BenchmarkDecision {
public:
    using Lookup = std::function<std::optional<core::SpeechModelDescriptor>(const core::SpeechModelID&)>;
    // By default the built-in catalogue.
    explicit BenchmarkDecision(Lookup lookup = {});

    // The local route's descriptor then the cloud route's; unknown ids left out.
    std::vector<core::SpeechModelDescriptor> models() const;
    std::vector<BenchmarkDecisionRow> rows() const;
    std::string qualitySummary() const;
    std::string speedSummary() const;

private:
    Lookup lookup_;
};

// "Pinned Ossavin " and the revision's first eight characters.
std::string pinnedRevisionLabel(std::string_view revision);
// The speech-package revision this build contains.
std::string_view pinnedSpeechRevision();

}  // namespace vantoril::app
