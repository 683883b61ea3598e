/*
 * Decides where a benchmark's evidence is stored, flattens its results into a tab-separated table,
 * and derives an alias view from a finished baseline. Folder creation rests on mkdir, whose
 * success proves that the folder is new; a reservation object remembers that fact so it can undo
 * an unused folder. The derivation reads and checks the manifest, baseline and references first,
 * rebuilds each result in memory, and only then creates the folder and writes the summary followed
 * by the table.
 */
#include "cli/runners/benchmark_output.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <system_error>
#include <tuple>
#include <utility>

#include "base/fs/files.h"
#include "cli/runners/benchmark_files.h"
#include "cli/support/cli_error.h"
#include "core/benchmarking/benchmark_cost_estimate.h"

namespace vantoril::cli {

namespace fs = std::filesystem;

namespace {

// Names tried after the plain timestamped one before giving up.
constexpr int kMaximumNameSuffix = 1000;

// The inner braces take the number of decimals from the second argument: 0.125 with 6 gives
// "0.125000". The decimal point doesn't depend on the locale.
std::string fixed(double value, int decimals) { return fmt::format("{:.{}f}", value, decimals); }

// An absent value gives an empty cell and a real zero gives "0", so the table keeps "not measured"
// apart from "none".
template <class T>
std::string decimalOrEmpty(const std::optional<T>& value) {
    return value ? std::to_string(*value) : std::string();
}

std::string fixedOrEmpty(const std::optional<double>& value, int decimals) {
    return value ? fixed(*value, decimals) : std::string();
}

// Columns recall, precision as %.8f, empty when their denominators are
// below one.
std::string recall(const core::VocabularyScore& score) {
    // Recovering 3 of 4 expected terms gives "0.75000000"; recovering none of 4 gives
    // "0.00000000", which differs from the empty cell for nothing expected.
    if (score.expectedTermCount() < 1) return {};
    return fixed(static_cast<double>(score.recoveredTermCount()) / static_cast<double>(score.expectedTermCount()), 8);
}
std::string precision(const core::VocabularyScore& score) {
    // Everything that fired is the recovered terms plus the false fires: 3 recovered and 1 false
    // fire give 3 / 4, "0.75000000".
    const auto fired = score.recoveredTermCount() + score.falseFireCount();
    if (fired < 1) return {};
    return fixed(static_cast<double>(score.recoveredTermCount()) / static_cast<double>(fired), 8);
}

// A tab in the text would start a new cell and a line feed a new row. Each is replaced by one
// space.
std::string withoutTabsAndLineFeeds(std::string text) {
    for (char& c : text)
        if (c == '\t' || c == '\n') c = ' ';
    return text;
}

// The cells are positional: their order and number, 42, must match the header in resultsTable, so
// a new column has to be added at the same place in both. A missing optional still pushes an empty
// cell, or every later value would slide under the wrong heading.
std::string row(const core::BenchmarkSummary& summary, const core::BenchmarkCaseResult& r) {
    const auto& m = r.metrics;
    const auto& usage = m.providerUsage;
    const double audio = m.audioDuration;
    std::vector<std::string> f;
    f.reserve(42);
    f.push_back(r.caseID);
    f.push_back(std::to_string(r.iteration));
    f.push_back(fixed(r.score.wordErrorRate(), 8));
    f.push_back(r.productScore ? fixed(r.productScore->wordErrorRate(), 8) : "");
    f.push_back(fixed(r.characterErrorRate, 8));
    f.push_back(fixed(audio, 6));
    f.push_back(fixed(m.processingTime, 6));
    f.push_back(fixedOrEmpty(r.wallTime, 6));
    // Seconds of processing per second of audio: 5 s for 20 s of audio gives 0.25. Audio without a
    // length gives 0 instead of a division by zero.
    f.push_back(fixed(audio > 0 ? m.processingTime / audio : 0, 8));
    // Without a wall time the processing time stands in, so this ratio then equals the one before
    // it while the wall_seconds cell stays empty.
    f.push_back(fixed(audio > 0 ? r.wallTime.value_or(m.processingTime) / audio : 0, 8));
    f.push_back(fixed(m.modelLoadTime, 6));
    f.push_back(fixedOrEmpty(m.audioDecodeTime, 6));
    f.push_back(fixedOrEmpty(m.modelConfidence, 8));
    // The estimate belongs to the whole summary and is applied to each result; a summary without
    // one leaves the column empty in every row.
    f.push_back(summary.costEstimate ? fixed(summary.costEstimate->estimatedCost(r), 8) : "");
    f.push_back(usage && usage->type ? *usage->type : "");
    f.push_back(usage ? fixedOrEmpty(usage->reportedAudioSeconds, 6) : "");
    // The request count comes from the metrics and not from the usage record, so it can be filled
    // while the usage cells around it are empty.
    f.push_back(decimalOrEmpty(m.providerRequestCount));
    f.push_back(usage ? decimalOrEmpty(usage->inputTokens) : "");
    f.push_back(usage ? decimalOrEmpty(usage->audioInputTokens) : "");
    f.push_back(usage ? decimalOrEmpty(usage->textInputTokens) : "");
    f.push_back(usage ? decimalOrEmpty(usage->outputTokens) : "");
    f.push_back(usage ? decimalOrEmpty(usage->totalTokens) : "");
    const auto& d = r.diarization;
    f.push_back(d ? std::to_string(d->segmentCount) : "");
    f.push_back(d ? std::to_string(d->speakerLabeledSegmentCount) : "");
    f.push_back(d ? std::to_string(d->distinctSpeakerCount) : "");
    f.push_back(d ? std::to_string(d->speakerSwitchCount) : "");
    f.push_back(d ? fixedOrEmpty(d->speakerChangeMeanAbsoluteErrorSeconds, 6) : "");
    const auto& v = r.vocabularyScore;
    f.push_back(v ? std::to_string(v->expectedTermCount()) : "");
    f.push_back(v ? std::to_string(v->recoveredTermCount()) : "");
    f.push_back(v ? recall(*v) : "");
    f.push_back(v ? precision(*v) : "");
    f.push_back(v ? std::to_string(v->falseFireCount()) : "");
    const auto& a = r.aliased;
    // Null both when the result has no alias view and when that view has no vocabulary score. The
    // aliased word error rate needs only the view, so it can stand beside empty term cells.
    const core::VocabularyScore* av = a && a->vocabularyScore ? &*a->vocabularyScore : nullptr;
    f.push_back(a ? fixed(a->score.wordErrorRate(), 8) : "");
    f.push_back(av ? std::to_string(av->recoveredTermCount()) : "");
    f.push_back(av ? recall(*av) : "");
    f.push_back(av ? precision(*av) : "");
    f.push_back(av ? std::to_string(av->falseFireCount()) : "");
    f.push_back(decimalOrEmpty(r.resources.peakResidentMemoryBytes));
    f.push_back(decimalOrEmpty(r.resources.energyNanojoules));
    f.push_back(r.resources.thermalStateBefore);
    f.push_back(r.resources.thermalStateAfter);
    f.push_back(r.error ? withoutTabsAndLineFeeds(*r.error) : "");
    std::string line;
    // The tab goes before every cell but the first, so empty cells at the end of a row keep their
    // separators.
    for (std::size_t i = 0; i < f.size(); ++i) {
        if (i) line.push_back('\t');
        line += f[i];
    }
    return line;
}

// lstat does not follow links, so a link to an empty folder is not accepted as one. A folder whose
// contents cannot be listed counts as not empty, which makes the caller refuse it.
bool isEmptyRealFolder(const fs::path& folder) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    std::error_code ec;
    return fs::is_empty(folder, ec) && !ec;
}

}  // namespace

