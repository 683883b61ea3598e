// microphone-qa through the real executable, for what is decided before a
// microphone is touched: the dry run, the order of the option checks, the
// cloud consent and the vocabulary companion. Nothing may be created by any
// of them.

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "cli/cli_test_fixture.h"
#include "core/benchmarking/human_microphone_suite.h"

namespace vantoril::cli {
namespace {

namespace fs = std::filesystem;

// Each test runs the real program with its data folder inside the test's own temporary folder.
// Refusals are judged by exit status and the exact error line, then by the absence of the sessions
// folder.
class MicrophoneQACommandTest : public testing::CliTest {
protected:
    // The default place for sessions when no output path is given, so its absence shows that none
    // was begun.
    fs::path sessions() const { return dir / "data" / "Vantoril" / "QA"; }
};

TEST_F(MicrophoneQACommandTest, ADryRunPrintsTheSuiteAndNeedsNoDevice) {
    // 99 runs and an execution named "never" pass here because a dry run returns before those
    // options are checked. The suite option is different: a wrong one is refused even with
    // --dry-run, as the refusal table shows.
    const auto text = run({"microphone-qa", "--dry-run", "--runs", "99", "--execution", "never"});
    ASSERT_EQ(text.status, 0) << text.err;
    const auto release = core::HumanMicrophoneSuites::releaseV1();
    std::string expected = release.name + " \u00b7 " + std::to_string(release.prompts.size()) + " cases\n";
    EXPECT_TRUE(text.out.starts_with(expected)) << text.out;
    // A row holds the prompt id, its kind, its length in seconds and its title, separated by tabs.
    // The leading line feed ties the match to the start of a row.
    EXPECT_NE(text.out.find("\nhuman-es-short\tshort\t5s\tSpanish short\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("\nhuman-es-en-code-switch\tcodeSwitch\t11s\t"), std::string::npos) << text.out;

    const auto json = run({"microphone-qa", "--dry-run", "--json", "--suite", "vocabulary"});
    ASSERT_EQ(json.status, 0) << json.err;
    const auto suite = base::json::decode<core::HumanMicrophoneSuite>(json.out);
    // Comparing the decoded suite with the built-in one covers every field that takes part in its
    // equality.
    EXPECT_EQ(suite, core::HumanMicrophoneSuites::vocabularyV1());
    EXPECT_FALSE(fs::exists(sessions()));
}

TEST_F(MicrophoneQACommandTest, EveryRefusalComesBeforeAnythingIsCreated) {
    const auto vocabulary = core::HumanMicrophoneSuites::vocabularyV1();
    const auto clips = std::to_string(vocabulary.prompts.size());
    // The default is 3 runs, and two of the three views are live passes, since alias is derived
    // from none. A suite of ten prompts would need 10 x 3 x 2 = 60 uploads.
    const auto uploads = std::to_string(vocabulary.prompts.size() * 3 * 2);
    // Several rows carry a second mistake on purpose, and the expected error shows which check
    // comes first: a positional argument before the suite, the missing device before an unknown
    // model, the capture-only conflict and the replay before the number of runs. Reordering the
    // checks in the command breaks these rows.
    const struct {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"microphone-qa", "extra", "--suite", "bogus"}, "microphone-qa does not accept positional arguments"},
        {{"microphone-qa", "--suite", "Release", "--dry-run"}, "Invalid value for --suite: Release"},
        {{"microphone-qa", "--model", "bogus"},
         "microphone-qa requires --input-device UID or --input-device default; run 'vantoril inputs' first"},
        {{"microphone-qa", "--input-device", "default", "--capture-only", "--model", "x", "--runs", "0"},
         "--capture-only cannot be combined with --model"},
        {{"microphone-qa", "--input-device", "default", "--replay", "slow", "--runs", "0"},
         "Invalid value for --replay: slow"},
        {{"microphone-qa", "--input-device", "default", "--runs", "0"}, "Invalid value for --runs: 0"},
        {{"microphone-qa", "--input-device", "default", "--execution", "Batch"},
         "Invalid value for --execution: Batch"},
        // A cloud model needs consent to upload, counted in clips, runs and passes.
        {{"microphone-qa", "--input-device", "default", "--suite", "vocabulary", "--model",
          "cloud.openai.gpt-transcribe"},
         "Cloud microphone QA sends every captured file to the provider once per run and live scoring pass (" + clips +
             " clips x 3 runs x 2 passes = " + uploads + " uploads); pass --cloud to approve that upload."},
        // The vocabulary suite on the Parakeet batch model needs its companion.
        {{"microphone-qa", "--input-device", "default", "--suite", "vocabulary"},
         "The Parakeet vocabulary companion is not installed, so the bias pass would be a no-op; run 'vantoril "
         "download --model local.parakeet-ctc-110m-companion' first, or pass --capture-only and score the manifest "
         "later with 'vantoril benchmark'."},
    };
    for (const auto& c : cases) {
        const auto result = run(c.args);
        EXPECT_EQ(result.status, 2) << c.error;
        // Nothing may reach standard output on a refusal, and the error stream must hold this one
        // line and no more.
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "error: " + c.error + "\n");
    }
    // Checked once after the loop, because a folder left by any row would still be there.
    EXPECT_FALSE(fs::exists(sessions()));
}

}  // namespace
}  // namespace vantoril::cli
