// models, download and remove through the real executable, with the model
// hub pointed at a loopback server that serves a tiny Parakeet v3 model set
// and the model root at a private folder.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <regex>

#include "base/json/json.h"
#include "cli/cli_test_fixture.h"
#include "core/catalog/vantoril_models.h"
#include "ossavin/asr/tdt_fixture.h"
#include "ossavin/download/repo.h"
#include "support/common/poll.h"
#include "support/hub_server/hub_server.h"

namespace vantoril::cli {
namespace {

namespace fs = std::filesystem;
using core::VantorilModels;
using test_support::HubServer;
using testing::CliResult;

// The fixture's options and its scripted encoder both use this id for the blank token, so the two
// must stay equal.
constexpr int kBlank = 8192;
const std::string kParakeet = VantorilModels::parakeetTDTSpanishBatch.rawValue;

// Splits at line feeds and keeps empty lines, but a line feed at the very end opens no further
// line: "a\n\nb\n" gives "a", "" and "b". Tests that count rows or take the last line rely on
// this.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // A last line without a line feed runs to the end of the text; start then passes the size
        // and the loop ends.
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// The status column of one row of the text listing.
std::string statusOf(const std::string& listing, const std::string& id) {
    // The tab after the id is part of the match, so an id that is only the beginning of a longer
    // one does not pick the wrong row.
    for (const auto& line : lines(listing))
        if (line.starts_with(id + "\t")) {
            const auto first = line.find('\t');
            const auto second = line.find('\t', first + 1);
            const auto third = line.find('\t', second + 1);
            // The status is the third column, between the second and the third tab. In
            // "x\tlocal\tready\tName" the tabs are at 1, 7 and 13, so this takes 5 characters from
            // position 8, "ready".
            return line.substr(second + 1, third - second - 1);
        }
    // A text that is no real status, so a row that is absent fails the comparison visibly instead
    // of throwing.
    return "(missing)";
}

// Serves a tiny model set from a loopback hub and runs the real program against it. runWithHub is
// for the commands that fetch; the inherited run leaves the hub address out, which is enough for
// listing and removing because they work from the disk. Both share the same data folder, so one
// command's install is seen by the next.
class ModelCommandsTest : public testing::CliTest {
protected:
    HubServer hub;
    const std::string repo = ossavin::remotePath(ossavin::Repo::parakeetV3);

    void SetUp() override {
        ossavin::testing::TdtFixtureOptions options;
        options.tokenIds = {10, 11, kBlank};
        options.blankId = kBlank;
        options.encoderHidden = 1024;
        // The encoder is built from these options, so the blank id and the hidden size must be set
        // before this line.
        ossavin::testing::ScriptedEncoder speech(options, 188);
        speech.set(2, kBlank, 10, 2).set(5, 10, 11, 1);
        const fs::path served = dir / "served";
        // Tokens 10 and 11 are the ones the script emits, and they need entries in this
        // vocabulary. The character before each word is the usual sentence-piece mark for the
        // start of a word.
        ossavin::testing::writeModelSet(served, options, speech, {{10, "\u2581hola"}, {11, "\u2581mundo"}});
        // Served under the catalog's own revision constant; at another revision the download would
        // not find the files.
        hub.addLocalFolder(repo, VantorilModels::parakeetV3CoreMLRevision, "", served.string());
    }

