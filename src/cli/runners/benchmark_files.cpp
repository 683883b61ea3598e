/*
 * Loads a benchmark's input files under size limits and turns bytes and files into digest texts.
 * The readers for manifests, references and summaries share one bounded read, which settles file
 * type and size before any decoding. A manifest then has its cases, terms and heard-as forms
 * counted, so a small file that unpacks into too much work is still refused. Paths written in a
 * manifest are resolved separately, by text alone apart from looking up home folders. Nothing is
 * kept between calls.
 */
#include "cli/runners/benchmark_files.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "base/fs/file_error.h"
#include "cli/support/cli_error.h"
#include "platform/crypto/sha256.h"

namespace vantoril::cli {

namespace fs = std::filesystem;

namespace {

// The switch has no default, so a compiler can warn when a new kind lacks a label. The last return
// serves only values outside the enumeration.
const char* label(BenchmarkFileError::Kind kind) {
    switch (kind) {
        case BenchmarkFileError::Kind::notRegularFile: return "notRegularFile";
        case BenchmarkFileError::Kind::tooLarge: return "tooLarge";
        case BenchmarkFileError::Kind::tooManyEntries: return "tooManyEntries";
        case BenchmarkFileError::Kind::unreadable: return "unreadable";
    }
    return "unknown";
}

// The home folder of the current user ("") or of the named one; nothing when
// it cannot be found.
std::optional<std::string> homeFolder(const std::string& user) {
    // HOME is consulted only for the current user, and an empty HOME counts as unset; both cases
    // then fall through to the password database.
    if (user.empty()) {
        if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
    }
    // The strings in entry point into this buffer, so the folder is copied out before it goes
    // away. An entry that doesn't fit makes the lookup fail, which gives nothing.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    const int status = user.empty() ? getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found)
                                    : getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found);
    // A user without an entry is reported as status 0 with a null result, so the status alone is
    // not enough.
    if (status != 0 || found == nullptr || found->pw_dir == nullptr) return std::nullopt;
    return std::string(found->pw_dir);
}

// For "~ann/x.wav" the slash is at 4, the user is "ann" and the result is that user's home plus
// "/x.wav"; "~" alone gives just the home. An unknown user leaves the text unchanged, and
// resolveManifestPath then takes it as a relative path.
std::string expandTilde(std::string_view path) {
    if (path.empty() || path.front() != '~') return std::string(path);
    const std::size_t slash = path.find('/');
    const std::string user(path.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1));
    const auto home = homeFolder(user);
    if (!home) return std::string(path);
    return *home + std::string(slash == std::string_view::npos ? std::string_view() : path.substr(slash));
}

// A regular file of at most `limit` bytes, read whole. Every refusal names
// the file by its whole path.
std::vector<std::uint8_t> readBounded(const fs::path& file, std::size_t limit, std::string_view what) {
    std::error_code error;
    // The status follows links, so a link to a regular file is accepted. When the query itself
    // fails, these checks are skipped and the read below decides the outcome.
    const auto status = fs::status(file, error);
    if (!error && !fs::exists(status)) throw CLIError::missingFile(file);
    if (!error && fs::exists(status) && !fs::is_regular_file(status))
        throw BenchmarkFileError(BenchmarkFileError::Kind::notRegularFile,
                                 std::string(what) + " is not a regular file: " + file.string());
    if (!error && fs::exists(status)) {
        // Checking the size first keeps an oversized file out of memory; a file of exactly the
        // limit passes.
        const auto size = fs::file_size(file, error);
        if (!error && size > limit)
            throw BenchmarkFileError(
                BenchmarkFileError::Kind::tooLarge,
                std::string(what) + " is larger than " + std::to_string(limit) + " bytes: " + file.string());
    }
    std::vector<std::uint8_t> bytes;
    try {
        bytes = base::fs::readFile(file);
    } catch (const base::fs::FileError& failure) {
        using K = base::fs::FileError::Kind;
        // Both kinds mean the file is gone, for example deleted since the check, and get the same
        // error as a file that was never there.
        if (failure.kind() == K::fileReadNoSuchFile || failure.kind() == K::fileNoSuchFile)
            throw CLIError::missingFile(file);
        throw BenchmarkFileError(BenchmarkFileError::Kind::unreadable,
                                 std::string(what) + " could not be read: " + file.string());
    }
    // The file may have grown between the check and the read.
    if (bytes.size() > limit)
        throw BenchmarkFileError(
            BenchmarkFileError::Kind::tooLarge,
            std::string(what) + " is larger than " + std::to_string(limit) + " bytes: " + file.string());
    return bytes;
}

