#pragma once
// The benchmark run: one model against one manifest, every case transcribed
// a fixed number of times, each case run scored and printed as a row, and
// the evidence ("summary.json" and "results.tsv") written into a new output
// folder at the end.
//
// Everything a case needs from disk (its audio file's existence, its
// reference) is checked for every case, and the output folder is made,
// before the model is prepared, so a mistake in the manifest or the output
// path costs no model work (a run that fails removes the empty folder it
// made). A case run that fails later is recorded as failed and the run goes
// on. The run is sequential and
// blocking; it stops at the calling task's cancellation points.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/time/clock.h"
#include "cli/commands/cli_application.h"
#include "cli/commands/command_options.h"
#include "cli/commands/drift_fallback_run.h"
#include "cli/commands/streaming_replay.h"
#include "cli/runners/benchmark_files.h"
#include "cli/runners/microphone_qa_records.h"
#include "cli/support/engine_factory.h"
#include "cloud/openai/configuration.h"
#include "core/benchmarking/benchmark_case_result.h"
#include "core/benchmarking/benchmark_manifest.h"
#include "core/engines/speech_engine.h"
#include "core/models/speech_model_descriptor.h"
#include "core/vocabulary/transcript_alias.h"
#include "core/vocabulary/vocabulary_bias_term.h"

namespace vantoril::cli {

// Whether bias terms reached the engine in a benchmark.
enum class VocabularyDelivery { requestVocabularyAndContextKeywords, none };
// The vocabulary companion model of the benchmarked model.
enum class VocabularyCompanionState { ready, unusable, notInstalled, notApplicable };

std::string_view rawValue(VocabularyDelivery delivery) noexcept;
std::string_view rawValue(VocabularyCompanionState state) noexcept;

struct BenchmarkRunOptions {
    std::filesystem::path manifest;
    core::SpeechModelID modelID;
    int runs = 3;
    std::optional<std::string> outputPath;
    StreamingReplayMode replayMode = StreamingReplayMode::accelerated;
    BenchmarkExecutionMode executionMode = BenchmarkExecutionMode::automatic;
    cloud::OpenAIConfiguration cloudConfiguration = cloud::OpenAIConfiguration::standard();
    VocabularyApplyMode vocabularyApply = VocabularyApplyMode::bias;
    DriftFallbackOption driftFallback = DriftFallbackOption::off;
};

class BenchmarkRunner {
public:
    // Rows and results go to output.out, the preparation progress to
    // output.progress. The clock times preparation, case runs and the
    // realtime replay.
    BenchmarkRunner(const EngineFactory& factory, CLIOutput output, base::Clock& clock = base::continuousClock(),
                    BenchmarkFileLimits limits = {});

    // Returns the output folder holding "summary.json" and "results.tsv".
    // Throws CLIError (usage, missing file), the manifest's and references'
    // reading errors, the factory's and the engine's preparation errors, and
    // the writing errors. The output folder is made before the model is
    // prepared; nothing is written into it before the last case run.
    std::filesystem::path run(const BenchmarkRunOptions& options);

    // Whether a case run streams: "automatic" streams only a model that can
    // stream and not batch (a model outside the catalogue batches); "batch"
    // and "streaming" throw CLIError::usage when the model cannot.
    static bool usesStreaming(const std::optional<core::SpeechModelDescriptor>& descriptor,
                              BenchmarkExecutionMode mode);
    // One bias term per vocabulary entry: the term and its heard-as forms.
    static std::vector<core::VocabularyBiasTerm> biasTerms(const core::BenchmarkCase& benchmarkCase);
    // Seconds of audio in the file (0 when not finite); the reader's error
    // when it cannot be opened.
    static double audioDuration(const std::filesystem::path& file);
    // The lines printed for one case run, each ending in a line feed.
    static std::string rowText(const core::BenchmarkCaseResult& result);
    static VocabularyDelivery vocabularyDelivery(VocabularyApplyMode mode,
                                                 const std::vector<core::BenchmarkCase>& cases);
    // Asks nothing without a companion; otherwise whether it is installed,
    // then whether it is usable (both always asked).
    static VocabularyCompanionState vocabularyCompanionState(core::CompanionModelManaging& engine,
                                                             const std::optional<core::SpeechModelID>& companion);
    static std::optional<std::string> vocabularyCompanionWarning(VocabularyDelivery delivery,
                                                                 VocabularyCompanionState state);
    static std::vector<std::string> benchmarkWarnings(const std::optional<core::SpeechModelDescriptor>& descriptor);
    // "packaged-app-cli" for the installed tool, "development-build" for one
    // in this source tree's build folder, "external-cli" otherwise; links are
    // resolved first.
    static std::string executableKind(const std::filesystem::path& executable);

    // The one transcription of a case run: a batch request, or the file
    // replayed through a streaming session.
    core::TranscriptionResult transcribe(core::SpeechEngine& engine,
                                         const std::optional<core::SpeechModelDescriptor>& descriptor,
                                         const core::TranscriptionRequest& request, StreamingReplayMode replayMode,
                                         BenchmarkExecutionMode executionMode);

private:
    // What a case needs from disk and its vocabulary, prepared once before
    // any model work.
    struct PreparedCase {
        core::BenchmarkCase benchmarkCase;
        std::filesystem::path audio;
        std::string reference;
        std::vector<core::VocabularyBiasTerm> biasTerms;
        std::vector<core::TranscriptAlias> aliases;
        // Present when aliases apply and the case has a vocabulary list.
        std::optional<std::vector<core::BenchmarkVocabularyTerm>> aliasVocabulary;
    };
    struct CaseRunOutcome {
        core::BenchmarkCaseResult result;
        // Succeeded with a final text other than the engine's raw text.
        bool rescored = false;
    };

    std::vector<PreparedCase> prepareCases(const core::BenchmarkManifest& manifest,
                                           const std::filesystem::path& manifestFolder, VocabularyApplyMode mode) const;
    CaseRunOutcome runCase(const PreparedCase& prepared, std::int64_t iteration, core::SpeechEngine& engine,
                           const std::optional<core::SpeechModelDescriptor>& descriptor,
                           const BenchmarkRunOptions& options, BenchmarkDriftFallback* drift);

    const EngineFactory& factory_;
    CLIOutput output_;
    base::Clock& clock_;
    BenchmarkFileLimits limits_;
};

}  // namespace vantoril::cli
