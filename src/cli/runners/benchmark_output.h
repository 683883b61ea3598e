#pragma once
// Where a benchmark's evidence goes and the flat table beside its summary:
// output folders (never an existing one reused), "results.tsv", and the
// alias view derived from a benchmark run without vocabulary.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/value/date.h"
#include "core/benchmarking/benchmark_manifest.h"
#include "core/benchmarking/benchmark_summary.h"
#include "core/models/speech_model_id.h"
#include "core/vocabulary/transcript_alias.h"

namespace vantoril::cli {

// Folder name for a run without an output path: local "yyyyMMdd_HHmmss",
// "_", and the model id with every "." turned into "-".
std::string timestampedFolderName(base::Date when, const core::SpeechModelID& modelID);

// With a path: that folder (made absolute against workingFolder, dot
// segments removed), created with its missing parents; an existing empty
// folder is taken, anything else there is refused, so earlier evidence is
// never overwritten. Without: workingFolder/Benchmarks/Results/<timestamped
// name>, created exclusively; when that name is taken (two runs in the same
// second) "-2", "-3", ... is appended. Throws CLIError::invalidValue for an
// empty path, CLIError::usage for a refused one and the file system's error
// otherwise.
std::filesystem::path makeOutputDirectory(const std::optional<std::string>& outputPath,
                                          const core::SpeechModelID& modelID, base::Date now,
                                          const std::filesystem::path& workingFolder);

// The output folder of a run, made (or taken, when it is an existing empty
// folder) before the run's work, so that a refused path costs no work. Unless
// kept, it is removed again when the run fails, provided this object made it
// and it is still empty.
class ReservedOutputFolder {
public:
    ReservedOutputFolder(const std::optional<std::string>& outputPath, const core::SpeechModelID& modelID,
                         base::Date now, const std::filesystem::path& workingFolder);
    ~ReservedOutputFolder();
    ReservedOutputFolder(const ReservedOutputFolder&) = delete;
    ReservedOutputFolder& operator=(const ReservedOutputFolder&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }
    // The run wrote its evidence: the folder stays whatever comes next.
    void keep() noexcept { kept_ = true; }

private:
    std::filesystem::path path_;
    bool created_ = false;
    bool kept_ = false;
};

// "results.tsv": the header and one line per result, each ending in a line
// feed.
std::string resultsTable(const core::BenchmarkSummary& summary);
void writeTSV(const core::BenchmarkSummary& summary, const std::filesystem::path& file);

// Each heard-as form of the case's vocabulary, in order, rewritten to its
// term (both trimmed); none without a vocabulary.
std::vector<core::TranscriptAlias> aliasesFor(const core::BenchmarkCase& benchmarkCase);

// The alias view of a "none" benchmark, without running any model: its
// results with the heard-as rewrite of their transcripts, written as
// "summary.json" and "results.tsv" into a new output folder, whose path is
// returned. Every check is made before the folder is created.
std::filesystem::path deriveAliasSummary(const std::filesystem::path& baselineDirectory,
                                         const std::filesystem::path& manifestFile,
                                         const std::optional<std::string>& outputPath,
                                         const std::map<std::string, std::int64_t>& expectedFalseFires, base::Date now,
                                         const std::filesystem::path& workingFolder);

}  // namespace vantoril::cli