// The stamp has a resolution of one second in local time, so two runs can get the same name;
// createOutputDirectory resolves that with a suffix. A run at 14:03:09 with the id "m-1.5" gets a
// name ending in "_140309_m-1-5".
std::string timestampedFolderName(base::Date when, const core::SpeechModelID& modelID) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    struct tm local {};
    ::localtime_r(&seconds, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
    std::string model = modelID.id();
    for (char& c : model)
        if (c == '.') c = '-';
    return std::string(stamp) + "_" + model;
}

namespace {

// The folder and whether this call created it.
std::pair<fs::path, bool> createOutputDirectory(const std::optional<std::string>& outputPath,
                                                const core::SpeechModelID& modelID, base::Date now,
                                                const fs::path& workingFolder) {
    if (outputPath) {
        // An empty name would be the working folder itself.
        if (outputPath->empty()) throw CLIError::invalidValue("--output", *outputPath);
        // An absolute output path replaces the working folder in this join, while a relative one
        // is appended to it.
        const fs::path folder = (workingFolder / *outputPath).lexically_normal();
        std::error_code ec;
        // The link itself is examined, not its target, so a link is refused here even when it
        // leads to a folder. The check precedes the creation of parents, so this refusal leaves
        // nothing behind.
        const auto status = fs::symlink_status(folder, ec);
        if (!ec && fs::exists(status) && !fs::is_directory(status))
            throw CLIError::usage("The output path exists and is not a folder: " + folder.string());
        // mkdir makes a single level, so missing parents must exist first. They are not tracked
        // and stay even if the reserved folder is removed later.
        if (!folder.parent_path().empty()) fs::create_directories(folder.parent_path());
        if (::mkdir(folder.c_str(), 0777) == 0) return {folder, true};
        // errno is saved at once because the calls in isEmptyRealFolder may overwrite it before
        // the last throw needs it.
        const int error = errno;
        // An empty folder that was already there is taken but reported as not created, which stops
        // ReservedOutputFolder from deleting something the user made.
        if (error == EEXIST && isEmptyRealFolder(folder)) return {folder, false};
        if (error == EEXIST)
            throw CLIError::usage("The output folder already exists and is not empty: " + folder.string());
        throw std::system_error(error, std::generic_category(), "Could not create " + folder.string());
    }
    const fs::path results = workingFolder / "Benchmarks" / "Results";
    fs::create_directories(results);
    const std::string name = timestampedFolderName(now, modelID);
    // Suffix 1 stands for the plain name, so the names tried are "name", "name-2" and so on up to
    // "name-1000".
    for (int suffix = 1; suffix <= kMaximumNameSuffix; ++suffix) {
        const fs::path folder = results / (suffix == 1 ? name : name + "-" + std::to_string(suffix));
        // mkdir creates exclusively: a folder another run made in the same
        // second is never shared.
        if (::mkdir(folder.c_str(), 0777) == 0) return {folder, true};
        // Only a taken name is worth another try; a denied permission or a full disk would fail
        // the same way for the next name.
        if (errno != EEXIST)
            throw std::system_error(errno, std::generic_category(), "Could not create " + folder.string());
    }
    throw CLIError::usage("Too many output folders named " + name + " in " + results.string());
}

}  // namespace

