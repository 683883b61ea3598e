// meeting-review: the meeting quality review of one recording on the
// tool's local engine, printed as counts and times only. Nothing is kept:
// no checkpoint, no transcript; the decoded review audio is given back on
// every way out, and its file loses its name as soon as it exists, so even
// an abrupt end leaves no decoded speech on disk.

#include <unistd.h>

#include <fmt/format.h>

#include <cstdint>
#include <system_error>

#include "base/concurrency/cancellation.h"
#include "base/fs/xdg.h"
#include "cli/commands/cli_application.h"
#include "cli/commands/file_arguments.h"
#include "cli/support/cli_error.h"
#include "cli/support/cli_json.h"
#include "cli/support/shared_options.h"
#include "core/catalog/vantoril_models.h"
#include "core/diagnostics/diagnostic_environment.h"
#include "core/second_opinion/language_drift_fallback.h"
#include "core/second_opinion/meeting_quality_pass_policy.h"
#include "core/second_opinion/meeting_quality_unit_reviewer.h"
#include "local_engine/engine/meeting_review_resources.h"

namespace vantoril::cli {

namespace fs = std::filesystem;

namespace {

// What the command prints: counts and times, never transcript words.
struct MeetingReviewSummary {
    core::MeetingQualityReviewState state = core::MeetingQualityReviewState::keptPrimary;
    core::MeetingQualitySkipReason skipReason = core::MeetingQualitySkipReason::none;
    core::SpeechModelID primaryModelID;
    core::SpeechModelID secondaryModelID;
    double audioDuration = 0;
    // This and the next two times are in seconds, taken from the continuous clock by
    // meetingReview.
    double primaryTime = 0;
    double reviewTime = 0;
    double wallTime = 0;
    // Counts the units that were prepared, even when the review stopped before reaching them all.
    std::int64_t unitCount = 0;
    std::int64_t languageRepairCount = 0;
    std::int64_t deletionRecoveryCount = 0;
    std::int64_t keptSpanCount = 0;
    std::int64_t primaryWordCount = 0;
    // Starts out equal to primaryWordCount and changes only after a complete review, so a skipped
    // or stopped one reports the same number twice.
    std::int64_t reviewedWordCount = 0;

    // These key strings are what a reader of the --json output depends on. States and reasons go
    // out as their toString names, models as their raw identifiers.
    void encode(base::json::ObjectWriter& w) const {
        w.encode("state", std::string(core::toString(state)));
        w.encode("skipReason", std::string(core::toString(skipReason)));
        w.encode("primaryModelID", primaryModelID.rawValue);
        w.encode("secondaryModelID", secondaryModelID.rawValue);
        w.encode("audioDuration", audioDuration);
        w.encode("primaryTime", primaryTime);
        w.encode("reviewTime", reviewTime);
        w.encode("wallTime", wallTime);
        w.encode("unitCount", unitCount);
        w.encode("languageRepairCount", languageRepairCount);
        w.encode("deletionRecoveryCount", deletionRecoveryCount);
        w.encode("keptSpanCount", keptSpanCount);
        w.encode("primaryWordCount", primaryWordCount);
        w.encode("reviewedWordCount", reviewedWordCount);
    }
};

// Physical memory in bytes, or 0 when sysconf cannot tell (it returns -1). Both factors are
// widened before the multiplication so the product is formed in 64 bits: 4,194,304 pages of 4,096
// bytes give 17,179,869,184.
std::uint64_t physicalMemory() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    return pages > 0 && pageSize > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize) : 0;
}

// The engine keeps its decoded review audio mapped; the mapping outlives the
// file's name, so the name goes at once.
void unlinkDecodedAudio(const fs::path& folder) {
    // Failing to open or advance the listing ends the walk quietly. Errors on a single entry go to
    // a separate code, so one file that cannot be removed does not keep the others from being
    // tried. Subfolders are left alone.
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::error_code ignored;
        if (it->is_regular_file(ignored)) fs::remove(it->path(), ignored);
    }
}

void printMeetingReview(std::ostream& out, const MeetingReviewSummary& summary, bool json) {
    if (json) {
        printPrettyJSON(out, summary);
        return;
    }
    // The text form is one line: the state, the skip reason in brackets when there is one, then
    // the counts and the wall time to one decimal. Word counts, kept spans and the model names
    // appear only in the JSON form.
    std::string line(core::toString(summary.state));
    if (summary.skipReason != core::MeetingQualitySkipReason::none)
        line += " (" + std::string(core::toString(summary.skipReason)) + ")";
    out << line << ": " << summary.languageRepairCount << " language repair(s), " << summary.deletionRecoveryCount
        << " deletion recovery/recoveries, " << summary.unitCount << " unit(s), "
        << fmt::format("{:.1f}", summary.wallTime) << " s\n";
}

}  // namespace

