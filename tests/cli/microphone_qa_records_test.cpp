// Microphone QA session records and the one-pass digest of a benchmark
// summary with its printed line.

#include "cli/runners/microphone_qa_records.h"

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "cli/support/cli_json.h"

namespace vantoril::cli {
namespace {

// Builds a summary of one case whose figures can be checked by hand. The engine score holds one
// error against ten words, so WER is 0.1; of the two expected terms "t" and "u" only "t" was
// found, giving recall 1/2 and precision 1/1. The aliased result has no word error, finds its one
// expected term and also finds "v", which nobody expected, giving recall 1/1, precision 1/2 and
// one false fire. The two views share no WER, recall or precision, so a printed line shows which
// one was read.
core::BenchmarkSummary summaryWith(std::map<std::string, std::string> settings, bool aliased) {
    core::BenchmarkCaseResult r;
    r.caseID = "c";
    r.score = {10, 10, 1, 0, 0};
    r.vocabularyScore =
        core::VocabularyScore({core::VocabularyTermScore("t", 1, 1, 0), core::VocabularyTermScore("u", 1, 0, 0)});
    if (aliased)
        r.aliased = core::BenchmarkAliasedResult(
            "x", {10, 10, 0, 0, 0},
            core::VocabularyScore({core::VocabularyTermScore("t", 1, 1, 0), core::VocabularyTermScore("v", 0, 1, 0)}));
    return core::BenchmarkSummary(4, {}, "g", "h", "o", core::SpeechModelID("m"), std::nullopt, "r",
                                  std::move(settings), {}, std::nullopt, {r});
}

// Each row fixes the whole printed line, so the order of the fields, the tabs and the four
// decimals are part of what is tested. The aliased view needs both a mode of alias or both and an
// aliased result: bias and none stay on the engine view although one is present, and alias falls
// back to it when there is none.
TEST(MicrophoneQARecordsTest, TheAggregatePicksItsViewAndReadsItsProvenanceFromTheSettings) {
    // The leading plus in "+3" shows that the count is parsed and printed again as 3, not copied
    // through as text.
    const std::map<std::string, std::string> derived = {
        {"derivedFrom", "none"}, {"aliasExpectedFalseFireCount", "+3"}, {"vocabularyCompanionState", "ready"}};
    const struct {
        const char* name;
        VocabularyApplyMode mode;
        std::map<std::string, std::string> settings;
        bool aliased;
        // The optional fields appear only when they apply: expected_false_fires follows from its
        // setting even in mode none, while the same companion state is printed for both and left
        // out for alias and none.
        const char* line;
    } cases[] = {
        {"empty settings, bias",
         VocabularyApplyMode::bias,
         {},
         true,
         "vocabulary-apply=bias\tview=engine\tsource=live\truns=1\tfailures=0\tWER=0.1000\tterm_recall=0.5000\t"
         "term_precision=1.0000\tfalse_fires=0\tp"},
        {"derived alias view", VocabularyApplyMode::alias, derived, true,
         "vocabulary-apply=alias\tview=aliased\tsource=derived-from-none\truns=1\tfailures=0\tWER=0.0000\t"
         "term_recall=1.0000\tterm_precision=0.5000\tfalse_fires=1\texpected_false_fires=3\tp"},
        {"both with companion", VocabularyApplyMode::both, derived, true,
         "vocabulary-apply=both\tview=aliased\tsource=derived-from-none\truns=1\tfailures=0\tWER=0.0000\t"
         "term_recall=1.0000\tterm_precision=0.5000\tfalse_fires=1\texpected_false_fires=3\tcompanion=ready\tp"},
        {"alias without an alias view",
         VocabularyApplyMode::alias,
         {{"x", "y"}},
         false,
         "vocabulary-apply=alias\tview=engine\tsource=live\truns=1\tfailures=0\tWER=0.1000\tterm_recall=0.5000\t"
         "term_precision=1.0000\tfalse_fires=0\tp"},
        {"none never aliased, never companion", VocabularyApplyMode::none, derived, true,
         "vocabulary-apply=none\tview=engine\tsource=derived-from-none\truns=1\tfailures=0\tWER=0.1000\t"
         "term_recall=0.5000\tterm_precision=1.0000\tfalse_fires=0\texpected_false_fires=3\tp"},
    };
    // The name is streamed into the failure text because all rows share this one expectation.
    for (const auto& c : cases)
        EXPECT_EQ(HumanMicrophoneQAAggregate(c.mode, "p", summaryWith(c.settings, c.aliased)).summaryLine(), c.line)
            << c.name;
}

// The whole text must be one integer with at most one sign. "3x" is refused rather than read as 3,
// a leading space is not skipped, and a lone sign has no digits to read.
TEST(MicrophoneQARecordsTest, ExpectedFalseFiresAreReadOnlyFromAPlainDecimalInteger) {
    const struct {
        const char* text;
        // The twenty-digit row exceeds the 64-bit maximum of 9223372036854775807. It must come
        // back as no value, not as a clamped or wrapped number.
        std::optional<std::int64_t> value;
    } cases[] = {{"+3", 3},
                 {"-2", -2},
                 {"0", 0},
                 {"3x", std::nullopt},
                 {"", std::nullopt},
                 {"+-1", std::nullopt},
                 {" 3", std::nullopt},
                 {"-", std::nullopt},
                 {"99999999999999999999", std::nullopt}};
    for (const auto& c : cases) {
        // The count is read from the settings in any case, so mode none without an aliased result
        // is enough to reach the parser.
        const HumanMicrophoneQAAggregate a(VocabularyApplyMode::none, "p",
                                           summaryWith({{"aliasExpectedFalseFireCount", c.text}}, false));
        EXPECT_EQ(a.expectedFalseFireCount, c.value) << '"' << c.text << '"';
    }
}

// A default aggregate counts zero runs and zero failures, which print as plain zeros. A missing
// precision or false fire count keeps its column and prints n/a, while the expected false fires
// and the companion drop out of the line.
TEST(MicrophoneQARecordsTest, AnAggregateWithMissingFiguresPrintsNotApplicable) {
    HumanMicrophoneQAAggregate a;
    a.vocabularyApply = "none";
    a.view = "engine";
    a.source = "live";
    a.artifactsPath = "results/none";
    // Four decimals are rounded, not cut: 0.123456 prints as 0.1235.
    a.weightedWordErrorRate = 0.123456;
    a.vocabularyTermRecall = 0.5;
    EXPECT_EQ(a.summaryLine(),
              "vocabulary-apply=none\tview=engine\tsource=live\truns=0\tfailures=0\tWER=0.1235\t"
              "term_recall=0.5000\tterm_precision=n/a\tfalse_fires=n/a\tresults/none");
}

// The exact JSON text is pinned first, then decoding is checked by comparing whole records, so a
// field lost on either side breaks the equality.
TEST(MicrophoneQARecordsTest, ASessionBeforeAnyClipRoundTripsWithoutItsLaterFields) {
    HumanMicrophoneQASession session;
    session.suiteID = "vantoril-human-microphone-release-v1";
    session.createdAt = "2026-12-14T05:00:00Z";
    session.hardware = "hw";
    session.operatingSystem = "os";
    session.ossavinRevision = std::string(40, 'a');
    session.executableSHA256 = "unavailable";
    session.inputDevice = {"uid-1", "USB mic", true};
    session.benchmarkRuns = 3;
    session.benchmarkExecution = "automatic";
    session.streamingReplay = "accelerated";
    // Sorted keys give the text one fixed order. The schema version, the capturing status, the
    // attestation and the upload approval are not assigned above, so this also pins their
    // defaults.
    const std::string json = base::json::encode(session, {.sortedKeys = true});
    EXPECT_EQ(json,
              R"({"benchmarkExecution":"automatic","benchmarkRuns":3,"cloudUploadApproved":false,)"
              R"("createdAt":"2026-12-14T05:00:00Z","executableSHA256":"unavailable","hardware":"hw",)"
              R"("inputDevice":{"name":"USB mic","uid":"uid-1","wasSystemDefault":true},"liveHumanAttested":true,)"
              R"("operatingSystem":"os","ossavinRevision":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","recordings":[],)"
              R"("schemaVersion":1,"status":"capturing","streamingReplay":"accelerated","suiteID":)"
              R"("vantoril-human-microphone-release-v1"})");
    // Fields that have no value yet are left out of the text, and decoding must accept their
    // absence. An empty recordings list is still written.
    EXPECT_EQ(base::json::decode<HumanMicrophoneQASession>(json), session);

