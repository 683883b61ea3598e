// score: an outside transcript against a reference with the strict word
// scorer. Only counts and the rate are printed, never words of either file.

#include <fmt/format.h>

#include <cstdint>
#include <fstream>

#include "base/text/utf8.h"
#include "cli/commands/cli_application.h"
#include "cli/commands/file_arguments.h"
#include "cli/support/cli_error.h"
#include "cli/support/cli_json.h"
#include "core/scoring/transcript_scorer.h"

namespace fs = std::filesystem;

namespace vantoril::cli {

namespace {

// Bounds on outside input. The word alignment keeps two rows of four
// 64-bit counts per hypothesis word (64 bytes a word), so its memory grows
// with the longer transcript only and the 4 MiB file limit bounds it: at most
// about two million words, some 130 MB of rows. Its time grows with reference
// × hypothesis words: about 14 ns a word pair on a current x86-64 core
// (14,000 × 14,000 words take 2.7 s; bench/core_scoring). A billion pairs,
// some 15 s, admits two transcripts of 31,000 words each, over three hours
// of speech apiece, and still ends a mistaken pair of huge files quickly.
constexpr std::uintmax_t kMaximumFileBytes = 4u << 20;
constexpr std::int64_t kMaximumWordPairs = 1'000'000'000;

struct ExternalTranscriptScoreReport {
    std::int64_t referenceWordCount = 0;
    std::int64_t hypothesisWordCount = 0;
    std::int64_t substitutions = 0;
    std::int64_t deletions = 0;
    std::int64_t insertions = 0;
    std::int64_t wordErrors = 0;
    double wordErrorRate = 0;

    explicit ExternalTranscriptScoreReport(const core::TranscriptScore& score)
        : referenceWordCount(score.referenceWordCount),
          hypothesisWordCount(score.hypothesisWordCount),
          substitutions(score.substitutions),
          deletions(score.deletions),
          insertions(score.insertions),
          wordErrors(score.errors()),
          wordErrorRate(score.wordErrorRate()) {}

    void encode(base::json::ObjectWriter& w) const {
        w.encode("referenceWordCount", referenceWordCount);
        w.encode("hypothesisWordCount", hypothesisWordCount);
        w.encode("substitutions", substitutions);
        w.encode("deletions", deletions);
        w.encode("insertions", insertions);
        w.encode("wordErrors", wordErrors);
        w.encode("wordErrorRate", wordErrorRate);
    }
};

std::string readTranscript(const fs::path& file) {
    std::error_code ec;
    const auto status = fs::status(file, ec);
    // A pipe or device would block or never end.
    if (ec || !fs::is_regular_file(status)) throw CLIError::usage("Not a regular file: " + file.string());
    const auto size = fs::file_size(file, ec);
    if (ec) throw CLIError::usage("Could not read " + file.string() + ": " + ec.message());
    if (size > kMaximumFileBytes)
        throw CLIError::usage("The file is larger than 4 MiB; score reads transcripts up to 4 MiB: " + file.string());
    std::ifstream in(file, std::ios::binary);
    std::string text(static_cast<std::size_t>(size), '\0');
    if (!in.read(text.data(), static_cast<std::streamsize>(size)))
        throw CLIError::usage("Could not read " + file.string());
    if (!base::text::isValidUtf8(text)) throw CLIError::usage("The file is not UTF-8 text: " + file.string());
    return text;
}

}  // namespace

void CLIApplication::score(const CommandLineInput& input) {
    if (input.positionals.size() != 2)
        throw CLIError::usage("Usage: vantoril score REFERENCE.txt HYPOTHESIS.txt [--json]");
    const fs::path referenceFile = existingFile(input.positionals[0]);
    const fs::path hypothesisFile = existingFile(input.positionals[1]);
    const std::string reference = readTranscript(referenceFile);
    const std::string hypothesis = readTranscript(hypothesisFile);

    const auto referenceWords = core::TranscriptScorer::normalize(reference);
    const auto hypothesisWords = core::TranscriptScorer::normalize(hypothesis);
    const auto pairs =
        static_cast<std::int64_t>(referenceWords.size()) * static_cast<std::int64_t>(hypothesisWords.size());
    if (pairs > kMaximumWordPairs)
        throw CLIError::usage(fmt::format("The transcripts are too long to score: {} by {} words exceeds {} word pairs",
                                          referenceWords.size(), hypothesisWords.size(), kMaximumWordPairs));
    const ExternalTranscriptScoreReport report(core::TranscriptScorer::align(referenceWords, hypothesisWords));

    if (input.hasFlag("--json")) {
        printPrettyJSON(output_.out, report);
        return;
    }
    output_.out << fmt::format(
        "WER {:.4f}; reference {} words; hypothesis {} words; substitutions {}; deletions {}; insertions {}\n",
        report.wordErrorRate, report.referenceWordCount, report.hypothesisWordCount, report.substitutions,
        report.deletions, report.insertions);
}

}  // namespace vantoril::cli