// Transcribes the recording with the primary model, asks the policy whether a review is
// worthwhile, reviews unit by unit with the secondary model, and composes the result only when
// every unit was reviewed. Each of the three outcomes (skipped, stopped, complete) fills the same
// summary and prints it once.
void CLIApplication::meetingReview(const CommandLineInput& input) {
    if (input.positionals.size() != 1)
        throw CLIError::usage("Usage: vantoril meeting-review AUDIO [--language es] [--json]");
    const fs::path recording = existingFile(input.positionals.front());
    const auto languages = parseLanguages(input.value("--language").value_or("es"));
    const core::SpeechModelID primaryModel = core::VantorilModels::parakeetTDTSpanishBatch;
    // The languages decide the secondary model. A scope without one is a usage error here, before
    // the engine is asked for anything.
    const auto secondary = core::LanguageDriftFallback::fallbackModel(languages);
    if (!secondary) throw CLIError::usage("This language scope has no meeting review model");
    local::OssavinSpeechEngine& engine = *factory_.local();
    // The secondary model is only ever loaded from its installed files: a
    // missing one fails before any transcription.
    if (!engine.isInstalled(*secondary))
        throw CLIError::usage("Meeting review requires the already-installed secondary model " + secondary->rawValue);

    base::Clock& clock = base::continuousClock();
    const auto seconds = [&clock](base::Clock::Instant since) { return base::durationToSeconds(clock.now() - since); };
    // wallStart covers everything up to the printed summary; primaryStart covers the first
    // transcription alone.
    const auto wallStart = clock.now();
    const auto primaryStart = clock.now();
    const core::TranscriptionResult primary = engine.transcribe(
        core::TranscriptionRequest(recording, primaryModel, languages, core::TranscriptionMode::meeting));

    MeetingReviewSummary summary;
    summary.primaryTime = seconds(primaryStart);
    summary.primaryModelID = primaryModel;
    summary.secondaryModelID = *secondary;
    summary.audioDuration = primary.metrics.audioDuration;
    summary.primaryWordCount = static_cast<std::int64_t>(primary.words.size());
    summary.reviewedWordCount = summary.primaryWordCount;
    const fs::path home = base::fs::homeDirectory(environment_);

    // The sampler is handed over as a function, so the policy takes the memory reading itself when
    // it needs one. physicalMemory may pass 0 here, meaning unknown.
    const auto skip = core::MeetingQualityPassPolicy::skipReason(
        primary, physicalMemory(), [&home] { return core::DiagnosticSystemSampler::current(home); });
    // Leaving here comes before the review resources exist, so there is no decoded audio to give
    // back. unitCount and reviewTime stay 0.
    if (skip) {
        summary.state = core::MeetingQualityReviewState::keptPrimary;
        summary.skipReason = *skip;
        summary.wallTime = seconds(wallStart);
        printMeetingReview(output_.out, summary, input.hasFlag("--json"));
        return;
    }

    // Constructed before the audio is decoded, so that an exception from the preparation or from
    // any later step still unwinds through it.
    local::MeetingReviewResources resources(engine, recording, *secondary);
    const std::vector<core::MeetingQualityUnit> units = engine.prepareMeetingQualityAudio(recording);
    // Has to follow the preparation, which creates the files, and comes before the long loop so
    // that the names are gone while the units are being decoded.
    unlinkDecodedAudio(engine.privateAudioFolder());

    const auto reviewStart = clock.now();
    std::vector<core::MeetingQualityUnitReview> reviews;
    bool complete = true;
    for (const auto& unit : units) {
        // An interrupt ends the review between units; the resources go back
        // on the way out.
        base::checkCancellation();
        // Memory is sampled afresh for every unit, since it can shrink while the review runs.
        // Stopping here also drops the reviews already collected, because only a complete set is
        // composed.
        if (!core::MeetingQualityPassPolicy::hasSufficientResources(core::DiagnosticSystemSampler::current(home))) {
            complete = false;
            break;
        }
        const auto decode = [&](const core::SpeechModelID& model) {
            return engine.meetingQualityCandidate(recording, unit, model, languages);
        };
        // Passed as a callback so that the secondary model is prepared at the reviewer's request
        // and not up front for every unit.
        const auto prepareSecondary = [&] { resources.prepareSecondary(); };
        reviews.push_back(core::MeetingQualityUnitReviewer::review(unit, primary.words, languages, primaryModel,
                                                                   *secondary, decode, prepareSecondary, clock));
    }
    // Released explicitly before the clock is read, so reviewTime includes the release and
    // composing runs without the review resources.
    resources.release();
    summary.reviewTime = seconds(reviewStart);

    if (complete) {
        // The reviews are moved into compose and must not be read afterwards. The composed
        // transcript is used only for its word count; the report supplies the state and the repair
        // counts.
        const auto [composed, report] = core::MeetingQualityPassPolicy::compose(primary, std::move(reviews));
        summary.state = report.state;
        summary.skipReason = report.skipReason;
        summary.languageRepairCount = report.languageRepairCount;
        summary.deletionRecoveryCount = report.deletionRecoveryCount;
        summary.keptSpanCount = report.keptSpanCount;
        summary.reviewedWordCount = static_cast<std::int64_t>(composed.words.size());
    } else {
        // The primary transcript stands and the repair counts stay 0. With 12 units and a stop
        // before the fifth, the summary shows 12 units and no repairs, although four were
        // reviewed.
        summary.state = core::MeetingQualityReviewState::failedOpen;
        summary.skipReason = core::MeetingQualitySkipReason::insufficientMemory;
    }
    summary.unitCount = static_cast<std::int64_t>(units.size());
    summary.wallTime = seconds(wallStart);
    printMeetingReview(output_.out, summary, input.hasFlag("--json"));
}

}  // namespace vantoril::cli
