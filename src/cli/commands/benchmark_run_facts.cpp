// The small rules a benchmark run records about itself: whether a case
// streams, the vocabulary it hands the engine, the companion
// model's state, the model's own warnings and the kind of executable.

#include <cmath>
#include <system_error>

#include "cli/commands/benchmark_runner.h"
#include "cli/support/cli_error.h"
#include "core/catalog/vantoril_models.h"
#include "platform/audio/audio_file_reader.h"

namespace vantoril::cli {

namespace fs = std::filesystem;

// Derives the decisions and labels of a benchmark run from the model, the chosen modes and the
// cases. usesStreaming settles the route of a transcription and refuses a mode the model lacks.
// For vocabulary, biasTerms builds what one case sends, vocabularyDelivery reduces the cases to
// one label, and that label together with the companion's state selects the warning. The texts
// returned by the rawValue functions are written into the summary's settings, so changing one
// changes the recorded evidence.
std::string_view rawValue(VocabularyDelivery delivery) noexcept {
    return delivery == VocabularyDelivery::none ? "none" : "request-vocabulary+context-keywords";
}

std::string_view rawValue(VocabularyCompanionState state) noexcept {
    switch (state) {
        case VocabularyCompanionState::ready: return "ready";
        case VocabularyCompanionState::unusable: return "unusable";
        case VocabularyCompanionState::notInstalled: return "not-installed";
        case VocabularyCompanionState::notApplicable: return "not-applicable";
    }
    // Reached only by a value outside the enumerators.
    return "not-applicable";
}

// Automatic prefers batch: a model with both capabilities runs as batch, and only one that streams
// without batch support is streamed. A model without a descriptor has neither capability, so
// automatic gives false while an explicit batch or streaming mode throws.
bool BenchmarkRunner::usesStreaming(const std::optional<core::SpeechModelDescriptor>& descriptor,
                                    BenchmarkExecutionMode mode) {
    const bool canStream = descriptor && descriptor->has(core::ModelCapability::streaming);
    const bool canBatch = descriptor && descriptor->has(core::ModelCapability::batch);
    switch (mode) {
        case BenchmarkExecutionMode::automatic: return canStream && !canBatch;
        case BenchmarkExecutionMode::batch:
            if (!canBatch) throw CLIError::usage("The selected model does not support batch execution.");
            return false;
        case BenchmarkExecutionMode::streaming:
            if (!canStream) throw CLIError::usage("The selected model does not support streaming execution.");
            return true;
    }
    return false;
}

// A case without vocabulary and a case with an empty list both give no terms, and runCase then
// sends no context either.
std::vector<core::VocabularyBiasTerm> BenchmarkRunner::biasTerms(const core::BenchmarkCase& benchmarkCase) {
    std::vector<core::VocabularyBiasTerm> terms;
    if (!benchmarkCase.vocabulary) return terms;
    for (const auto& entry : *benchmarkCase.vocabulary) terms.emplace_back(entry.term, entry.heardAs);
    return terms;
}

double BenchmarkRunner::audioDuration(const fs::path& file) {
    const platform::AudioFileReader reader(file);
    // An unknown length or a rate of zero or less gives 0, which callers treat as "no duration".
    // The reader's constructor may still throw, and runCase catches that.
    if (!reader.lengthKnown() || reader.sampleRate() <= 0) return 0;
    // The cast keeps the fraction: a length of 40000 at a rate of 16000 gives 2.5.
    const double seconds = static_cast<double>(reader.length()) / reader.sampleRate();
    return std::isfinite(seconds) ? seconds : 0;
}

// One label for the whole run: a single case with a non-empty vocabulary is enough, even when the
// other cases send nothing. A list that is present but empty does not count.
VocabularyDelivery BenchmarkRunner::vocabularyDelivery(VocabularyApplyMode mode,
                                                       const std::vector<core::BenchmarkCase>& cases) {
    if (!sendsBiasTerms(mode)) return VocabularyDelivery::none;
    for (const auto& benchmarkCase : cases)
        if (benchmarkCase.vocabulary && !benchmarkCase.vocabulary->empty())
            return VocabularyDelivery::requestVocabularyAndContextKeywords;
    return VocabularyDelivery::none;
}

VocabularyCompanionState BenchmarkRunner::vocabularyCompanionState(
    core::CompanionModelManaging& engine, const std::optional<core::SpeechModelID>& companion) {
    if (!companion) return VocabularyCompanionState::notApplicable;
    const bool installed = engine.isCompanionInstalled(*companion);
    const bool usable = engine.isCompanionUsable(*companion);
    // Usable is tested first and decides alone; whether the companion is installed only tells the
    // two failing states apart.
    if (usable) return VocabularyCompanionState::ready;
    return installed ? VocabularyCompanionState::unusable : VocabularyCompanionState::notInstalled;
}

// Warns only when terms were sent and the companion could not act on them. The ready and
// not-applicable states fall through to no warning, as does a run that delivered nothing.
std::optional<std::string> BenchmarkRunner::vocabularyCompanionWarning(VocabularyDelivery delivery,
                                                                       VocabularyCompanionState state) {
    if (delivery == VocabularyDelivery::none) return std::nullopt;
    if (state == VocabularyCompanionState::unusable)
        return "Bias terms were delivered, but the Parakeet vocabulary companion failed to load "
               "(vocabularyCompanionState=unusable); the CTC rescoring post-pass did not run, so this bias pass is a "
               "no-op relative to a none baseline.";
    if (state == VocabularyCompanionState::notInstalled)
        return "Bias terms were delivered, but the Parakeet vocabulary companion is not installed "
               "(vocabularyCompanionState=not-installed); the CTC rescoring post-pass did not run, so this bias pass "
               "is a no-op relative to a none baseline. Install it with 'vantoril download --model " +
               core::VantorilModels::parakeetVocabularyCompanion.rawValue + "'.";
    return std::nullopt;
}

std::vector<std::string> BenchmarkRunner::benchmarkWarnings(
    const std::optional<core::SpeechModelDescriptor>& descriptor) {
    std::vector<std::string> warnings;
    if (!descriptor) return warnings;
    if (descriptor->id == core::VantorilModels::cohereTranscribeQ8) {
        warnings.emplace_back("Cohere requires one explicit language and is not reliable for code-switched audio.");
        warnings.emplace_back(
            "The fixed 35-second encoder shape makes short-utterance latency materially worse than RTF alone "
            "suggests.");
    }
    // Independent of the check above, so one model can collect warnings from both. Only cloud
    // models are checked for pricing.
    if (descriptor->location == core::ModelLocation::cloud && !descriptor->usagePricing)
        warnings.emplace_back("No official catalog price is recorded for this model; cost is not estimated.");
    return warnings;
}

// Resolving symbolic links first means that a link placed elsewhere still counts as the file it
// leads to. When the path cannot be resolved, it is only tidied as text. An empty path, which
// runningExecutable gives on failure, ends up as external-cli.
std::string BenchmarkRunner::executableKind(const fs::path& executable) {
    std::error_code error;
    fs::path resolved = fs::canonical(executable, error);
    if (error) resolved = executable.lexically_normal();
    const std::string text = resolved.string();
    if (resolved == fs::path(VANTORIL_INSTALL_PREFIX) / "bin" / "vantoril-cli") return "packaged-app-cli";
    // The closing slash keeps sibling folders out: with a build folder /w/build, the tool
    // /w/build/cli matches but /w/build-old/cli does not.
    const std::string buildFolder = fs::path(VANTORIL_BUILD_FOLDER).lexically_normal().string() + "/";
    if (text.starts_with(buildFolder)) return "development-build";
    return "external-cli";
}

}  // namespace vantoril::cli
