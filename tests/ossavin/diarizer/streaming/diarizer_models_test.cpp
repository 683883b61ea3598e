/*
 * Checks how the diarizer's two models are downloaded, loaded and configured, with a loopback hub
 * in place of a remote one. DiarizerHub writes scripted models to a temporary folder, registers
 * them under the repository's remote path and offers a context that points at the hub. The
 * download test sends that context through several target folders and looks at where the files
 * land. The load test leaves the hub out, reads local folders and then checks the compute units
 * chosen for a given environment.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <type_traits>

#include "ossavin/diarizer/streaming/diarizer_models.h"
#include "ossavin/download/repo.h"
#include "support/diarizer_models/scripted_diarizer_models.h"
#include "support/hub_server/hub_server.h"
#include "support/mlrt/model_folder.h"

namespace ossavin {
namespace {

namespace fs = std::filesystem;
using namespace ossavin::testing;

// Callers may name the family type; there is nothing to make of it.
static_assert(std::is_empty_v<CoreMLDiarizer> && !std::is_default_constructible_v<CoreMLDiarizer>);

// The diarizer's repository on a loopback hub, holding both scripted models.
struct DiarizerHub {
    // Declared first so that it is destroyed last: the hub is gone before the folder its files
    // came from.
    mlrt::testing::TempDir dir;
    test_support::HubServer hub;
    DownloadContext context;

    DiarizerHub() {
        // The models are written first because an ofstream creates no folders: coremldata.bin can
        // only go into a model folder that already exists.
        writeScriptedSegmentationModel(dir.path() / "src" / "pyannote_segmentation.mlmodelc");
        writeScriptedEmbeddingModel(dir.path() / "src" / "wespeaker_v2.mlmodelc");
        // A published compiled model carries its description in coremldata.bin too.
        for (const char* name : {"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"})
            std::ofstream(dir.path() / "src" / name / "coremldata.bin") << "description";
        for (const char* name : {"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"})
            hub.addLocalFolder(remotePath(Repo::diarizer), revision(Repo::diarizer), name,
                               (dir.path() / "src" / name).string());
        context.baseURL = hub.baseUrl();
        context.modelsRoot = dir.path() / "root";
        context.temporaryDirectory = dir.path() / "tmp";
    }
};

// Where the repository lands for each way of naming a folder: inside what
// the caller named, never beside it.
TEST(DiarizerModels, DownloadsIntoTheFolderTheCallerNamed) {
    struct Case {
        const char* name;
        std::optional<fs::path> to;
        fs::path expected;
        // Where a wrongly joined path would land: beside the named folder, or in the repository
        // name nested inside itself.
        fs::path neverCreated;
    };
    DiarizerHub h;
    const fs::path d = h.dir.path();
    // A target already ending in speaker-diarization is taken as it is, while "mine" gets that
    // name appended. The three targets share no repository folder, so files from one case cannot
    // satisfy the next.
    const Case cases[] = {
        {"models root", std::nullopt, d / "root" / "speaker-diarization", d / "speaker-diarization"},
        {"the repository folder itself", d / "a" / "speaker-diarization", d / "a" / "speaker-diarization",
         d / "a" / "speaker-diarization" / "speaker-diarization"},
        {"another folder", d / "b" / "mine", d / "b" / "mine" / "speaker-diarization", d / "b" / "speaker-diarization"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const DiarizerModels models = DiarizerModels::download(h.context, c.to);
        EXPECT_TRUE(fs::exists(c.expected / "pyannote_segmentation.mlmodelc" / "model.mil"));
        EXPECT_TRUE(fs::exists(c.expected / "wespeaker_v2.mlmodelc" / "model.mil"));
        EXPECT_FALSE(fs::exists(c.neverCreated));
        // Stops here on a null model, since the next lines dereference both.
        ASSERT_TRUE(models.segmentationModel && models.embeddingModel);
        EXPECT_NE(models.segmentationModel->description().output("segments"), nullptr);
        EXPECT_NE(models.embeddingModel->description().output("embedding"), nullptr);
        EXPECT_GE(models.compilationDuration, 0.0);
    }
    EXPECT_EQ(DiarizerModels::defaultModelsDirectory(h.context), d / "root" / "speaker-diarization");

    // Without a models root and without a folder there is nowhere to go.
    DownloadContext noRoot = h.context;
    noRoot.modelsRoot.clear();
    EXPECT_ANY_THROW(DiarizerModels::download(noRoot));
}

TEST(DiarizerModels, LoadsLocalFoldersAndPicksComputeUnitsFromTheEnvironment) {
    mlrt::testing::TempDir dir;
    const auto models = DiarizerModels::load(writeScriptedSegmentationModel(dir.path() / "s.mlmodelc"),
                                             writeScriptedEmbeddingModel(dir.path() / "e.mlmodelc"));
    EXPECT_NE(models.segmentationModel->description().input("audio"), nullptr);
    // s.mlmodelc was loaded just above, so only the absent embedding folder can make this fail.
    EXPECT_ANY_THROW(DiarizerModels::load(dir.path() / "s.mlmodelc", dir.path() / "missing.mlmodelc"));

    // The environment is passed in as a map, so the machine's own CI variable has no influence on
    // either result.
    EXPECT_EQ(DiarizerModels::defaultConfiguration(base::fs::Environment::fromMap({{"CI", ""}})).computeUnits,
              mlrt::ComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(DiarizerModels::defaultConfiguration(base::fs::Environment::fromMap({})).computeUnits,
              mlrt::ComputeUnits::all);
    EXPECT_EQ(DiarizerModels::requiredModelNames(),
              (std::set<std::string>{"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}));
}

}  // namespace
}  // namespace ossavin
