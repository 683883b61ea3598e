#pragma once
// The files that carry a benchmark from its inputs to its evidence: the
// manifest (read), "summary.json" (written and read back), and the fixture
// lock; digest texts of files; and where a manifest's paths point.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/fs/files.h"
#include "cli/support/cli_json.h"
#include "core/benchmarking/benchmark_manifest.h"
#include "core/benchmarking/benchmark_summary.h"

namespace vantoril::cli {

// Limits on what a manifest or summary file may hold, so a hostile or
// mistaken file fails with a clear message instead of exhausting memory or
// making scoring run for hours.
struct BenchmarkFileLimits {
    std::size_t maximumManifestBytes = 16u << 20;
    std::size_t maximumSummaryBytes = 256u << 20;
    std::size_t maximumReferenceBytes = 16u << 20;
    // All references of one manifest together, which a run holds from
    // before the first case run to the last.
    std::size_t maximumTotalReferenceBytes = 256u << 20;
    std::size_t maximumCases = 10'000;
    std::size_t maximumTermsPerCase = 1'000;
    std::size_t maximumHeardAsPerTerm = 100;
};

class BenchmarkFileError : public base::Error {
public:
    enum class Kind { notRegularFile, tooLarge, tooManyEntries, unreadable };
    static constexpr const char* domainName = "VantorilCLI.BenchmarkFileError";

    BenchmarkFileError(Kind kind, const std::string& message);
    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

// Expands a leading "~" or "~user", keeps an absolute path, otherwise appends
// the path to the manifest's folder; "." and ".." are resolved lexically. An
// empty path names the folder itself.
std::filesystem::path resolveManifestPath(std::string_view path, const std::filesystem::path& manifestFolder);

// The readers below name a file they refuse by its whole path:
// CLIError::missingFile when it does not exist, BenchmarkFileError when it
// is not a regular file, too large or unreadable.

// Reads and decodes a manifest (refusing repeated case ids) within the
// limits. Throws the errors above or base::json::DecodingError.
core::BenchmarkManifest readManifest(const std::filesystem::path& file, const BenchmarkFileLimits& limits = {});

// Reads a case's reference transcript within the size limit.
std::string readReference(const std::filesystem::path& file, const BenchmarkFileLimits& limits = {});

// Reads a "summary.json" with ISO 8601 dates within the size limit.
core::BenchmarkSummary readSummary(const std::filesystem::path& file, const BenchmarkFileLimits& limits = {});

// The tool's pretty JSON of `value` written atomically: encoded whole first
// (a non-finite number fails before anything is written), then put aside
// and renamed into place, so a link at `file` is replaced, never followed.
template <class T>
void writePrettyJSONFile(const std::filesystem::path& file, const T& value) {
    std::string text = base::json::encode(value, prettyJSONOptions());
    text.push_back('\n');
    base::fs::writeAtomically(file, text);
}

// SHA-256 as 64 lowercase hexadecimal digits.
std::string digestText(std::span<const std::uint8_t> bytes);
// The digest text of a file's bytes; nothing when it cannot be read.
std::optional<std::string> fileDigestText(const std::filesystem::path& file);

struct FixtureLockEntry {
    std::string digest;
    // As the manifest names the file, relative to the lock's folder.
    std::string path;
};

// One "<digest>  <path>\n" line per entry, sorted by path (byte order).
std::string fixtureLockText(std::vector<FixtureLockEntry> entries);

}  // namespace vantoril::cli