// The limit itself is allowed: with 100, a count of 100 passes and 101 throws.
void checkCount(std::size_t count, std::size_t limit, const std::string& what) {
    if (count > limit)
        throw BenchmarkFileError(BenchmarkFileError::Kind::tooManyEntries,
                                 "The manifest has more than " + std::to_string(limit) + " " + what + ".");
}

}  // namespace

// The number handed to the base follows the order of the enumerators, 0 for notRegularFile to 3
// for unreadable, so reordering them changes the reported codes.
BenchmarkFileError::BenchmarkFileError(Kind kind, const std::string& message)
    : base::Error(domainName, label(kind), static_cast<int>(kind), message), kind_(kind) {}

// With the folder "/data/set", "../a.wav" becomes "/data/a.wav". Links are not consulted, so ".."
// drops the previous name even if that name is a link.
fs::path resolveManifestPath(std::string_view path, const fs::path& manifestFolder) {
    const std::string expanded = expandTilde(path);
    if (!expanded.empty() && expanded.front() == '/') return fs::path(expanded).lexically_normal();
    return (manifestFolder / expanded).lexically_normal();
}

std::string readReference(const fs::path& file, const BenchmarkFileLimits& limits) {
    const auto bytes = readBounded(file, limits.maximumReferenceBytes, "The reference transcript");
    return std::string(bytes.begin(), bytes.end());
}

core::BenchmarkManifest readManifest(const fs::path& file, const BenchmarkFileLimits& limits) {
    const auto bytes = readBounded(file, limits.maximumManifestBytes, "The manifest");
    // Decoding comes before the counts, so the byte limit alone bounds what the decoder has to
    // handle.
    auto manifest = base::json::decode<core::BenchmarkManifest>(std::span<const std::uint8_t>(bytes));
    checkCount(manifest.cases.size(), limits.maximumCases, "cases");
    for (const auto& benchmarkCase : manifest.cases) {
        if (!benchmarkCase.vocabulary) continue;
        checkCount(benchmarkCase.vocabulary->size(), limits.maximumTermsPerCase,
                   "vocabulary terms in case " + benchmarkCase.id);
        for (const auto& term : *benchmarkCase.vocabulary)
            checkCount(term.heardAs.size(), limits.maximumHeardAsPerTerm, "heard-as forms for term " + term.term);
    }
    return manifest;
}

core::BenchmarkSummary readSummary(const fs::path& file, const BenchmarkFileLimits& limits) {
    const auto bytes = readBounded(file, limits.maximumSummaryBytes, "The summary");
    return base::json::decode<core::BenchmarkSummary>(std::span<const std::uint8_t>(bytes),
                                                      {.dateDecoding = base::json::DateDecodingStrategy::iso8601});
}

std::string digestText(std::span<const std::uint8_t> bytes) { return platform::sha256Hex(bytes); }

// A missing file, a non-regular one and a failed read all look alike to the caller, which must
// treat nothing as "digest unknown".
std::optional<std::string> fileDigestText(const fs::path& file) {
    // Only regular files: reading a pipe or device could block for ever.
    std::error_code error;
    if (!fs::is_regular_file(file, error)) return std::nullopt;
    try {
        return platform::fileSha256Hex(file);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The entries are taken by value, so sorting leaves the caller's list alone. With distinct paths,
// the same entries give the same text in whatever order they arrive.
std::string fixtureLockText(std::vector<FixtureLockEntry> entries) {
    std::sort(entries.begin(), entries.end(),
              [](const FixtureLockEntry& a, const FixtureLockEntry& b) { return a.path < b.path; });
    std::string text;
    for (const auto& entry : entries) text += entry.digest + "  " + entry.path + "\n";
    return text;
}

}  // namespace vantoril::cli
