// A benchmark's output folders, its results table and the alias view derived
// from a run without vocabulary.

#include "cli/runners/benchmark_output.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/value/date.h"
#include "cli/runners/benchmark_files.h"
#include "cli/support/cli_error.h"
#include "core/benchmarking/result_fixture.h"
#include "support/common/temp_dir.h"

namespace vantoril::cli {
namespace {

namespace fs = std::filesystem;
using core::test::result;
using core::test::vocabulary;
using core::test::words;

void write(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }
std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Keeps empty fields, which the table needs: an unset column must still take its place or the
// later ones would shift.
std::vector<std::string> split(const std::string& line, char separator) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    while (true) {
        const auto end = line.find(separator, start);
        // On the last field end is npos, and end - start is then larger than what is left, so
        // substr stops at the end of the line.
        fields.push_back(line.substr(start, end - start));
        if (end == std::string::npos) return fields;
        start = end + 1;
    }
}

// A fixed instant, so folder names and summaries are the same on each run. The value is taken
// without a check, so the literal must be a valid date.
const base::Date kNow = *base::parseISO8601("2026-03-12T14:15:02Z");

// Fills in everything the tests do not vary, and adds one warning so that a derived summary can
// show it was carried over. Without pricing the summary has no cost estimate.
core::BenchmarkSummary summaryOf(std::vector<core::BenchmarkCaseResult> results,
                                 std::optional<core::ModelUsagePricing> pricing = std::nullopt,
                                 std::map<std::string, std::string> settings = {}) {
    return core::BenchmarkSummary(4, kNow, "rev", "hw", "os", core::SpeechModelID("local.parakeet-tdt-v3"),
                                  std::nullopt, std::string(40, '0'), std::move(settings), {"baseline warning"},
                                  pricing, std::move(results));
}

// Field n (1-based) of each data row.
std::vector<std::string> rowsOf(const core::BenchmarkSummary& summary) {
    const std::string text = resultsTable(summary);
    EXPECT_EQ(text.back(), '\n');
    // The final line feed is cut off first, otherwise split would add an empty row at the end.
    auto lines = split(text.substr(0, text.size() - 1), '\n');
    EXPECT_EQ(split(lines.front(), '\t').size(), 42u);
    // Dropping the header makes index 0 the first result.
    lines.erase(lines.begin());
    return lines;
}

TEST(ResultsTableTest, ColumnsFollowTheirRules) {
    // One error in 4 words gives an error rate of 0.25. With 2 s of audio, 0.5 s of model time is
    // a real-time factor of 0.25 and 1 s of wall time one of 0.5.
    auto ok = result(words(4, 1), 2.0, 0.5, 1.0);
    ok.caseID = "ok";
    ok.metrics.providerRequestCount = 2;
    // Three terms expected, none recalled and no false fires: recall is 0 of 3, written as zero,
    // but precision would divide by 0 and is left empty.
    ok.vocabularyScore = vocabulary(0, 3, 0);
    ok.metrics.peakResidentMemoryBytes = 99;  // an engine figure, not the resources' one
    ok.resources.peakResidentMemoryBytes = 1234;
    // Two errors in 2 words give an error rate of 1. The audio length is 0 and there is no wall
    // time, so the table must neither divide by zero nor invent a value.
    auto failed = result(words(2, 0, 2), 0.0, 0.25, std::nullopt, "bad\tthing\nhappened\r");
    failed.caseID = "failed";
    failed.iteration = 2;

    core::ModelUsagePricing pricing;
    // Two seconds at 0.006 USD a minute cost 0.0002, the value expected in column 14 of the first
    // row.
    pricing.usdPerAudioMinute = 0.006;
    const auto rows = rowsOf(summaryOf({ok, failed}, pricing));
    ASSERT_EQ(rows.size(), 2u);
    const auto a = split(rows[0], '\t');
    const auto b = split(rows[1], '\t');
    ASSERT_EQ(a.size(), 42u);
    ASSERT_EQ(b.size(), 42u) << "the error's tab and line feed must become spaces";
    // Columns are numbered from 1 and some are left out, so only the listed ones are checked. An
    // empty string means the field must be there but blank, which differs from a zero.
    const std::vector<std::pair<int, std::string>> expectedA = {
        {1, "ok"},       {2, "1"},           {3, "0.25000000"},  {4, ""},   {6, "2.000000"},    {7, "0.500000"},
        {8, "1.000000"}, {9, "0.25000000"},  {10, "0.50000000"}, {12, ""},  {14, "0.00020000"}, {15, ""},
        {16, ""},        {17, "2"},          {18, ""},           {22, ""},  {23, ""},           {28, "3"},
        {29, "0"},       {30, "0.00000000"}, {31, ""},           {32, "0"}, {33, ""},           {38, "1234"},
        {39, ""},        {40, "nominal"},    {42, ""},
    };
    // Turns the column number, counted from 1, into an index counted from 0.
    for (const auto& [column, value] : expectedA) EXPECT_EQ(a[column - 1], value) << "column " << column;
    // A failed run costs nothing; an audio length of 0 gives real-time
    // factors of 0; the carriage return stays.
    const std::vector<std::pair<int, std::string>> expectedB = {
        {2, "2"},           {3, "1.00000000"},  {8, ""},  {9, "0.00000000"},
        {10, "0.00000000"}, {14, "0.00000000"}, {17, ""}, {42, "bad thing happened\r"},
    };
    for (const auto& [column, value] : expectedB) EXPECT_EQ(b[column - 1], value) << "column " << column;

    // Without a cost estimate the cost column is empty in every row.
    EXPECT_EQ(split(rowsOf(summaryOf({ok}))[0], '\t')[13], "");
}

TEST(ResultsTableTest, NoResultsWritesTheHeaderAlone) {
    // Pins the names, their order and the single closing line feed. A column added or moved here
    // also changes the width of 42 and the column numbers used in the other tests.
    EXPECT_EQ(
        resultsTable(summaryOf({})),
        "case\titeration\twer\tproduct_wer\tcer\taudio_seconds\tmodel_seconds\twall_seconds\tmodel_rtf\twall_rtf\t"
        "load_seconds\tdecode_seconds\tmodel_confidence\testimated_cost_usd\tprovider_usage_type\t"
        "provider_audio_seconds\tprovider_requests\tinput_tokens\taudio_input_tokens\ttext_input_tokens\t"
        "output_tokens\ttotal_tokens\tdiarization_segments\tspeaker_labeled_segments\tdistinct_speakers\t"
        "speaker_switches\tspeaker_boundary_mae_seconds\tterm_expected\tterm_recalled\tterm_recall\t"
        "term_precision\tterm_false_fires\taliased_wer\taliased_term_recalled\taliased_term_recall\t"
        "aliased_term_precision\taliased_term_false_fires\tpeak_bytes\tenergy_nj\tthermal_before\tthermal_after\t"
        "error\n");
}

TEST(OutputDirectoryTest, TimestampedFoldersAreNeverShared) {
    test_support::TempDir dir;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // With the time zone set to UTC above, 14:15:02Z appears as 141502. The dot in the model's
    // name becomes a dash, and its own dashes stay.
    EXPECT_EQ(timestampedFolderName(kNow, core::SpeechModelID("local.parakeet-tdt-v3-es-batch")),
              "20260312_141502_local-parakeet-tdt-v3-es-batch");
    // With no path given, the folder goes under Benchmarks/Results in the base folder.
    const auto first = makeOutputDirectory(std::nullopt, core::SpeechModelID("local.a.b"), kNow, dir.path());
    write(first / "summary.json", "first");
    // Same instant and same model, so the name is already taken. The second run must get a folder
    // of its own, with "-2" at the end, and leave the first one's file alone.
    const auto second = makeOutputDirectory(std::nullopt, core::SpeechModelID("local.a.b"), kNow, dir.path());
    EXPECT_EQ(first, dir.path() / "Benchmarks" / "Results" / "20260312_141502_local-a-b");
    EXPECT_EQ(second, dir.path() / "Benchmarks" / "Results" / "20260312_141502_local-a-b-2");
    EXPECT_EQ(read(first / "summary.json"), "first");
}

TEST(OutputDirectoryTest, AGivenPathIsCreatedOrMustBeAnEmptyFolder) {
    test_support::TempDir dir;
    const core::SpeechModelID model("local.x");
    // A relative path starts at the base folder and its dots are resolved first, so this creates
    // runs/one, with the missing parent, and no folder named new.
    EXPECT_EQ(makeOutputDirectory("runs/./new/../one", model, kNow, dir.path()), dir.path() / "runs" / "one");
    EXPECT_TRUE(fs::is_directory(dir.path() / "runs" / "one"));
    // An empty folder is taken (made beforehand by the user).
    EXPECT_EQ(makeOutputDirectory("runs/one", model, kNow, dir.path()), dir.path() / "runs" / "one");

    // One file is enough to turn the folder accepted just above into one that is refused.
    write(dir.path() / "runs" / "one" / "summary.json", "earlier evidence");
    write(dir.path() / "file", "x");
    fs::create_directories(dir.path() / "elsewhere");
    // The link leads to an empty folder, which would be accepted if named directly. It is refused
    // for being a link, not for its content.
    fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "link");
    const struct {
        std::string path;
        std::string error;
    } refused[] = {
        {"runs/one", "The output folder already exists and is not empty: " + (dir / "runs" / "one").string()},
        {"file", "The output path exists and is not a folder: " + (dir / "file").string()},
        {"link", "The output path exists and is not a folder: " + (dir / "link").string()},
        {"", "Invalid value for --output: "},
    };
    // Each path must fail with its exact message. The checks after the loop show that the refusals
    // left the earlier file and the link's target as they were.
    for (const auto& c : refused) {
        try {
            makeOutputDirectory(c.path, model, kNow, dir.path());
            ADD_FAILURE() << "taken: " << c.path;
        } catch (const CLIError& error) {
            EXPECT_EQ(std::string(error.what()), c.error);
        }
    }
    EXPECT_EQ(read(dir.path() / "runs" / "one" / "summary.json"), "earlier evidence");
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

// A run that fails leaves no empty folder of its own behind; a kept one, or
// an empty folder the user made, stays.
TEST(OutputDirectoryTest, AReservedFolderGoesAgainUnlessKept) {
    test_support::TempDir dir;
    const core::SpeechModelID model("local.x");
    fs::create_directories(dir / "made-by-user");
    fs::path failed;
    {
        // The folder exists as soon as the object does and is removed when the object goes out of
        // scope, unless keep() was called before.
        ReservedOutputFolder reserved(std::nullopt, model, kNow, dir.path());
        // The path is copied out because the object is gone by the time the removal is checked.
        failed = reserved.path();
        EXPECT_TRUE(fs::is_directory(failed));
    }
    EXPECT_FALSE(fs::exists(failed));
    { ReservedOutputFolder reserved("made-by-user", model, kNow, dir.path()); }
    // keep() was not called here either, but the folder was there before the reservation, so it is
    // not the object's to remove.
    EXPECT_TRUE(fs::is_directory(dir / "made-by-user"));
    {
        ReservedOutputFolder reserved("kept", model, kNow, dir.path());
        // Must come before the end of the scope, since that is where the removal is decided.
        reserved.keep();
    }
    EXPECT_TRUE(fs::is_directory(dir / "kept"));
}

// A "none" baseline on disk with its manifest: case a has a vocabulary,
// case b has none.
class AliasDerivationTest : public ::testing::Test {
protected:
    // Declared first because the two paths below are built from it, and members are initialised in
    // the order of their declaration.
    test_support::TempDir dir;
    fs::path manifest = dir / "bench" / "manifest.json";
    fs::path baseline = dir / "baseline";