fs::path makeOutputDirectory(const std::optional<std::string>& outputPath, const core::SpeechModelID& modelID,
                             base::Date now, const fs::path& workingFolder) {
    // The created flag is dropped, so a folder made this way stays even when the caller's later
    // work fails.
    return createOutputDirectory(outputPath, modelID, now, workingFolder).first;
}

ReservedOutputFolder::ReservedOutputFolder(const std::optional<std::string>& outputPath,
                                           const core::SpeechModelID& modelID, base::Date now,
                                           const fs::path& workingFolder) {
    // If creation throws, the constructor doesn't complete and the destructor never runs, so there
    // is no half-set reservation to undo.
    std::tie(path_, created_) = createOutputDirectory(outputPath, modelID, now, workingFolder);
}

// Also runs while an exception unwinds the stack. rmdir reports failure only through its return
// value, which is ignored, so nothing is thrown from here.
ReservedOutputFolder::~ReservedOutputFolder() {
    // rmdir removes only an empty folder: whatever is in it stays.
    if (created_ && !kept_) ::rmdir(path_.c_str());
}

// A summary without results still gives the header line. The names here are matched to the cells
// of row only by position.
std::string resultsTable(const core::BenchmarkSummary& summary) {
    std::string text =
        "case\titeration\twer\tproduct_wer\tcer\taudio_seconds\tmodel_seconds\twall_seconds\tmodel_rtf\twall_rtf\t"
        "load_seconds\tdecode_seconds\tmodel_confidence\testimated_cost_usd\tprovider_usage_type\t"
        "provider_audio_seconds\tprovider_requests\tinput_tokens\taudio_input_tokens\ttext_input_tokens\t"
        "output_tokens\ttotal_tokens\tdiarization_segments\tspeaker_labeled_segments\tdistinct_speakers\t"
        "speaker_switches\tspeaker_boundary_mae_seconds\tterm_expected\tterm_recalled\tterm_recall\tterm_precision\t"
        "term_false_fires\taliased_wer\taliased_term_recalled\taliased_term_recall\taliased_term_precision\t"
        "aliased_term_false_fires\tpeak_bytes\tenergy_nj\tthermal_before\tthermal_after\terror\n";
    for (const auto& result : summary.results) text += row(summary, result) + "\n";
    return text;
}

