// meeting-review through the real executable: the refusals made before any
// transcription, a recording the review policy declines, a whole review on
// the tiny Parakeet v3 batch set (from a loopback hub) with the tiny
// multilingual set installed by hand as the secondary model, and an
// interrupt in the middle of a review leaving no decoded audio behind.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <thread>

#include "base/json/json.h"
#include "cli/cli_test_fixture.h"
#include "core/catalog/vantoril_models.h"
#include "local_engine/families/model_family.h"
#include "local_engine/installer/install_receipt.h"
#include "ossavin/asr/tdt_fixture.h"
#include "ossavin/download/repo.h"
#include "ossavin/streaming/streaming_fixture.h"
#include "platform/audio/audio_file_writer.h"
#include "support/common/poll.h"
#include "support/hub_server/hub_server.h"

namespace vantoril::cli {
namespace {

namespace fs = std::filesystem;
using core::VantorilModels;

// The fixture's options and its scripted steps both use this blank id, so it is kept in one place.
constexpr int kBlank = 8192;

// The multilingual variant folder of a model with the receipt a finished
// install leaves.
void installNemotronByHand(const fs::path& modelRoot, const core::SpeechModelID& id) {
    // Pass only ids that classify as Nemotron: the optional is dereferenced unchecked, and
    // std::get throws for another family.
    const auto family = *local::OssaModelFamily::classify(id);
    const auto& route = std::get<local::OssaModelFamily::Nemotron>(family.value).route;
    const auto repository = local::familyRepository(family, modelRoot);
    const fs::path folder = local::nemotronDirectory(modelRoot, route);
    ossavin::testing::writeMultilingualModelSet(folder);
    local::RepositoryInstallReceipt receipt;
    receipt.repository = ossavin::remotePath(repository.repo);
    receipt.revision = repository.revision;
    receipt.subdirectory = local::nemotronSubdirectory(route);
    // The model files must be on disk before this walk, as it records their sizes. Paths are
    // relative to the repository's install folder, not to the variant folder, and use forward
    // slashes. The receipt is written last, so it does not list itself.
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            receipt.files.push_back({fs::relative(entry.path(), repository.installFolder).generic_string(),
                                     static_cast<std::int64_t>(entry.file_size()), std::nullopt});
    local::writeReceipt(receipt, folder / ".vantoril-model.json");
}

// Returns folders as well as files, so a check for emptiness also catches an empty folder left
// behind. The folder itself must exist, or the iterator throws.
std::vector<fs::path> everythingBelow(const fs::path& folder) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) found.push_back(entry.path());
    return found;
}

// The speech is synthesized once for the suite, while each test has its own hub and model root.
// The primary model is offered by the hub; the secondary one is on disk only if a test calls
// installNemotronByHand().
class MeetingReviewTest : public testing::CliTest {
protected:
    static void SetUpTestSuite() {
        spanish_ = new std::vector<float>(ossavin::testing::spokenWords({"hola", "mundo"}, 0.3, 0.0));
    }
    static void TearDownTestSuite() { delete spanish_; }

    test_support::HubServer hub;
    // dir belongs to the base class, so it is already constructed when this initializer uses it.
    fs::path models = dir / "models";

    void SetUp() override {
        // A skip in SetUp also keeps the test body from running.
        if (spanish_->empty()) GTEST_SKIP() << "espeak-ng or sox is missing";
        ossavin::testing::TdtFixtureOptions options;
        options.tokenIds = {10, 11, kBlank};
        options.blankId = kBlank;
        options.encoderHidden = 1024;
        ossavin::testing::ScriptedEncoder words(options, 188);
        words.set(2, kBlank, 10, 1).set(3, 10, 11, 1);
        // Tokens 10 and 11 get the texts hola and mundo, the words a later test searches the
        // output for. The character U+2581 marks the start of a word in such vocabularies.
        ossavin::testing::writeModelSet(dir / "tdt", options, words, {{10, "\u2581hola"}, {11, "\u2581mundo"}});
        hub.addLocalFolder(ossavin::remotePath(ossavin::Repo::parakeetV3), VantorilModels::parakeetV3CoreMLRevision, "",
                           (dir / "tdt").string());
    }