    AliasDerivationTest() {
        fs::create_directories(dir / "bench");
        fs::create_directories(baseline);
        write(manifest, R"({"schemaVersion":1,"name":"m","normalization":"vantoril-nfkd-word-v1","cases":[)"
                        R"({"id":"a","audioPath":"a.wav","referencePath":"a.txt","languages":["en"],"kind":"short",)"
                        R"("vocabulary":[{"term":"Tahoe","heardAs":["ta ho"]}]},)"
                        R"({"id":"b","audioPath":"b.wav","referencePath":"","languages":["en"],"kind":"short"}]})");
        // The reference for case a has the term spelled correctly, while the baseline transcript
        // uses the heard spelling, so only the alias rewrite can bring the errors to 0.
        write(dir / "bench" / "a.txt", "we drove to Tahoe");
    }

    // Writes one successful result for each case id and then a failed second run of case a. With
    // the default ids the order is a, b, a, which the indexes 0, 1 and 2 in the tests rely on.
    void writeBaseline(std::map<std::string, std::string> settings, std::vector<std::string> caseIDs = {"a", "b"}) {
        std::vector<core::BenchmarkCaseResult> results;
        for (const auto& id : caseIDs) {
            auto r = result(words(4), 1, 1);
            r.caseID = id;
            // "ta ho" is the heard spelling that the manifest lists for Tahoe.
            r.transcript = "we drove to ta ho";
            results.push_back(r);
        }
        auto failed = result(words(4, 0, 4), 1, 1, std::nullopt, "engine failed");
        failed.caseID = "a";
        failed.iteration = 2;
        results.push_back(failed);
        writePrettyJSONFile(baseline / "summary.json", summaryOf(results, std::nullopt, std::move(settings)));
    }
    // The settings of an acceptable baseline: the right mode, and a digest computed from the
    // manifest on disk so that the two match. The extra entry has no role in the derivation and
    // shows that unrelated settings are carried over.
    std::map<std::string, std::string> noneSettings() const {
        return {{"vocabularyApply", "none"}, {"manifestSHA256", *fileDigestText(manifest)}, {"kept", "yes"}};
    }
    // Returns the error's text so that a test can compare it. If the derivation succeeds, the
    // fixed text makes that comparison fail, and an exception of another type passes through to
    // the test framework.
    std::string failure(const std::map<std::string, std::int64_t>& falseFires = {}) {
        try {
            deriveAliasSummary(baseline, manifest, "derived", falseFires, kNow, dir.path());
        } catch (const CLIError& error) {
            return error.what();
        }
        return "no failure";
    }
};

TEST_F(AliasDerivationTest, DerivesTheAliasViewWithoutRunningAnything) {
    writeBaseline(noneSettings());
    // The counts are given as b then a, but a std::map is walked in key order, so the warning
    // names a before b. Their sum, 2 + 1, is the 3 expected below.
    const auto folder = deriveAliasSummary(baseline, manifest, "derived", {{"b", 1}, {"a", 2}}, kNow, dir.path());
    EXPECT_EQ(folder, dir.path() / "derived");
    const auto summary = readSummary(folder / "summary.json");
    ASSERT_EQ(summary.results.size(), 3u);
    // The vocabulary case gets the rewrite, a failed run too (of its empty
    // transcript); the case without vocabulary gets none.
    ASSERT_TRUE(summary.results[0].aliased);
    // The rewrite goes into the separate aliased result. The transcript the engine gave is kept
    // unchanged beside it.
    EXPECT_EQ(summary.results[0].aliased->transcript, "we drove to Tahoe");
    EXPECT_EQ(summary.results[0].aliased->score.errors(), 0);
    EXPECT_EQ(summary.results[0].transcript, "we drove to ta ho");
    EXPECT_FALSE(summary.results[1].aliased);
    ASSERT_TRUE(summary.results[2].aliased);
    EXPECT_EQ(summary.results[2].error, "engine failed");
    EXPECT_EQ(summary.results[2].aliased->transcript, "");

    // The mode changes to alias while the delivery stays none, because the engine was never given
    // the vocabulary.
    EXPECT_EQ(summary.settings.at("vocabularyApply"), "alias");
    EXPECT_EQ(summary.settings.at("vocabularyDelivery"), "none");
    EXPECT_EQ(summary.settings.at("derivedFrom"), "none");
    // Ties the derived summary to the exact bytes of the baseline it came from.
    EXPECT_EQ(summary.settings.at("derivedFromSummarySHA256"), *fileDigestText(baseline / "summary.json"));
    EXPECT_EQ(summary.settings.at("aliasExpectedFalseFireCount"), "3");
    EXPECT_EQ(summary.settings.at("kept"), "yes");
    // The baseline's own warning stays first and the derivation adds three, the one about expected
    // false fires last.
    ASSERT_EQ(summary.warnings.size(), 4u);
    EXPECT_EQ(summary.warnings[0], "baseline warning");
    EXPECT_EQ(summary.warnings[3],
              "3 aliased false fire(s) are expected by design from the exact-collision canary case(s) a, b "
              "(aliasExpectedFalseFireCount); subtract them before judging over-correction.");
    // The baseline was written without pricing, so there is no estimate here either.
    EXPECT_FALSE(summary.costEstimate);
    EXPECT_EQ(summary.schemaVersion, 4);
    // The table on disk must match one built from the summary that was read back, so the two files
    // cannot disagree.
    EXPECT_EQ(read(folder / "results.tsv"), resultsTable(summary));
}

TEST_F(AliasDerivationTest, RefusedBaselinesLeaveNoOutput) {
    // Each variant starts from acceptable settings and spoils one entry, so the message can only
    // come from that entry.
    auto other = noneSettings();
    other["manifestSHA256"] = std::string(64, 'f');
    // A baseline that does not record its manifest is treated like one scored against another
    // manifest.
    auto missing = noneSettings();
    missing.erase("manifestSHA256");
    auto bias = noneSettings();
    bias["vocabularyApply"] = "bias";
    const struct {
        std::map<std::string, std::string> settings;
        std::vector<std::string> caseIDs;
        const char* message;
    } cases[] = {
        {bias, {"a"}, "The alias view derives only from a --vocabulary-apply none baseline."},
        {{}, {"a"}, "The alias view derives only from a --vocabulary-apply none baseline."},
        {other, {"a"}, "The none baseline was scored against a different manifest."},
        {missing, {"a"}, "The none baseline was scored against a different manifest."},
        {noneSettings(), {"a", "zzz"}, "The none baseline contains a case the manifest does not define."},
    };
    // Each round overwrites the same baseline file. The output folder is checked each time,
    // because one left by an earlier round would make the next fail for a different reason.
    for (const auto& c : cases) {
        writeBaseline(c.settings, c.caseIDs);
        EXPECT_EQ(failure(), c.message);
        EXPECT_FALSE(fs::exists(dir.path() / "derived"));
    }
}

TEST_F(AliasDerivationTest, AnExistingOutputIsNeverOverwritten) {
    writeBaseline(noneSettings());
    fs::create_directories(dir.path() / "derived");
    write(dir.path() / "derived" / "summary.json", "earlier");
    // The baseline itself is acceptable, so the existing folder is the only ground for refusal,
    // and the earlier summary must come through unchanged.
    EXPECT_NE(failure().find("already exists"), std::string::npos);
    EXPECT_EQ(read(dir.path() / "derived" / "summary.json"), "earlier");
}

}  // namespace
}  // namespace vantoril::cli