    // Works on a copy of the fixture's environment, so a test may add its own variables without
    // affecting later commands.
    std::map<std::string, std::string> hubEnvironment() const {
        auto env = environment();
        env["REGISTRY_URL"] = hub.baseUrl();
        return env;
    }
    CliResult runWithHub(const std::vector<std::string>& args) const {
        return testing::runCli(args, {hubEnvironment()});
    }
    fs::path defaultModelRoot() const { return dir / "data" / "Vantoril" / "Models"; }
};

TEST_F(ModelCommandsTest, ListingShowsEveryModelAndCompanionWithItsState) {
    const auto text = run({"models"});
    ASSERT_EQ(text.status, 0) << text.err;
    const auto rows = lines(text.out);
    // The three extra rows are the two column headings and the empty line between the tables.
    ASSERT_EQ(rows.size(), VantorilModels::all().size() + VantorilModels::companions().size() + 3);
    EXPECT_EQ(rows[0], "MODEL ID\tLOCATION\tSTATUS\tNAME");
    EXPECT_EQ(rows[1],
              "local.nemotron-multilingual-latin-2240\tlocal\tnot-installed\tNemotron Multilingual \u00b7 Fast");
    // Row 0 is the first heading and the models follow from row 1. With 20 models the empty line
    // would be row 21 and the second heading row 22.
    EXPECT_EQ(rows[VantorilModels::all().size() + 1], "");
    EXPECT_EQ(rows[VantorilModels::all().size() + 2], "COMPANION ID\tLOCATION\tSTATUS\tNAME");
    EXPECT_EQ(statusOf(text.out, kParakeet), "not-installed");
    // The status column tells several reasons for not being usable apart: not installed, research
    // only, or a cloud model without a key.
    EXPECT_EQ(statusOf(text.out, "local.canary-1b-v2-int4-benchmark"), "research-only");
    EXPECT_EQ(statusOf(text.out, "cloud.openai.gpt-transcribe"), "not-configured");
    EXPECT_EQ(statusOf(text.out, "local.parakeet-ctc-110m-companion"), "not-installed");
    EXPECT_EQ(text.err, "");

    // Any non-empty key counts as configured; it is never checked or printed.
    const auto keyed = run({"models"}, {{"OPENAI_API_KEY", "sk-wrong-but-present"}});
    EXPECT_EQ(statusOf(keyed.out, "cloud.openai.gpt-transcribe"), "configured-unverified");
    EXPECT_EQ(statusOf(keyed.out, "cloud.openai.gpt-4o-transcribe-diarize"), "configured-unverified");
    EXPECT_EQ(keyed.out.find("sk-wrong"), std::string::npos);

    const auto json = run({"models", "--json"});
    ASSERT_EQ(json.status, 0);
    const auto array = base::json::parse(json.out).asArray();
    // The JSON form is a single array with the companions after the transcribers and no
    // counterpart to the headings, so the count has no extra three.
    ASSERT_EQ(array.size(), VantorilModels::all().size() + VantorilModels::companions().size());
    const auto& first = array.front().asObject();
    EXPECT_EQ(first.at("kind").asString(), "transcriber");
    EXPECT_EQ(first.at("status").asString(), "not-installed");
    EXPECT_EQ(first.at("location").asString(), "local");
    EXPECT_TRUE(first.contains("capabilities"));
    const auto& companion = array.back().asObject();
    EXPECT_EQ(companion.at("kind").asString(), "companion");
    EXPECT_EQ(companion.at("location").asString(), "local");
    EXPECT_EQ(companion.at("id").asString(), "local.parakeet-ctc-110m-companion");
    // Keys sorted, slashes as written.
    EXPECT_LT(json.out.find("\"capabilities\""), json.out.find("\"id\""));
    // Shows that the output does contain addresses with slashes; without it the check for escaped
    // slashes could pass on a text that has none.
    EXPECT_NE(json.out.find("https://"), std::string::npos);
    EXPECT_EQ(json.out.find("\\/"), std::string::npos);
}

// Follows one model through its life: install, a second download that reuses it, and removal. The
// listing is asked between the steps from a separate process, so each state must come from the
// disk.
TEST_F(ModelCommandsTest, DownloadInstallsFromTheHubWithProgressAndRemoveDeletes) {
    const auto download = runWithHub({"download", "--model", kParakeet});
    ASSERT_EQ(download.status, 0) << download.err;
    EXPECT_EQ(download.out, "Ready: " + kParakeet + "\n");
    // Not a terminal: plain progress lines, no carriage returns.
    const auto progress = lines(download.err);
    // The first and the last line are fixed below; at least one more must show progress between
    // them.
    ASSERT_GE(progress.size(), 3u) << download.err;
    EXPECT_EQ(progress.front(), "0%  Downloading");
    EXPECT_EQ(progress.back(), "100%  Ready");
    for (const auto& line : progress) EXPECT_TRUE(std::regex_match(line, std::regex("[0-9]+%  .+"))) << line;
    EXPECT_EQ(download.err.find('\r'), std::string::npos);
    // The receipts mark a finished install. The interrupted download further down leaves none and
    // is listed as not installed.
    EXPECT_TRUE(fs::exists(defaultModelRoot() / "parakeet-tdt-0.6b-v3" / ".vantoril-receipts"));
    EXPECT_EQ(statusOf(run({"models"}).out, kParakeet), "ready");

    // Downloading again prepares it again without fetching a file.
    hub.clearRequests();
    const auto again = runWithHub({"download", "-m", kParakeet});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "Ready: " + kParakeet + "\n");
    // File contents are fetched from paths with /resolve/ in them. Other requests to the hub are
    // still allowed on the second run.
    for (const auto& request : hub.requests()) EXPECT_EQ(request.path.find("/resolve/"), std::string::npos);

