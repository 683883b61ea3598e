/*
 * Supplies the benchmark page's fixed figures and turns catalogue measurements into display text.
 * BenchmarkDecision asks its lookup_ for a local and a cloud model at each call and stores no
 * descriptor, so the rows and the two summaries follow what the lookup returns at that moment.
 * Measured values pass usableBenchmarkValue before they are formatted; an unusable one shows as a
 * dash in the rows and as "pending" in a summary.
 */
#include "app/presenters/benchmarks_page.h"

#include <fmt/format.h>

#include <cmath>

#include "core/catalog/vantoril_models.h"

#ifndef VANTORIL_PINNED_SPEECH_REVISION
#define VANTORIL_PINNED_SPEECH_REVISION "0000000000000000000000000000000000000000"
#endif

namespace vantoril::app {

// WER is kept as a fraction and speed as a bare factor: benchmarkPercent turns 0.0784... into
// "7.84%" and benchmarkSpeed turns 2.6417... into "2.64×".
const std::array<TrueShortBenchmarkRow, 2> TrueShortBenchmarkPresentation::rows = {{
    {"parakeet-v3", "Parakeet v3 local", 0.058823529411764705, "9 / 10", 23.2365205744754, "Se empty",
     "latest-contract-parakeet-v3-true-short-n3-20260731", true},
    {"openai-transcribe", "OpenAI Transcribe", 0.0784313725490196, "8 / 10", 2.6417952490278176, "Se + 1x Puggy",
     "latest-contract-openai-gpt-transcribe-true-short-n3-20260731", false},
}};

// Unlike in the rows above, speed is finished text here and cannot go through benchmarkSpeed; wer
// is still a fraction, so 0.0743 means 7.43%.
const std::array<PriorEvidence, 5> PriorEvidence::spanish = {{
    {"mlx", "Patched MLX Parakeet v3", 0.0743, "~60\u00d7 warm on es_short", "Historical", BenchmarkTint::secondary},
    {"sw", "Superwhisper Parakeet v3", 0.0745, "~175\u00d7 reported on es_short", "Reference", BenchmarkTint::info},
    {"ossa-tdt", "Patched Ossavin TDT", 0.0754, "~51\u00d7 corpus run", "Revalidate", BenchmarkTint::warning},
    {"nemotron", "Nemotron Latin 2240", 0.0811, "66.7\u00d7 corpus run", "Live default", BenchmarkTint::success},
    {"ossa-default", "OssaVoice v3 default", 0.2962, "~125\u00d7 steady state", "Rejected", BenchmarkTint::red},
}};

namespace {

constexpr std::string_view kBenchmarkMissing = "\u2014";

// fmt formats with the C locale's point and no grouping, whatever the
// user's locale. A value that rounds to zero never shows a minus sign.
std::string fixedBenchmarkNumber(double value, int decimals) {
    std::string text = fmt::format("{:.{}f}", value, decimals);
    // -0.001 at two decimals gives "-0.00", which holds only these characters and loses its sign;
    // "-0.01" keeps it because of the 1.
    if (text.starts_with('-') && text.find_first_not_of("-0.") == std::string::npos) text.erase(0, 1);
    return text;
}

// NaN and infinity count as absent, so the formatters below give a dash for them.
bool usableBenchmarkValue(std::optional<double> value) { return value && std::isfinite(*value); }

}  // namespace

std::string benchmarkPercent(std::optional<double> fraction) {
    if (!usableBenchmarkValue(fraction)) return std::string(kBenchmarkMissing);
    return fixedBenchmarkNumber(*fraction * 100, 2) + "%";
}

std::string benchmarkSpeed(std::optional<double> speedX) {
    if (!usableBenchmarkValue(speedX)) return std::string(kBenchmarkMissing);
    return fixedBenchmarkNumber(*speedX, 2) + "\u00d7";
}

std::string benchmarkSeconds(std::optional<double> seconds) {
    if (!usableBenchmarkValue(seconds)) return std::string(kBenchmarkMissing);
    return fixedBenchmarkNumber(*seconds, 3) + " s";
}

BenchmarkDecision::BenchmarkDecision(Lookup lookup) : lookup_(std::move(lookup)) {
    // Calling an empty std::function throws, so an empty Lookup is replaced here and the other
    // methods can call lookup_ unchecked.
    if (!lookup_) lookup_ = [](const core::SpeechModelID& id) { return core::VantorilModels::descriptor(id); };
}

std::vector<core::SpeechModelDescriptor> BenchmarkDecision::models() const {
    std::vector<core::SpeechModelDescriptor> found;
    for (const core::SpeechModelID& id :
         {core::VantorilModels::parakeetTDTSpanishBatch, core::VantorilModels::openAITranscribe}) {
        if (auto descriptor = lookup_(id)) found.push_back(std::move(*descriptor));
    }
    return found;
}

std::vector<BenchmarkDecisionRow> BenchmarkDecision::rows() const {
    std::vector<BenchmarkDecisionRow> rows;
    for (const core::SpeechModelDescriptor& model : models()) {
        // The role follows the descriptor's location, not its place in the list, so it does not
        // shift when one model is left out.
        const bool cloud = model.location == core::ModelLocation::cloud;
        rows.push_back({model.id.rawValue, model.name, benchmarkPercent(model.measuredWER),
                        benchmarkPercent(model.measuredProductWER), benchmarkSpeed(model.measuredSpeedX),
                        benchmarkSeconds(model.measuredPreparationSeconds), cloud ? "Opt-in" : "Default",
                        cloud ? BenchmarkTint::info : BenchmarkTint::success, model.benchmarkArtifact});
    }
    return rows;
}

std::string BenchmarkDecision::qualitySummary() const {
    // Asked for by id rather than through models(), which drops an unknown model and would leave
    // unclear which one remained.
    auto local = lookup_(core::VantorilModels::parakeetTDTSpanishBatch);
    auto cloud = lookup_(core::VantorilModels::openAITranscribe);
    if (!local || !cloud || !usableBenchmarkValue(local->measuredWER) || !usableBenchmarkValue(cloud->measuredWER))
        return "Quality comparison pending";
    // Percentage points, not a relative change: a local WER of 0.08 and a cloud WER of 0.05 give
    // "3.00 points".
    return "OpenAI lowers aggregate strict WER by " +
           fixedBenchmarkNumber((*local->measuredWER - *cloud->measuredWER) * 100, 2) + " points";
}

std::string BenchmarkDecision::speedSummary() const {
    auto local = lookup_(core::VantorilModels::parakeetTDTSpanishBatch);
    auto cloud = lookup_(core::VantorilModels::openAITranscribe);
    // The cloud speed is the divisor and so must be above zero. Speeds of 20 and 2.5 give "8.00×".
    if (!local || !cloud || !usableBenchmarkValue(local->measuredSpeedX) ||
        !usableBenchmarkValue(cloud->measuredSpeedX) || *cloud->measuredSpeedX <= 0)
        return "Speed comparison pending";
    return "Parakeet is " + fixedBenchmarkNumber(*local->measuredSpeedX / *cloud->measuredSpeedX, 2) +
           "\u00d7 faster after preparation";
}

std::string pinnedRevisionLabel(std::string_view revision) {
    // substr stops at the end of the text, so a revision shorter than eight characters is shown
    // whole.
    return "Pinned Ossavin " + std::string(revision.substr(0, 8));
}

std::string_view pinnedSpeechRevision() { return VANTORIL_PINNED_SPEECH_REVISION; }

}  // namespace vantoril::app
