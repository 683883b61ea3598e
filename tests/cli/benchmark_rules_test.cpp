// The benchmark's own small rules, in process: which path a case run takes,
// the row printed for a case run, the companion's state and the kind of
// executable.

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "cli/commands/benchmark_runner.h"
#include "cli/runners/summary_warnings.h"
#include "cli/support/cli_error.h"
#include "core/scoring/transcript_scorer.h"
#include "support/common/temp_dir.h"

namespace vantoril::cli {
namespace {

namespace fs = std::filesystem;

// Sets only the id and the capabilities and leaves every other field at its default, so the table
// below varies one thing: what the model can do.
core::SpeechModelDescriptor descriptorWith(std::set<core::ModelCapability> capabilities) {
    core::SpeechModelDescriptor descriptor;
    descriptor.id = core::SpeechModelID{"local.test"};
    descriptor.capabilities = std::move(capabilities);
    return descriptor;
}

// With both capabilities, automatic takes batch; it streams only when streaming is all the model
// has. Without a descriptor automatic still means batch, while an explicit mode is refused,
// because nothing shows that the model supports it.
TEST(BenchmarkRulesTest, TheExecutionModeChoosesBatchOrStreamingOrRefuses) {
    using core::ModelCapability;
    using Mode = BenchmarkExecutionMode;
    const auto both = descriptorWith({ModelCapability::batch, ModelCapability::streaming});
    const auto streamOnly = descriptorWith({ModelCapability::streaming});
    const auto batchOnly = descriptorWith({ModelCapability::batch});
    const std::string noBatch = "The selected model does not support batch execution.";
    const std::string noStream = "The selected model does not support streaming execution.";
    const struct {
        std::optional<core::SpeechModelDescriptor> descriptor;
        Mode mode;
        // Also selects the check: a value is the expected path, and nullopt means the call must
        // throw CLIError with the text in error.
        std::optional<bool> streams;
        std::string error;
    } cases[] = {
        {both, Mode::automatic, false, ""},
        {streamOnly, Mode::automatic, true, ""},
        {std::nullopt, Mode::automatic, false, ""},
        {std::nullopt, Mode::batch, std::nullopt, noBatch},
        {std::nullopt, Mode::streaming, std::nullopt, noStream},
        {streamOnly, Mode::batch, std::nullopt, noBatch},
        {batchOnly, Mode::streaming, std::nullopt, noStream},
        {both, Mode::streaming, true, ""},
    };
    for (const auto& c : cases) {
        if (c.streams) {
            EXPECT_EQ(BenchmarkRunner::usesStreaming(c.descriptor, c.mode), *c.streams);
            continue;
        }
        try {
            BenchmarkRunner::usesStreaming(c.descriptor, c.mode);
            // Reached only when nothing was thrown. It is not fatal, so the remaining cases still
            // run, and it prints the refusal that was expected.
            ADD_FAILURE() << c.error;
        } catch (const CLIError& error) {
            EXPECT_EQ(error.what(), c.error);
        }
    }
}

// Scores come from the real scorer and the times are fixed, so a row's factors follow from audio
// alone: 4 s gives 0.5 / 4 = 0.1250 for the model and 1.0 / 4 = 0.2500 for wall time.
core::BenchmarkCaseResult result(std::string reference, std::string hypothesis, double audio) {
    core::BenchmarkCaseResult r;
    r.caseID = "c1";
    r.iteration = 2;
    r.transcript = hypothesis;
    r.score = core::TranscriptScorer::score(reference, hypothesis);
    r.productScore = core::TranscriptScorer::productScore(reference, hypothesis, {core::SpeechLanguage::english});
    r.characterErrorRate = core::TranscriptScorer::characterErrorRate(reference, hypothesis);
    r.metrics.audioDuration = audio;
    r.metrics.processingTime = 0.5;
    r.metrics.modelLoadTime = 0.25;
    r.wallTime = 1.0;
    return r;
}

TEST(BenchmarkRulesTest, RowsFollowTheirFixedForm) {
    // Zero audio gives both real-time factors 0.
    EXPECT_EQ(BenchmarkRunner::rowText(result("hello world", "hello world", 0)),
              "c1\trun=2\tWER=0.0000\tCER=0.0000\tmodel_RTF=0.0000\twall_RTF=0.0000\tload=0.250s\n");
    // A product score that differs from the strict one gets its own line.
    const auto numbers = result("I have 2 apples", "I have two apples", 4);
    // Guards the next check: if the two scores were equal, the product_WER line would have no
    // reason to appear. The strict score counts "2" against "two" as one wrong word in four,
    // 0.2500, while the product score counts none.
    ASSERT_NE(numbers.productScore->wordErrorRate(), numbers.score.wordErrorRate());
    EXPECT_EQ(BenchmarkRunner::rowText(numbers),
              "c1\trun=2\tWER=0.2500\tCER=" + fixedDecimal(numbers.characterErrorRate, 4) +
                  "\tmodel_RTF=0.1250\twall_RTF=0.2500\tload=0.250s\n  product_WER=0.0000\n");

    // Recall without expected terms and precision without any found are n/a.
    auto vocabulary = result("", "something else", 1);
    // Neither the term nor its heard form occurs in the reference or the hypothesis, so both
    // ratios would be 0 / 0. The row must print n/a for them and still print the false-fire count
    // as 0.
    const std::vector<core::BenchmarkVocabularyTerm> terms = {{"world", {"whirled"}}};
    // With the optional empty, the row has to leave out the product_WER line instead of reading a
    // score.
    vocabulary.productScore.reset();
    vocabulary.vocabularyScore = core::TranscriptScorer::vocabularyScore("", "something else", terms);
    vocabulary.aliased = core::BenchmarkAliasedResult("", "something else", {}, terms);
    EXPECT_EQ(BenchmarkRunner::rowText(vocabulary),
              "c1\trun=2\tWER=1.0000\tCER=1.0000\tmodel_RTF=0.5000\twall_RTF=1.0000\tload=0.250s\n"
              "  term_recall=n/a\tterm_precision=n/a\tfalse_fires=0\n"
              "  aliased_WER=1.0000\n"
              "  aliased_term_recall=n/a\taliased_term_precision=n/a\taliased_false_fires=0\n");

    // A failed run is one line with the error as given.
    auto failed = result("hello", "", 1);
    // The scores and times set by result() stay in place, which shows that an error takes
    // precedence over them and that only the case id and run number are kept.
    failed.error = "The selected model does not support batch execution.";
    EXPECT_EQ(BenchmarkRunner::rowText(failed),
              "c1\trun=2\tERROR=The selected model does not support batch execution.\n");
}

// Answers with preset values and records the questions in order. The other overrides do nothing
// and leave no trace in asked.
class RecordingCompanions : public core::CompanionModelManaging {
public:
    bool installed = false, usable = false;
    std::vector<std::string> asked;
    bool isCompanionInstalled(const core::SpeechModelID&) override {
        asked.push_back("installed");
        return installed;
    }
    bool isCompanionUsable(const core::SpeechModelID&) override {
        asked.push_back("usable");
        return usable;
    }
    void prepareCompanion(const core::SpeechModelID&) override {}
    std::optional<std::int64_t> companionSizeBytes(const core::SpeechModelID&) override { return std::nullopt; }
    void installCompanion(const core::SpeechModelID&, const core::PreparationProgressHandler&) override {}
    void removeCompanion(const core::SpeechModelID&) override {}
};

TEST(BenchmarkRulesTest, TheCompanionStateAsksBothQuestionsOnlyWithACompanion) {
    const core::SpeechModelID companion{"local.parakeet-ctc-110m-companion"};
    const struct {
        bool installed, usable;
        VocabularyCompanionState state;
    } cases[] = {{true, true, VocabularyCompanionState::ready},
                 {true, false, VocabularyCompanionState::unusable},
                 {false, false, VocabularyCompanionState::notInstalled}};
    for (const auto& c : cases) {
        // A new object for each case, so that asked starts empty and holds the questions of one
        // call.
        RecordingCompanions engine;
        engine.installed = c.installed;
        engine.usable = c.usable;
        EXPECT_EQ(BenchmarkRunner::vocabularyCompanionState(engine, companion), c.state);
        // Both questions are expected even when the first answer is no: {false, false} still
        // records "usable". Skipping the second question after a negative first would fail here.
        EXPECT_EQ(engine.asked, (std::vector<std::string>{"installed", "usable"}));
    }
    RecordingCompanions none;
    EXPECT_EQ(BenchmarkRunner::vocabularyCompanionState(none, std::nullopt), VocabularyCompanionState::notApplicable);
    EXPECT_TRUE(none.asked.empty());
}

TEST(BenchmarkRulesTest, TheExecutableKindFollowsLinks) {
    test_support::TempDir dir;
    // The link lies in a temporary folder but points at the built executable. Getting
    // "development-build" therefore depends on resolving the link first.
    fs::create_symlink(VANTORIL_CLI_PATH, dir / "vantoril");
    EXPECT_EQ(BenchmarkRunner::executableKind(dir / "vantoril"), "development-build");
    // The unnamed stream closes at the end of this statement, so the file is complete before it is
    // examined. It is a plain file and no link, so its own location counts.
    std::ofstream(dir / "vantoril-cli") << "x";
    EXPECT_EQ(BenchmarkRunner::executableKind(dir / "vantoril-cli"), "external-cli");
}

}  // namespace
}  // namespace vantoril::cli