    const auto remove = run({"remove", "--model", kParakeet});
    EXPECT_EQ(remove.status, 0) << remove.err;
    EXPECT_EQ(remove.out, "Removed: " + kParakeet + "\n");
    EXPECT_EQ(statusOf(run({"models"}).out, kParakeet), "not-installed");
    // The whole model folder goes, not only the receipts that make it count as installed.
    EXPECT_FALSE(fs::exists(defaultModelRoot() / "parakeet-tdt-0.6b-v3"));
}

TEST_F(ModelCommandsTest, ModelRootFromTheEnvironmentIsResolvedAgainstTheWorkingDirectory) {
    fs::create_directories(dir / "work");
    auto env = hubEnvironment();
    // The relative path is joined to the working directory and its dots are resolved, which gives
    // work/isolated. The test never creates a "models" folder there.
    env["VANTORIL_MODEL_ROOT"] = "models/../isolated";
    const auto download = testing::runCli({"download", "--model", kParakeet}, {env, dir / "work"});
    ASSERT_EQ(download.status, 0) << download.err;
    EXPECT_TRUE(fs::exists(dir / "work" / "isolated" / "parakeet-tdt-0.6b-v3"));
    // An explicit root replaces the default one: nothing is created at the usual place.
    EXPECT_FALSE(fs::exists(defaultModelRoot()));
    // The install is visible only with the same variable and the same working directory. The plain
    // run on the next line looks at the default root and finds nothing.
    EXPECT_EQ(statusOf(testing::runCli({"models"}, {env, dir / "work"}).out, kParakeet), "ready");
    EXPECT_EQ(statusOf(run({"models"}).out, kParakeet), "not-installed");
}

TEST_F(ModelCommandsTest, ProgressRewritesOneLineOnATerminal) {
    // The last setting gives the process a terminal for its error stream, which selects the
    // rewriting form of the progress output.
    auto result = testing::runCli({"download", "--model", kParakeet}, {hubEnvironment(), {}, true});
    ASSERT_EQ(result.status, 0) << result.err;
    // The carriage return goes back to the start of the line and the escape sequence clears what
    // is left to its end, so a shorter text leaves no rest of a longer one behind.
    EXPECT_TRUE(result.err.starts_with("\r0%  Downloading\x1b[K")) << result.err;
    // One line feed closes the line at the end (the terminal shows it as CR LF).
    EXPECT_TRUE(result.err.ends_with("\r100%  Ready\x1b[K\r\n")) << result.err;
    // A line feed between two updates would leave a trail of old progress lines on the screen, so
    // the closing one must be the only one.
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1);
}

TEST_F(ModelCommandsTest, DownloadAndRemoveRefuseWhatTheyCannotServe) {
    // The rows cover a missing option, a bare argument that does not stand in for --model, unknown
    // ids, a cloud model, which has nothing to download, and catalog models that this build cannot
    // run.
    const struct {
        std::vector<std::string> args;
        // Variables added to the environment for that row alone.
        std::map<std::string, std::string> extra;
        std::string error;
    } cases[] = {
        {{"download"}, {}, "Missing --model ID"},
        {{"remove", "x"}, {}, "Missing --model ID"},
        {{"download", "--model", "local.nope"}, {}, "Invalid value for --model: local.nope"},
        {{"remove", "--model", "local.nope"}, {}, "Invalid value for --model: local.nope"},
        {{"download", "--model", "cloud.openai.gpt-transcribe"},
         {},
         "download accepts local models and companions only"},
        {{"download", "--model", "local.canary-1b-v2-int4-benchmark"},
         {{"VANTORIL_MODEL_ROOT", (dir / "m").string()}},
         "Model is not available in this build: local.canary-1b-v2-int4-benchmark"},
        {{"remove", "--model", "local.cohere-transcribe-03-2026-q8"},
         {},
         "Model is not available in this build: local.cohere-transcribe-03-2026-q8"},
    };
    for (const auto& c : cases) {
        const auto result = run(c.args, c.extra);
        EXPECT_EQ(result.status, 2) << c.error;
        EXPECT_EQ(result.out, "");
        // The exact match also rules out progress lines: a refusal comes before any download has
        // started.
        EXPECT_EQ(result.err, "error: " + c.error + "\n");
    }
    // Removing a cloud model changes nothing and succeeds.
    const auto cloud = run({"remove", "--model", "cloud.openai.gpt-transcribe"});
    EXPECT_EQ(cloud.status, 0);
    EXPECT_EQ(cloud.out, "Removed: cloud.openai.gpt-transcribe\n");
}

