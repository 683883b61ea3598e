// One case run of a benchmark: the request built from the case, the
// transcription (batch or a streaming replay), the optional drift-fallback
// pass, the resources and wall time around it and the scores; a failed
// transcription still gives a scored result with the error. Also the row
// printed for each case run.

#include "base/concurrency/cancellation.h"
#include "base/error/error.h"
#include "cli/commands/benchmark_runner.h"
#include "cli/runners/finite_measurements.h"
#include "cli/runners/resource_sampler.h"
#include "cli/runners/summary_warnings.h"
#include "core/scoring/transcript_scorer.h"

namespace vantoril::cli {

namespace {

// Runs one prepared case once and turns the outcome into a scored result and a printable row.
// runCase takes its start readings, builds the request, has transcribe choose the batch or
// streaming route, and may then pass a batch result through the drift fallback. Success and
// failure meet again at the end readings and the scoring, so both kinds of run fill the same
// fields. The outcome also says whether the text was rescored, which the caller adds up over the
// whole benchmark.
std::string ratioOrNotApplicable(std::int64_t numerator, std::int64_t denominator) {
    if (denominator < 1) return "n/a";
    return fixedDecimal(static_cast<double>(numerator) / static_cast<double>(denominator), 4);
}

// The prefix goes on each label, so plain and aliased scores can share a row. With 3 terms
// recovered of 5 expected and 1 false fire, recall is 3/5 = 0.6000 and precision 3/(3+1) = 0.7500.
// With nothing recovered and no false fire, precision has no denominator and reads n/a.
std::string termLine(const char* prefix, const core::VocabularyScore& score) {
    const std::string label = prefix;
    return "  " + label + "term_recall=" + ratioOrNotApplicable(score.recoveredTermCount(), score.expectedTermCount()) +
           "\t" + label + "term_precision=" +
           ratioOrNotApplicable(score.recoveredTermCount(), score.recoveredTermCount() + score.falseFireCount()) +
           "\t" + label + "false_fires=" + std::to_string(score.falseFireCount()) + "\n";
}

}  // namespace

// usesStreaming throws when the requested mode is one the model lacks, so in that case neither
// route is started.
core::TranscriptionResult BenchmarkRunner::transcribe(core::SpeechEngine& engine,
                                                      const std::optional<core::SpeechModelDescriptor>& descriptor,
                                                      const core::TranscriptionRequest& request,
                                                      StreamingReplayMode replayMode,
                                                      BenchmarkExecutionMode executionMode) {
    if (!usesStreaming(descriptor, executionMode)) return engine.transcribe(request);
    return transcribeStreamingFile(engine, request, replayMode, clock_);
}

BenchmarkRunner::CaseRunOutcome BenchmarkRunner::runCase(const PreparedCase& prepared, std::int64_t iteration,
                                                         core::SpeechEngine& engine,
                                                         const std::optional<core::SpeechModelDescriptor>& descriptor,
                                                         const BenchmarkRunOptions& options,
                                                         BenchmarkDriftFallback* drift) {
    const core::BenchmarkCase& benchmarkCase = prepared.benchmarkCase;
    const std::string thermalBefore(currentThermalStateWord());
    const auto startSnapshot = ResourceSnapshot::capture();
    const auto start = clock_.now();
    // Reads the clock anew at each call: a failed run uses it for its processing time, and the
    // wall time is taken from it later.
    const auto elapsed = [&] { return base::durationToSeconds(clock_.now() - start); };

    // Bias terms travel twice, as context keywords here and as the request's own vocabulary below;
    // this is what the recorded delivery "request-vocabulary+context-keywords" means. Without
    // terms the context stays unset rather than empty.
    std::optional<core::AppContext> context;
    if (!prepared.biasTerms.empty()) {
        context.emplace();
        for (const auto& term : prepared.biasTerms) context->keywords.push_back(term.text);
    }
    const core::TranscriptionRequest request(prepared.audio, options.modelID, benchmarkCase.languages,
                                             core::TranscriptionMode::verbatim, std::nullopt, context, std::nullopt,
                                             prepared.biasTerms);

    core::BenchmarkCaseResult result;
    result.caseID = benchmarkCase.id;
    result.modelID = options.modelID;
    result.iteration = iteration;
    bool rescored = false;
    try {
        core::TranscriptionResult transcription =
            transcribe(engine, descriptor, request, options.replayMode, options.executionMode);
        // The fallback applies to batch transcriptions only. Asking usesStreaming again cannot
        // throw here, because transcribe has already passed the same check.
        if (drift && !usesStreaming(descriptor, options.executionMode)) {
            const DriftFallbackRun run =
                applyingDriftFallback(*factory_.local(), request, transcription, false, clock_);
            // The pass turns a cancelled rerun into a decision; the benchmark
            // still ends as cancelled.
            base::checkCancellation();
            // Recorded after the cancellation check, so a rerun that was cut short does not enter
            // the benchmark's drift figures.
            drift->record(run);
            transcription = BenchmarkDriftFallback::caseResult(transcription, run);
        }
        // Compared after the fallback may have replaced the transcription, so the flag describes
        // the text that is scored. A difference between the final and the raw text is what counts
        // as rescored.
        rescored = transcription.text != transcription.rawText;
        result.metrics = finiteMetrics(transcription.metrics);
        const bool diarizes = descriptor && descriptor->has(core::ModelCapability::diarization);
        if (diarizes) {
            result.segments = transcription.segments;
            result.diarization = core::BenchmarkDiarizationMetrics(transcription.segments, benchmarkCase);
        }
        // For a diarizing model the scored transcript is its segments joined by single spaces:
        // "good" and "morning" give "good morning". Without segments the plain text is used, so
        // that such a model is not scored on an empty transcript.
        if (diarizes && !transcription.segments.empty()) {
            for (const auto& segment : transcription.segments) {
                if (!result.transcript.empty()) result.transcript += ' ';
                result.transcript += segment.text;
            }
        } else {
            result.transcript = transcription.text;
        }
    } catch (const std::exception& error) {
        // A cancelled benchmark ends; it is not a failed case run.
        if (base::isCancellation(error)) throw;
        // An error of another kind can surface while the benchmark is being cancelled; this check
        // ends the run then, instead of recording a failed case.
        base::checkCancellation();
        double duration = 0;
        try {
            // The audio may be the very reason for the failure, so reading its length may throw as
            // well. The duration then stays 0, which rowText and the error result can both take.
            duration = audioDuration(prepared.audio);
        } catch (const std::exception&) {}
        // The exception may have come after some fields were filled, so everything the try block
        // sets is put back before the error is stored.
        result.metrics = core::TranscriptionMetrics{};
        result.metrics.audioDuration = duration;
        result.metrics.modelLoadTime = 0;
        result.metrics.processingTime = finiteSeconds(elapsed()).value_or(0);
        result.transcript.clear();
        result.segments.reset();
        result.diarization.reset();
        result.error = error.what();
    }

    const auto endSnapshot = ResourceSnapshot::capture();
    // The end snapshot can be absent; the thermal state read at the start is still passed on in
    // that case.
    result.resources =
        endSnapshot ? endSnapshot->metrics(startSnapshot, thermalBefore) : resourcesWithoutEndSnapshot(thermalBefore);
    // A failed run arrives here with an empty transcript and is scored against the reference like
    // any other.
    result.score = core::TranscriptScorer::score(prepared.reference, result.transcript);
    result.productScore =
        core::TranscriptScorer::productScore(prepared.reference, result.transcript, benchmarkCase.languages);
    result.characterErrorRate = core::TranscriptScorer::characterErrorRate(prepared.reference, result.transcript);
    result.wallTime = finiteSeconds(elapsed());
    if (benchmarkCase.vocabulary)
        result.vocabularyScore =
            core::TranscriptScorer::vocabularyScore(prepared.reference, result.transcript, *benchmarkCase.vocabulary);
    // prepareCases sets this vocabulary only in the modes that apply aliases, and a case without
    // vocabulary leaves it unset, so the aliased score is left out in both situations.
    if (prepared.aliasVocabulary)
        result.aliased = core::BenchmarkAliasedResult(prepared.reference, result.transcript, prepared.aliases,
                                                      *prepared.aliasVocabulary);
    // Must be worked out before the return statement, which moves the result away; failed() would
    // otherwise read a moved-from object.
    const bool counted = rescored && !result.failed();
    return {std::move(result), counted};
}

std::string BenchmarkRunner::rowText(const core::BenchmarkCaseResult& result) {
    const std::string run = result.caseID + "\trun=" + std::to_string(result.iteration);
    // An error row ends here, since its scores come from an empty transcript and would read like a
    // real measurement.
    if (result.error) return run + "\tERROR=" + *result.error + "\n";
    const auto& metrics = result.metrics;
    const double audio = metrics.audioDuration;
    // Processing time divided by audio length: 2.5 s for 10 s of audio gives 0.2500. An unknown
    // length is stored as 0 and gives 0 instead of a division by zero. The wall ratio falls back
    // to the processing time when no finite wall time was kept.
    const double modelRTF = audio > 0 ? metrics.processingTime / audio : 0;
    const double wallRTF = audio > 0 ? result.wallTime.value_or(metrics.processingTime) / audio : 0;
    const double wer = result.score.wordErrorRate();
    std::string text = run + "\tWER=" + fixedDecimal(wer, 4) + "\tCER=" + fixedDecimal(result.characterErrorRate, 4) +
                       "\tmodel_RTF=" + fixedDecimal(modelRTF, 4) + "\twall_RTF=" + fixedDecimal(wallRTF, 4) +
                       "\tload=" + fixedDecimal(metrics.modelLoadTime, 3) + "s\n";
    // The product score is shown only where it differs from the plain word error rate, which keeps
    // the usual row to one line.
    if (result.productScore && result.productScore->wordErrorRate() != wer)
        text += "  product_WER=" + fixedDecimal(result.productScore->wordErrorRate(), 4) + "\n";
    if (result.vocabularyScore) text += termLine("", *result.vocabularyScore);
    if (result.aliased) {
        text += "  aliased_WER=" + fixedDecimal(result.aliased->score.wordErrorRate(), 4) + "\n";
        if (result.aliased->vocabularyScore) text += termLine("aliased_", *result.aliased->vocabularyScore);
    }
    return text;
}

}  // namespace vantoril::cli
