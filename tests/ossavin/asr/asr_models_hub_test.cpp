// A tiny Parakeet v3 set served by the loopback hub: download, load with the
// hub's recovery, and transcription with the loaded set.

#include <gtest/gtest.h>

#include <cmath>

#include "ossavin/asr/parakeet/asr_manager.h"
#include "ossavin/asr/parakeet/asr_models.h"
#include "ossavin/download/hub_fixture.h"
#include "ossavin/download/model_hub.h"
#include "support/mlrt/model_folder.h"
#include "tdt_fixture.h"

namespace ossavin {
namespace {

namespace fs = std::filesystem;

// Each test starts with a complete model set already offered by the hub. SetUp writes it into a
// temporary folder of its own, apart from the folders the tests load into, and serve() then
// registers its files one by one under the v3 repository's path and revision.
class ParakeetHubTest : public testing::ProcessHubTest {
protected:
    void SetUp() override {
        ProcessHubTest::SetUp();
        testing::TdtFixtureOptions o;
        // 8192 is the blank id of version 3, so it has to be among the ids the tiny models can
        // produce.
        o.tokenIds = {10, 11, 8192};
        o.encoderHidden = 1024;
        testing::ScriptedEncoder speech(o, 188);
        // The two entries form a chain, from the blank 8192 to 10 and from 10 to 11. The pieces
        // written below turn it into "hello world", the text the transcription test expects.
        speech.set(2, 8192, 10, 2).set(5, 10, 11, 2);
        testing::writeModelSet(source.path() / "set", o, speech, {{10, "\u2581hello"}, {11, "\u2581world"}});
        serve(source.path() / "set");
    }

    void serve(const fs::path& folder) {
        const std::string repo = remotePath(Repo::parakeetV3);
        const std::string rev = revision(Repo::parakeetV3);
        // The walk is recursive because a compiled model such as JointDecisionv3.mlmodelc is a
        // directory; only the regular files inside it are served.
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            if (!entry.is_regular_file()) continue;
            // The hub knows files by their path relative to the set, with forward slashes on any
            // platform.
            std::string relative = fs::relative(entry.path(), folder).generic_string();
            hub.addFile(repo, rev, relative, test_support::bytesFile(testing::readAll(entry.path())));
        }
    }

