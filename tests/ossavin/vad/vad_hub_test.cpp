// The detectors' models fetched from a loopback model hub into the models
// root of the test's download context: the Silero model with the load
// recovery that purges a damaged folder and downloads once more, and the
// FSMN pair with its forced download.

#include <gtest/gtest.h>

#include "fsmn_fixture.h"
#include "ossavin/asr/parakeet/asr_error.h"
#include "ossavin/download/hub_fixture.h"
#include "ossavin/download/model_names.h"
#include "ossavin/download/repo.h"
#include "ossavin/vad/fsmn_vad.h"
#include "ossavin/vad/vad_manager.h"
#include "silero_fixture.h"
#include "support/mlrt/model_folder.h"

namespace ossavin {
namespace {

namespace fs = std::filesystem;

// Each test fills a temporary source folder with model files, publishes it through the hub fixture
// and loads a detector with the fixture's download context, so files travel from source through
// the hub to modelsRoot and into a running model. The assertions then look at the files under
// modelsRoot, at the log for traces of the recovery path and at the errors thrown. Anything
// planted in the cache has to be there before the load.
class VadHubTest : public testing::HubTest {
protected:
    void serveSilero() {
        testing::writeSileroModel(source.path() / std::string(ModelNames::VAD::sileroVadFile),
                                  testing::SileroWeights::energyFollowing(0.01f));
        serveFolder(Repo::vad, source.path());
    }
    fs::path sileroFolder() const { return context.modelsRoot / "silero-vad"; }

    mlrt::testing::TempDir source;
};

TEST_F(VadHubTest, TheSileroModelIsDownloadedIntoItsRepositoryFolderAndRuns) {
    serveSilero();
    const auto vad = VadManager::load(VadConfig{0.5f, false, mlrt::ComputeUnits::cpuOnly}, context);
    EXPECT_TRUE(fs::exists(sileroFolder() / std::string(ModelNames::VAD::sileroVadFile) / "model.mil"));
    EXPECT_TRUE(vad->isAvailable());
    EXPECT_FALSE(vad->processChunk(std::vector<float>(4096, 0.0f)).isVoiceActive);
    EXPECT_FALSE(log->contains("Deleting cache and re-downloading"));
}

TEST_F(VadHubTest, ADamagedCachedModelIsPurgedAndDownloadedOnceMore) {
    serveSilero();
    const fs::path cached = sileroFolder() / std::string(ModelNames::VAD::sileroVadFile);
    // A broken program already sitting in the cache makes the first load fail, which is what sets
    // off the recovery.
    testing::writeAll(cached / "model.mil", "program(1.3) { damaged");
    // This stray file lies beside the model folder, not inside it, so its disappearance shows that
    // the whole repository folder is purged.
    testing::writeAll(sileroFolder() / "left-over.bin", "x");
    const auto vad = VadManager::load(VadConfig{}, context);
    EXPECT_TRUE(log->contains("First load failed"));
    EXPECT_TRUE(log->contains("Deleting cache and re-downloading"));
    EXPECT_FALSE(fs::exists(sileroFolder() / "left-over.bin"));
    // The planted text contains no lstm, so finding that word proves the file was replaced by the
    // one from the hub.
    EXPECT_NE(testing::readAll(cached / "model.mil").find("lstm"), std::string::npos);
    EXPECT_TRUE(vad->isAvailable());
}

TEST_F(VadHubTest, AModelThatFailsAgainAfterTheFreshDownloadIsThrown) {
    // The hub's own copy is broken here, so the fresh download fails in the same way and the error
    // reaches the caller.
    testing::writeAll(source.path() / std::string(ModelNames::VAD::sileroVadFile) / "model.mil", "not a program");
    serveFolder(Repo::vad, source.path());
    EXPECT_ANY_THROW(VadManager::load(VadConfig{}, context));
    EXPECT_TRUE(log->contains("Deleting cache and re-downloading"));
}

TEST_F(VadHubTest, TheFsmnPairIsDownloadedOnceAndAgainWhenForced) {
    testing::writeFsmnModels(source.path());
    serveFolder(Repo::fsmnVad, source.path());
    const auto vad = FsmnVadManager::load(context);
    const fs::path folder = FsmnVadModels::repositoryFolder(context);
    EXPECT_EQ(folder, context.modelsRoot / "fsmn-vad");
    EXPECT_TRUE(FsmnVadModels::modelsExist(folder));
    EXPECT_TRUE(vad->detect(std::vector<float>(16000, 0.0f)).empty());

    // The marker tells the two kinds of download apart: a plain one keeps the existing folder and
    // the marker with it, while a forced one clears the folder first.
    testing::writeAll(folder / "stale.txt", "x");
    EXPECT_EQ(FsmnVadModels::download(context), folder);
    EXPECT_TRUE(fs::exists(folder / "stale.txt"));
    EXPECT_EQ(FsmnVadModels::download(context, true), folder);
    EXPECT_FALSE(fs::exists(folder / "stale.txt"));
    EXPECT_TRUE(FsmnVadModels::modelsExist(folder));
}

TEST_F(VadHubTest, NoModelsFolderIsRefusedBeforeAnyDownload) {
    serveSilero();
    for (const fs::path& root : {fs::path(), fs::path("relative/Models")}) {
        SCOPED_TRACE(root.string());
        context.modelsRoot = root;
        try {
            VadManager::load(VadConfig{}, context);
            ADD_FAILURE() << "loaded";
        } catch (const VadError& error) {
            EXPECT_EQ(error.kind(), VadError::Kind::noModelsFolder);
        }
        EXPECT_THROW(FsmnVadModels::download(context), ASRError);
    }
    // An accepted relative root would create "relative" in the working directory, and an empty
    // root would put "silero-vad" there, so neither may exist afterwards.
    EXPECT_FALSE(fs::exists("relative"));
    EXPECT_FALSE(fs::exists("silero-vad"));
}

}  // namespace
}  // namespace ossavin