    // Spanish speech every 10 s, tone-free silence between.
    fs::path recording(const std::string& name, double seconds) const {
        const fs::path file = dir / name;
        platform::AudioFileWriter writer(file, platform::AudioContainer::wav, platform::AudioEncoding::pcm16, 16000, 1);
        // One block is 10 seconds at 16000 samples a second. Speech longer than that is cut, and
        // shorter speech leaves zeros behind it.
        std::vector<float> block(160000, 0.0f);
        std::copy(spanish_->begin(), spanish_->begin() + std::min<std::size_t>(spanish_->size(), block.size()),
                  block.begin());
        for (double written = 0; written < seconds; written += 10) {
            // The last block is shortened to fit: 2 seconds write a single piece of 32000 frames,
            // 150 seconds write 15 full blocks.
            const auto frames = static_cast<std::size_t>(std::min(10.0, seconds - written) * 16000);
            writer.writeInterleaved(block.data(), frames);
        }
        writer.close();
        return file;
    }

    // Replaces the dead registry port of the base environment with the loopback hub, and keeps the
    // models inside the test's folder.
    std::map<std::string, std::string> reviewEnvironment() const {
        auto env = environment();
        env["REGISTRY_URL"] = hub.baseUrl();
        env["VANTORIL_MODEL_ROOT"] = models.string();
        return env;
    }

    // Compares the installed memory, not the free memory, with 16 GiB. A machine that passes can
    // still be short of memory during the review, so the tests also look for insufficientMemory in
    // the output.
    static bool machineCanReview() {
        const double memory =
            static_cast<double>(::sysconf(_SC_PHYS_PAGES)) * static_cast<double>(::sysconf(_SC_PAGESIZE));
        return memory >= 16.0 * (1ull << 30);
    }

    static inline std::vector<float>* spanish_ = nullptr;
};

TEST_F(MeetingReviewTest, RefusalsComeBeforeAnyTranscription) {
    const auto audio = recording("short.wav", 2);
    // The cases show the order of the checks. The missing file is reported although its language
    // is invalid too, and the missing secondary model comes up only once the languages have been
    // accepted. Adding en to es asks for a different secondary model than the default does.
    const struct {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"meeting-review"}, "Usage: vantoril meeting-review AUDIO [--language es] [--json]"},
        {{"meeting-review", "a.wav", "b.wav"}, "Usage: vantoril meeting-review AUDIO [--language es] [--json]"},
        {{"meeting-review", "gone.wav", "--language", "xx"}, "File does not exist: " + (dir / "gone.wav").string()},
        {{"meeting-review", audio.string(), "--language", "es,xx"}, "Invalid value for --language: xx"},
        {{"meeting-review", audio.string(), "--language", "en"}, "This language scope has no meeting review model"},
        {{"meeting-review", audio.string()},
         "Meeting review requires the already-installed secondary model local.nemotron-multilingual-latin-2240"},
        {{"meeting-review", audio.string(), "--language", "es,en"},
         "Meeting review requires the already-installed secondary model local.nemotron-multilingual-full-1120"},
    };
    for (const auto& c : cases) {
        // The working folder is the test's, which is how the relative gone.wav turns into the full
        // path in the expected message.
        const auto result = testing::runCli(c.args, {reviewEnvironment(), dir.path()});
        EXPECT_EQ(result.status, 2) << c.error;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "error: " + c.error + "\n");
    }
    // The primary model was never fetched.
    EXPECT_EQ(hub.requestCount(), 0u);
}

TEST_F(MeetingReviewTest, ADeclinedRecordingKeepsItsPrimaryAndPrintsOnlyCounts) {
    installNemotronByHand(models, VantorilModels::nemotronLatin2240);
    // At 20 seconds the recording is too short for a review, so with the secondary model installed
    // the command succeeds and gives shortAudio as the reason.
    const auto audio = recording("short.wav", 20);
    const auto text = testing::runCli({"meeting-review", audio.string()}, {reviewEnvironment()});
    ASSERT_EQ(text.status, 0) << text.err;
    // A pattern is needed only for the elapsed time, which differs between runs; the counts are
    // fixed at 0.
    EXPECT_TRUE(std::regex_match(
        text.out, std::regex(R"(keptPrimary \(shortAudio\): 0 language repair\(s\), 0 deletion recovery/recoveries, )"
                             R"(0 unit\(s\), \d+\.\d s\n)")))
        << text.out;

    const auto json = testing::runCli({"meeting-review", audio.string(), "--json"}, {reviewEnvironment()});
    ASSERT_EQ(json.status, 0) << json.err;
    const auto summary = base::json::parse(json.out).asObject();
    // The exact number of fields makes a newly added one fail here, so that it gets looked at
    // before it can carry transcript text.
    EXPECT_EQ(summary.size(), 14u);
    EXPECT_EQ(summary.at("state").asString(), "keptPrimary");
    EXPECT_EQ(summary.at("skipReason").asString(), "shortAudio");
    EXPECT_EQ(summary.at("secondaryModelID").asString(), VantorilModels::nemotronLatin2240.rawValue);
    EXPECT_EQ(summary.at("reviewTime").asDouble(), 0);
    EXPECT_GT(summary.at("primaryWordCount").asDouble(), 0);
    // The primary transcript is kept, so both word counts must agree, and they are above zero
    // because the primary model did run.
    EXPECT_EQ(summary.at("reviewedWordCount").asDouble(), summary.at("primaryWordCount").asDouble());
    EXPECT_NEAR(summary.at("audioDuration").asDouble(), 20, 0.01);
    // Never a word of the transcript.
    EXPECT_EQ(json.out.find("hola"), std::string::npos);
    EXPECT_EQ(json.out.find("mundo"), std::string::npos);
}