void writeTSV(const core::BenchmarkSummary& summary, const fs::path& file) {
    base::fs::writeAtomically(file, resultsTable(summary));
}

// Forms keep the order of the vocabulary and repeats are not dropped: a term with two heard-as
// forms gives two aliases, both leading to that term.
std::vector<core::TranscriptAlias> aliasesFor(const core::BenchmarkCase& benchmarkCase) {
    std::vector<core::TranscriptAlias> aliases;
    if (!benchmarkCase.vocabulary) return aliases;
    for (const auto& entry : *benchmarkCase.vocabulary)
        for (const auto& form : entry.heardAs) aliases.emplace_back(form, entry.term);
    return aliases;
}

fs::path deriveAliasSummary(const fs::path& baselineDirectory, const fs::path& manifestFile,
                            const std::optional<std::string>& outputPath,
                            const std::map<std::string, std::int64_t>& expectedFalseFires, base::Date now,
                            const fs::path& workingFolder) {
    const core::BenchmarkManifest manifest = readManifest(manifestFile);
    const core::BenchmarkSummary baseline = readSummary(baselineDirectory / "summary.json");
    // Only transcripts made without applying vocabulary can show what the rewrite alone changes. A
    // baseline that lacks the setting is refused like one with another value.
    const auto apply = baseline.settings.find("vocabularyApply");
    if (apply == baseline.settings.end() || apply->second != "none")
        throw CLIError::usage("The alias view derives only from a --vocabulary-apply none baseline.");
    // The digest covers the manifest's bytes, so even a change of white space makes it a different
    // manifest. A digest that cannot be computed is refused too, since nothing then shows that the
    // two match.
    const auto manifestDigest = fileDigestText(manifestFile);
    const auto recorded = baseline.settings.find("manifestSHA256");
    if (recorded == baseline.settings.end() || !manifestDigest || recorded->second != *manifestDigest)
        throw CLIError::usage("The none baseline was scored against a different manifest.");

    // readManifest has refused repeated ids, so the index is exact.
    std::map<std::string, const core::BenchmarkCase*> cases;
    // The index points into manifest.cases, so the manifest must outlive it and stay unchanged
    // while it is used.
    for (const auto& c : manifest.cases) cases.emplace(c.id, &c);
    // Several results can belong to one case, one for each iteration, so each reference is read
    // once and kept by case id.
    std::map<std::string, std::string> references;
    const fs::path manifestFolder = manifestFile.parent_path();
    std::vector<core::BenchmarkCaseResult> results;
    results.reserve(baseline.results.size());
    for (const auto& result : baseline.results) {
        const auto found = cases.find(result.caseID);
        if (found == cases.end())
            throw CLIError::usage("The none baseline contains a case the manifest does not define.");
        const core::BenchmarkCase& benchmarkCase = *found->second;
        auto reference = references.find(benchmarkCase.id);
        if (reference == references.end()) {
            std::string text;
            // An empty path would resolve to the manifest's folder, which readReference refuses as
            // not a regular file. Such a case is scored against empty text instead.
            if (!benchmarkCase.referencePath.empty())
                text = readReference(resolveManifestPath(benchmarkCase.referencePath, manifestFolder));
            reference = references.emplace(benchmarkCase.id, std::move(text)).first;
        }
        // The copy keeps the baseline's transcript, scores and timings as they were. Clearing the
        // alias view first ensures that a case without vocabulary carries none over from the
        // baseline.
        core::BenchmarkCaseResult derived = result;
        derived.aliased.reset();
        if (benchmarkCase.vocabulary)
            derived.aliased.emplace(reference->second, result.transcript, aliasesFor(benchmarkCase),
                                    *benchmarkCase.vocabulary);
        results.push_back(std::move(derived));
    }

    // The expected counts are only reported and never subtracted from a score. The map is ordered
    // by case id, so counts of 2 for "b" and 1 for "a" give the total 3 and the list "a, b".
    std::int64_t falseFires = 0;
    std::string falseFireCases;
    for (const auto& [caseID, count] : expectedFalseFires) {
        falseFires += count;
        if (!falseFireCases.empty()) falseFireCases += ", ";
        falseFireCases += caseID;
    }
    // The baseline's other settings, among them manifestSHA256, carry over. Setting
    // vocabularyApply to "alias" also means that this summary cannot serve as a baseline here
    // again, as the check above accepts only "none".
    auto settings = baseline.settings;
    settings["vocabularyApply"] = "alias";
    settings["vocabularyDelivery"] = "none";
    settings["derivedFrom"] = "none";
    // Ties the result to the exact baseline file. The file is read again for this, and a failure
    // at this point is recorded as "unavailable" instead of ending the derivation.
    settings["derivedFromSummarySHA256"] = fileDigestText(baselineDirectory / "summary.json").value_or("unavailable");
    settings["aliasExpectedFalseFireCount"] = std::to_string(falseFires);

    // The baseline's own warnings stay in front, and the notes about the derivation follow them.
    auto warnings = baseline.warnings;
    warnings.push_back(
        "Derived from the none pass without inference: transcript, timing, resources, and provider usage belong to "
        "that pass, cost is not re-estimated, and the alias view is the deterministic heard-as rewrite of those "
        "exact transcripts.");
    warnings.push_back(
        "transcript, wer, product_wer, cer, and vocabularyScore are the raw engine view; the deterministic alias "
        "layer's rewrite is recorded separately as aliased.transcript, aliased.score, and aliased.vocabularyScore.");
    // Without expected false fires this note is left out, though the count is still recorded in
    // the settings as "0".
    if (!expectedFalseFires.empty())
        warnings.push_back(std::to_string(falseFires) +
                           " aliased false fire(s) are expected by design from the exact-collision canary case(s) " +
                           falseFireCases +
                           " (aliasExpectedFalseFireCount); subtract them before judging over-correction.");

    // The time is that of the derivation, while revisions, hardware, system and model are those of
    // the baseline, because no model ran here. The settings, warnings and results are moved and
    // must not be used after this.
    const core::BenchmarkSummary summary(4, now, baseline.gitRevision, baseline.hardware, baseline.operatingSystem,
                                         baseline.modelID, baseline.modelSizeBytes, baseline.ossavinRevision,
                                         std::move(settings), std::move(warnings), std::nullopt, std::move(results));
    // By now every input has been read and accepted, so a refused baseline or manifest leaves no
    // folder behind. The summary is written first; if that fails, no table is written.
    const fs::path folder = makeOutputDirectory(outputPath, baseline.modelID, now, workingFolder);
    writePrettyJSONFile(folder / "summary.json", summary);
    writeTSV(summary, folder / "results.tsv");
    return folder;
}

}  // namespace vantoril::cli
