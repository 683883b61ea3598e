// The order of a benchmark run: manifest and its cases checked, the engine
// made and the model prepared (timed on its own), the drift-fallback models
// prepared when asked, every case run, then the summary assembled and
// written with its table.

#include "cli/commands/benchmark_runner.h"

#include <chrono>
#include <map>

#include "base/concurrency/cancellation.h"
#include "cli/runners/benchmark_output.h"
#include "cli/runners/summary_warnings.h"
#include "cli/support/cli_error.h"
#include "cli/support/doctor_report.h"
#include "cli/support/system_facts.h"
#include "core/catalog/vantoril_models.h"
#include "core/scoring/transcript_scorer.h"

namespace vantoril::cli {

namespace fs = std::filesystem;

namespace {

// Carries a benchmark from its manifest to a folder of evidence. prepareCases resolves paths and
// loads references once per case, and runCase then reads the same PreparedCase for each iteration.
// run depends on its order: inputs and output folder are settled before an engine is made, and the
// counts and warnings are drawn from the results before these are moved into the summary. The
// drift object spans the whole run; runCase adds to it for each batch run, and its settings join
// the summary at the end.
constexpr const char* kNormalization = "vantoril-nfkd-word-v1";

// The running tool's own file; argv[0] may be a bare name found on PATH.
fs::path runningExecutable() {
    // /proc/self/exe is a link the Linux kernel keeps to the running program's file. A failed read
    // gives an empty path instead of an exception, so missing evidence about the executable does
    // not end a finished benchmark.
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path() : self;
}

std::map<std::string, std::string> cloudSettings(const cloud::OpenAIConfiguration& configuration) {
    return {
        {"cloudRealtimeDelay", std::string(cloud::rawValue(configuration.realtimeDelay()))},
        {"cloudMaximumAudioSeconds", fixedDecimal(configuration.maximumRealtimeAudioDuration(), 0)},
        {"cloudFileSegmentTargetSeconds", fixedDecimal(configuration.fileSegmentTargetDuration(), 3)},
        {"cloudFileSegmentMaximumSeconds", fixedDecimal(configuration.fileSegmentMaximumDuration(), 3)},
        {"cloudFileSegmentBoundarySearchSeconds", fixedDecimal(configuration.fileSegmentBoundarySearchDuration(), 3)},
        {"cloudFileSegmentOverlapSeconds", fixedDecimal(configuration.fileSegmentOverlapDuration(), 3)},
    };
}

}  // namespace

BenchmarkRunner::BenchmarkRunner(const EngineFactory& factory, CLIOutput output, base::Clock& clock,
                                 BenchmarkFileLimits limits)
    : factory_(factory), output_(output), clock_(clock), limits_(limits) {}

// Keeps the manifest's order, which becomes the order of the runs and of their results. The first
// missing file or oversized reference throws, so no partial list is returned.
std::vector<BenchmarkRunner::PreparedCase> BenchmarkRunner::prepareCases(const core::BenchmarkManifest& manifest,
                                                                         const fs::path& manifestFolder,
                                                                         VocabularyApplyMode mode) const {
    std::vector<PreparedCase> cases;
    cases.reserve(manifest.cases.size());
    std::size_t referenceBytes = 0;
    for (const auto& benchmarkCase : manifest.cases) {
        // Checked for each case because a long manifest means many file reads before any
        // transcription starts.
        base::checkCancellation();
        PreparedCase prepared;
        prepared.benchmarkCase = benchmarkCase;
        prepared.audio = resolveManifestPath(benchmarkCase.audioPath, manifestFolder);
        std::error_code error;
        // The second test follows symbolic links, so a link whose target is gone counts as
        // missing. Both use error-code forms, so a path that cannot be examined is reported as a
        // missing file too.
        if (!fs::exists(fs::symlink_status(prepared.audio, error)) || !fs::exists(prepared.audio, error))
            throw CLIError::missingFile(prepared.audio);
        if (!benchmarkCase.referencePath.empty()) {
            prepared.reference =
                readReference(resolveManifestPath(benchmarkCase.referencePath, manifestFolder), limits_);
            // The total is checked as each reference is added: with a limit of 100 bytes,
            // references of 60 and 50 throw at the second, while 60 and 40 pass. A case without a
            // reference path keeps an empty reference and adds nothing.
            referenceBytes += prepared.reference.size();
            if (referenceBytes > limits_.maximumTotalReferenceBytes)
                throw BenchmarkFileError(BenchmarkFileError::Kind::tooLarge,
                                         "The manifest's reference transcripts are larger than " +
                                             std::to_string(limits_.maximumTotalReferenceBytes) + " bytes together.");
        }
        if (sendsBiasTerms(mode)) prepared.biasTerms = biasTerms(benchmarkCase);
        if (appliesAliases(mode)) {
            prepared.aliases = aliasesFor(benchmarkCase);
            // Copied only in alias modes; its presence is what makes runCase produce the aliased
            // score.
            prepared.aliasVocabulary = benchmarkCase.vocabulary;
        }
        cases.push_back(std::move(prepared));
    }
    return cases;
}

fs::path BenchmarkRunner::run(const BenchmarkRunOptions& options) {
    // Loading: the manifest and everything its cases name, before any model work.
    const core::BenchmarkManifest manifest = readManifest(options.manifest, limits_);
    // Scores are comparable only under the same normalization, so a manifest that asks for another
    // one is refused before its cases are read.
    if (manifest.normalization != kNormalization)
        throw CLIError::usage("Unsupported normalization: " + manifest.normalization);
    const fs::path manifestFolder = options.manifest.parent_path();
    const std::vector<PreparedCase> cases = prepareCases(manifest, manifestFolder, options.vocabularyApply);
    // The output folder too: a path that cannot take the evidence must not
    // cost the runs (paid cloud runs among them).
    const fs::path workingFolder = fs::current_path();
    ReservedOutputFolder output(options.outputPath, options.modelID, std::chrono::system_clock::now(), workingFolder);

    // Engine set-up and model preparation.
    const auto descriptor = core::VantorilModels::descriptor(options.modelID);
    const bool isCloud = descriptor && descriptor->location == core::ModelLocation::cloud;
    // The cloud configuration is passed on only for a model whose descriptor places it in the
    // cloud; a model without a descriptor is treated as not being a cloud model.
    const auto engine =
        factory_.engine(options.modelID, isCloud ? std::optional(options.cloudConfiguration) : std::nullopt, true);
    // Has to be asked before prepare, which may install the model. The answer decides whether the
    // measured preparation is recorded as "load" or "download-and-load".
    const bool installedBefore = engine->isInstalled(options.modelID);
    const auto preparationStart = clock_.now();
    ProgressLine* progress = &output_.progress;
    engine->prepare(options.modelID, [progress](const core::ModelPreparationProgress& report) {
        progress->report(report, "Preparing ");
    });
    const double preparationSeconds = base::durationToSeconds(clock_.now() - preparationStart);
    output_.progress.finishLine();

    std::optional<BenchmarkDriftFallback> drift;
    if (options.driftFallback == DriftFallbackOption::app) {
        // Created even when no fallback models are prepared below, so the run still records its
        // drift settings and runCase still gets the object.
        drift.emplace();
        // Starts as true so that a mode the model lacks skips the costly preparation. The error is
        // not lost: transcribe asks usesStreaming again and raises it there.
        bool streams = true;
        try {
            streams = usesStreaming(descriptor, options.executionMode);
        } catch (const CLIError&) {}
        if (options.modelID == core::VantorilModels::parakeetTDTSpanishBatch && !streams) {
            const auto start = clock_.now();
            std::vector<std::vector<core::SpeechLanguage>> languages;
            // One language list per case, taken from the whole manifest, so the preparation sees
            // at once what each case may need.
            for (const auto& benchmarkCase : manifest.cases) languages.push_back(benchmarkCase.languages);
            prepareDriftFallbackModels(*factory_.local(), languages);
            drift->preparationSeconds = base::durationToSeconds(clock_.now() - start);
        }
    }

    // Case runs: every run of a case before the next case.
    std::vector<core::BenchmarkCaseResult> results;
    std::int64_t rescoredRuns = 0;
    // Two cases with three runs give A1 A2 A3 B1 B2 B3, six results in all. Cancellation is
    // checked before each run.
    for (const auto& prepared : cases) {
        for (int iteration = 1; iteration <= options.runs; ++iteration) {
            base::checkCancellation();
            CaseRunOutcome outcome =
                runCase(prepared, iteration, *engine, descriptor, options, drift ? &*drift : nullptr);
            if (outcome.rescored) ++rescoredRuns;
            results.push_back(std::move(outcome.result));
            // Printed from the stored element, because the outcome's own result has just been
            // moved from. The flush shows each row as soon as its run ends, which matters in long
            // benchmarks and when output goes to a pipe.
            output_.out << rowText(results.back()) << std::flush;
        }
    }

    // Assembly.
    const fs::path executable = runningExecutable();
    const bool lockFromManifest = manifest.fixtureLockPath.has_value();
    // A lock path given in the manifest is resolved against the manifest's folder; the default is
    // looked up under the working folder. fixtureLockSource records which of the two was used.
    const fs::path fixtureLock = lockFromManifest ? resolveManifestPath(*manifest.fixtureLockPath, manifestFolder)
                                                  : workingFolder / "Benchmarks" / "fixtures.sha256";
    std::int64_t failures = 0, vocabularyCases = 0, vocabularyTerms = 0;
    // Counted now, while the results are still here; they are moved into the summary further down.
    for (const auto& result : results) failures += result.failed() ? 1 : 0;
    for (const auto& benchmarkCase : manifest.cases) {
        if (!benchmarkCase.vocabulary) continue;
        // A case with an empty vocabulary list counts as a vocabulary case but adds no terms, so
        // the case count can be above zero while the delivery is "none".
        ++vocabularyCases;
        vocabularyTerms += static_cast<std::int64_t>(benchmarkCase.vocabulary->size());
    }
    const VocabularyDelivery delivery = vocabularyDelivery(options.vocabularyApply, manifest.cases);
    const bool hook = descriptor && descriptor->has(core::ModelCapability::customVocabulary);
    // Only this one model has a companion. For others the value stays unset, which gives the state
    // not-applicable and the setting "none".
    std::optional<core::SpeechModelID> companion;
    if (options.modelID == core::VantorilModels::parakeetTDTSpanishBatch)
        companion = core::VantorilModels::parakeetVocabularyCompanion;
    const VocabularyCompanionState companionState = vocabularyCompanionState(*factory_.local(), companion);
    std::optional<std::int64_t> modelSize = engine->installedSizeBytes(options.modelID);
    // Falls back to the catalog's approximate download size when the engine reports no installed
    // size, so the recorded figure may be an estimate.
    if (!modelSize && descriptor) modelSize = descriptor->approximateDownloadBytes;

    std::map<std::string, std::string> settings{
        {"iterations", std::to_string(options.runs)},
        {"modelPreparationSeconds", fixedDecimal(preparationSeconds, 6)},
        {"modelPreparationKind", installedBefore ? "load" : "download-and-load"},
        {"normalization", manifest.normalization},
        {"productNormalization", std::string(core::TranscriptScorer::productNormalizationID)},
        {"vocabularyScoring", std::string(core::TranscriptScorer::vocabularyScoringID)},
        {"vocabularyApply", std::string(rawValue(options.vocabularyApply))},
        {"vocabularyDelivery", std::string(rawValue(delivery))},
        {"modelDeclaresVocabularyHook", hook ? "true" : "false"},
        {"vocabularyCompanion", companion ? companion->rawValue : "none"},
        {"vocabularyCompanionState", std::string(rawValue(companionState))},
        {"vocabularyRescoredRunCount", std::to_string(rescoredRuns)},
        {"vocabularyCaseCount", std::to_string(vocabularyCases)},
        {"vocabularyTermCount", std::to_string(vocabularyTerms)},
        {"evidenceClass", evidenceClassSetting(manifest.evidenceClass)},
        {"manifest", manifest.name},
        {"manifestSHA256", fileDigestText(options.manifest).value_or("unavailable")},
        {"modelSourceRevision",
         descriptor && descriptor->sourceRevision ? *descriptor->sourceRevision : "provider-managed"},
        {"fixtureLockSHA256", fileDigestText(fixtureLock).value_or("missing")},
        {"fixtureLockSource", lockFromManifest ? "manifest-relative" : "repository"},
        {"streamingReplay", std::string(rawValue(options.replayMode))},
        {"execution", std::string(rawValue(options.executionMode))},
        {"sourceFingerprintSHA256", SystemFacts::sourceFingerprint(workingFolder)},
        {"executableSHA256", fileDigestText(executable).value_or("unavailable")},
        {"executableKind", executableKind(executable)},
        {"buildConfiguration", "release"},
        {"cloudConfigurationApplied", isCloud ? "true" : "false"},
    };
    // Written for local models as well; cloudConfigurationApplied tells a reader whether these
    // values had any effect.
    settings.merge(cloudSettings(options.cloudConfiguration));
    // Where both hold a key, the run's own value wins: merge keeps it.
    if (drift) settings.merge(drift->settings());

    // The warnings use facts already settled above, so the delivery, the companion state and the
    // failure count must be final by now.
    SummaryWarningInputs warningInputs;
    warningInputs.modelWarnings = benchmarkWarnings(descriptor);
    warningInputs.applyMode = options.vocabularyApply;
    warningInputs.anyCaseHasVocabulary = vocabularyCases > 0;
    warningInputs.biasTermsDelivered = delivery == VocabularyDelivery::requestVocabularyAndContextKeywords;
    warningInputs.companionWarning = vocabularyCompanionWarning(delivery, companionState);
    warningInputs.companionApplies = companion.has_value();
    warningInputs.evidenceClass = manifest.evidenceClass;
    warningInputs.hasUsagePricing = descriptor && descriptor->usagePricing;
    warningInputs.failedRuns = failures;

    // Takes over the settings and the results, so neither local may be read after this point; both
    // files below are written from the summary.
    const core::BenchmarkSummary summary(
        4, std::chrono::system_clock::now(), SystemFacts::gitRevision(workingFolder), SystemFacts::hardware(),
        SystemFacts::operatingSystem(), options.modelID, modelSize, kOssavinRevision, std::move(settings),
        summaryWarnings(warningInputs), descriptor ? descriptor->usagePricing : std::nullopt, std::move(results));

    // Writing.
    writePrettyJSONFile(output.path() / "summary.json", summary);
    writeTSV(summary, output.path() / "results.tsv");
    // Called only once both files are written, so an exception from either write leaves the folder
    // without it.
    output.keep();
    return output.path();
}

}  // namespace vantoril::cli