    // The second half fills in the nested records. The capture figures agree with each other, 5
    // seconds at 16000 samples a second being 80000, and the two float levels have to come back
    // bit for bit for the comparison to hold.
    session.recordings.push_back({"human-es-short",
                                  "audio/human-es-short.wav",
                                  "references/human-es-short.txt",
                                  std::string(64, 'b'),
                                  std::nullopt,
                                  {"microphone", 5, 80000, 16000, 1, 0.1f, 0.5f},
                                  {}});
    session.vocabularyAggregates = std::vector<HumanMicrophoneQAAggregate>{
        HumanMicrophoneQAAggregate(VocabularyApplyMode::bias, "results/bias", summaryWith({}, false))};
    EXPECT_EQ(base::json::decode<HumanMicrophoneQASession>(base::json::encode(session)), session);
    // A schema version alone is not a session: the required fields have no fallback when decoding,
    // so a truncated record throws instead of turning into a default one.
    EXPECT_THROW(base::json::decode<HumanMicrophoneQASession>(R"({"schemaVersion":1})"), base::json::DecodingError);

    // The last two members have no value and must vanish from the output instead of being printed
    // as null. The pretty form sorts its keys, puts a space on both sides of the colon and leaves
    // slashes unescaped.
    const HumanMicrophoneQAOutcome outcome{"/s", "/s/manifest.json", std::nullopt, std::nullopt};
    EXPECT_EQ(base::json::encode(outcome, prettyJSONOptions()),
              "{\n  \"manifestPath\" : \"/s/manifest.json\",\n  \"sessionDirectory\" : \"/s\"\n}");
}

}  // namespace
}  // namespace vantoril::cli