    mlrt::testing::TempDir source;
};

// At 16 kHz a step of 0.17 radians per sample is a tone of about 433 Hz, so tone(16000) is one
// second of sound.
std::vector<float> tone(std::size_t n) {
    std::vector<float> s(n);
    for (std::size_t i = 0; i < n; ++i) s[i] = 0.1f * static_cast<float>(std::sin(0.17 * static_cast<double>(i)));
    return s;
}

TEST_F(ParakeetHubTest, DownloadsLoadsAndTranscribes) {
    const fs::path folder = root / folderName(Repo::parakeetV3);
    fs::path downloaded = AsrModels::download(folder);
    EXPECT_EQ(downloaded, folder);
    EXPECT_TRUE(AsrModels::modelsExist(folder, AsrModelVersion::v3, ParakeetEncoderPrecision::int8));

    // Present now: a second download touches no network.
    hub.clearRequests();
    AsrModels::download(folder);
    EXPECT_EQ(hub.requestCount(), 0u);

    // Forced: every group is fetched and loaded again beside the folder,
    // which is then replaced whole.
    testing::writeAll(folder / "stale.txt", "left over");
    EXPECT_EQ(AsrModels::download(folder, true), folder);
    // The counter still stood at zero after the unforced call, so whatever it shows here was
    // requested by the forced one.
    EXPECT_GT(hub.requestCount(), 0u);
    EXPECT_FALSE(fs::exists(folder / "stale.txt"));
    EXPECT_TRUE(AsrModels::modelsExist(folder, AsrModelVersion::v3, ParakeetEncoderPrecision::int8));

    AsrModels set = AsrModels::load(folder);
    EXPECT_EQ(set.version, AsrModelVersion::v3);
    EXPECT_FALSE(set.ctcHead);
    auto manager = AsrManager::create({}, set);
    // The state takes its layer count from the manager, so that it fits the decoder that was just
    // loaded.
    auto state = TdtDecoderState::make(manager->decoderLayerCount());
    EXPECT_EQ(manager->transcribe(tone(16000), state).text, "hello world");
}

TEST_F(ParakeetHubTest, LoadFetchesWhatIsMissingAndReportsAMissingVocabulary) {
    const fs::path folder = root / folderName(Repo::parakeetV3);
    // A directory whose last component is not the repository folder still
    // loads from the repository folder beside it.
    AsrModels set = AsrModels::load(root / "anything");
    EXPECT_TRUE(fs::exists(folder / "JointDecisionv3.mlmodelc"));
    EXPECT_EQ(set.vocabulary.at(11), "\u2581world");

    fs::remove(folder / "parakeet_vocab.json");
    // The vocabulary must go from the hub as well as from the folder; with only the local copy
    // gone, load could fetch it again and would not fail.
    hub.removeFile(remotePath(Repo::parakeetV3), revision(Repo::parakeetV3), "parakeet_vocab.json");
    try {
        AsrModels::load(folder);
        // Reached only when load returns normally. FAIL() records a failure and leaves the test,
        // so the handler below sees nothing but errors from load.
        FAIL();
    } catch (const AsrModelsError& e) {
        EXPECT_EQ(e.kind(), AsrModelsError::Kind::modelNotFound);
        EXPECT_NE(std::string(e.what()).find("parakeet_vocab.json"), std::string::npos);
    }
}

// The fused set is written to its own folder and registered under another repository, so it does
// not mix with the v3 set that SetUp already serves. Its blank id, encoder width and layer count
// all differ from the v3 fixture.
TEST_F(ParakeetHubTest, FusedSetLoadsWithoutACtcHeadWhenNoneIsAvailable) {
    testing::TdtFixtureOptions o;
    o.tokenIds = {10, 11, 1024};
    o.blankId = 1024;
    o.encoderHidden = 512;
    o.decoderLayers = 1;
    testing::ScriptedEncoder speech(o, 188);
    speech.set(2, 1024, 10, 2).set(5, 10, 11, 2);
    testing::ModelSetFiles files;
    files.encoder = "";
    files.joint = "JointDecision.mlmodelc";
    const fs::path set = source.path() / "fused";
    testing::writeModelSet(set, o, speech, {{10, "\u2581hello"}, {11, "\u2581world"}}, files);
    for (const auto& entry : fs::recursive_directory_iterator(set))
        if (entry.is_regular_file())
            hub.addFile(remotePath(Repo::parakeetTdtCtc110m), revision(Repo::parakeetTdtCtc110m),
                        fs::relative(entry.path(), set).generic_string(),
                        test_support::bytesFile(testing::readAll(entry.path())));

    AsrModels models =
        AsrModels::load(root / folderName(Repo::parakeetTdtCtc110m), std::nullopt, AsrModelVersion::tdtCtc110m);
    EXPECT_FALSE(models.encoder);
    EXPECT_FALSE(models.ctcHead);
    EXPECT_FALSE(models.usesSplitFrontend());
    std::size_t warnings = 0;
    // rfind with position 0 can match only at the start of the message, which makes it a prefix
    // test. The count must be exactly one: the missing head is reported once and loading carries
    // on.
    for (const auto& message : log->messages())
        if (message.rfind("CTC head model not available: ", 0) == 0) ++warnings;
    EXPECT_EQ(warnings, 1u);

    auto manager = AsrManager::create({}, models);
    EXPECT_EQ(manager->decoderLayerCount(), 1);
    auto state = TdtDecoderState::make(1);
    EXPECT_EQ(manager->transcribe(tone(16000), state).text, "hello world");
}

}  // namespace
}  // namespace ossavin