TEST_F(ModelCommandsTest, AHubFailureEndsTheDownloadWithTheEnginesMessage) {
    // The fault sits on the file listing, which the download needs before it can fetch a file. It
    // repeats, so a retry meets the same answer.
    hub.addFault(HubServer::treePath(repo, VantorilModels::parakeetV3CoreMLRevision),
                 test_support::Fault::withStatus(404, "not here").repeating());
    const auto result = runWithHub({"download", "--model", kParakeet});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    // Progress lines may come before the error, so only the last line is examined.
    const auto errorLine = lines(result.err).back();
    EXPECT_TRUE(errorLine.starts_with("error: ")) << result.err;
    // "error: " is 7 characters long, so anything longer carries a message from the engine.
    EXPECT_GT(errorLine.size(), 7u);
    EXPECT_EQ(statusOf(run({"models"}).out, kParakeet), "not-installed");
}

// Interrupts a real download in the middle and then resumes it. The slow file gives the test time
// to act while that file is still incomplete, and its partial copy is the state that must survive
// between the two processes.
TEST_F(ModelCommandsTest, InterruptCancelsTheDownloadAndLeavesNothingMarkedInstalled) {
    const std::string slowFile = "parakeet_vocab.json";
    // The fault is tied to the exact request path of this one file; the rest of the model set is
    // served at full speed. The same path later selects the requests to inspect.
    const auto slowPath = HubServer::resolvePath(repo, VantorilModels::parakeetV3CoreMLRevision, slowFile);
    // Only the first request for the file trickles.
    hub.addFault(slowPath, test_support::Fault::trickle(1, std::chrono::milliseconds(200)));

    const fs::path folder = defaultModelRoot() / "parakeet-tdt-0.6b-v3";
    const fs::path partial = folder / "parakeet_vocab.json.partial";
    // Started without waiting for its end, unlike runCli, because the signal has to arrive while
    // it is running.
    testing::CliProcess process({"download", "--model", kParakeet}, {hubEnvironment()});
    // Interrupted once bytes have reached the partial file, however slowly
    // the download starts: those are what the next run resumes from.
    ASSERT_TRUE(test_support::pollUntil(
        [&] {
            std::error_code ec;
            // Both tests are needed: for a file that does not exist yet, file_size returns the
            // largest value and sets the error code, so the size alone would already look greater
            // than zero.
            return fs::file_size(partial, ec) > 0 && !ec;
        },
        std::chrono::seconds(60)))
        << process.errorSoFar();
    process.signal(SIGINT);
    const auto result = process.wait();
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    // Progress printed before the signal stays in the error stream, so the cancellation is looked
    // for in the last line.
    const auto errorLine = lines(result.err).back();
    EXPECT_EQ(errorLine, "error: cancelled") << result.err;

    EXPECT_EQ(statusOf(run({"models"}).out, kParakeet), "not-installed");
    EXPECT_FALSE(fs::exists(folder / ".vantoril-receipts"));
    // An interrupted download may keep its partial file beside the install, but nothing in the
    // temporary folder.
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));
    // The bytes already received stay beside the install for the next run,
    // which asks the hub only for the rest.
    EXPECT_TRUE(fs::exists(partial));
    // Forgets the requests of the first run, so a Range header found below can only come from the
    // resumed one.
    hub.clearRequests();
    const auto resumed = runWithHub({"download", "--model", kParakeet});
    EXPECT_EQ(resumed.status, 0) << resumed.err;
    bool ranged = false;
    // One request with a Range header is enough; asking for a range is what shows that the kept
    // bytes were used instead of starting from zero.
    for (const auto& request : hub.requestsFor(slowPath)) ranged = ranged || request.header("Range").has_value();
    EXPECT_TRUE(ranged);
    // The partial file must be gone after a successful install, or a later run could take it for
    // an unfinished download.
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_EQ(statusOf(run({"models"}).out, kParakeet), "ready");
}

}  // namespace
}  // namespace vantoril::cli