TEST_F(MeetingReviewTest, AReviewRunsUnitByUnitAndLeavesNothingBehind) {
    if (!machineCanReview()) GTEST_SKIP() << "the review policy needs 16 GiB of memory";
    installNemotronByHand(models, VantorilModels::nemotronLatin2240);
    const auto audio = recording("meeting.wav", 150);
    const auto result = testing::runCli({"meeting-review", audio.string(), "--json"}, {reviewEnvironment()});
    ASSERT_EQ(result.status, 0) << result.err;
    const auto summary = base::json::parse(result.out).asObject();
    const std::string state = summary.at("state").asString();
    // Checked before the expectations below, which do not hold for a review that was declined for
    // lack of memory.
    if (summary.at("skipReason").asString() == "insufficientMemory") GTEST_SKIP() << "too little free memory now";
    // Either verdict will do: the test is about the review running through its units, not about
    // what it decides.
    EXPECT_TRUE(state == "improved" || state == "keptPrimary") << result.out;
    EXPECT_GE(summary.at("unitCount").asDouble(), 2);
    EXPECT_GT(summary.at("reviewTime").asDouble(), 0);
    // The child's TMPDIR points here. The streamed part is evaluated only when the check fails, so
    // front() is not called on an empty list.
    EXPECT_TRUE(everythingBelow(dir / "tmp").empty()) << everythingBelow(dir / "tmp").front();
}

TEST_F(MeetingReviewTest, InterruptingAReviewLeavesNoDecodedAudioBehind) {
    if (!machineCanReview()) GTEST_SKIP() << "the review policy needs 16 GiB of memory";
    installNemotronByHand(models, VantorilModels::nemotronLatin2240);
    // Twenty minutes give 120 blocks, to keep the review busy until the signal arrives.
    const auto audio = recording("long.wav", 20 * 60);
    testing::CliProcess process({"meeting-review", audio.string()}, {reviewEnvironment()});
    // The review audio is in use once a decoded sample file of the engine's
    // private folder is mapped; by then its name is already gone.
    const auto reviewAudioMapped = [&] {
        std::ifstream maps("/proc/" + std::to_string(process.pid()) + "/maps");
        // Linux adds "(deleted)" to a mapped file whose name has been removed, so both parts must
        // be on the same line.
        for (std::string line; std::getline(maps, line);)
            if (line.find("/vantoril-audio-") != std::string::npos && line.ends_with("(deleted)")) return true;
        return false;
    };
    if (!test_support::pollUntil(reviewAudioMapped, test_support::kMachineBound, std::chrono::milliseconds(5))) {
        // Without the mapping, the output of the finished process tells a refusal for lack of
        // memory, which skips the test, from a real failure.
        const auto result = process.wait();
        if (result.out.find("insufficientMemory") != std::string::npos) GTEST_SKIP() << "too little free memory now";
        FAIL() << "the review never mapped its audio: " << result.out << result.err;
    }
    std::vector<fs::path> files;
    // Folders are allowed while the review runs, so only regular files count here.
    for (const auto& path : everythingBelow(dir / "tmp"))
        if (fs::is_regular_file(path)) files.push_back(path);
    // A hard end now would leave no decoded speech: no file has a name.
    EXPECT_TRUE(files.empty()) << files.front();
    process.signal(SIGINT);
    const auto result = process.wait();
    // Status 2 shows that the tool handled the interrupt and exited by itself; death by the signal
    // would give -1.
    EXPECT_EQ(result.status, 2) << result.out;
    EXPECT_EQ(result.out, "");
    // Stricter than the check during the run: after the exit the folders must be gone as well.
    EXPECT_TRUE(everythingBelow(dir / "tmp").empty()) << everythingBelow(dir / "tmp").front();
}

}  // namespace
}  // namespace vantoril::cli
