// The end-of-utterance and Nemotron variants fetch their model folders from
// the loopback hub through a download context, into the folder of their
// repository, and stream with what they fetched.

#include <gtest/gtest.h>

#include "../streaming/streaming_fixture.h"
#include "ossavin/asr/streaming/eou/streaming_eou_asr_manager.h"
#include "ossavin/asr/streaming/nemotron/streaming_nemotron_asr_manager.h"
#include "ossavin/download/hub_fixture.h"
#include "ossavin/download/repo.h"
#include "ossavin/streaming_variants/streaming_model_variant.h"
#include "support/common/temp_dir.h"

namespace ossavin {
namespace {

namespace fs = std::filesystem;
using V = StreamingModelVariant;

// Each test walks a table of variants. For every row it writes a generated model set under
// source_, registers those files with the hub through serve(), and has the manager made for that
// variant download them into context.modelsRoot. It then checks that the files landed in the
// expected folder and that streamed audio gives the expected text. The hub and context come from
// the base fixture and are shared by all rows of a test, and serve() has to run before
// loadModels(), which fetches what was registered.
class StreamingVariantFolders : public testing::HubTest {
protected:
    // Serves `set` as the repository's files (below its folder in the shared
    // remote repository when it has one).
    void serve(Repo repository, const fs::path& set) {
        // With a subpath of "x", tokenizer.json is registered as "x/tokenizer.json"; without one
        // the prefix is empty and the file sits at the repository's root.
        const std::string prefix = subPath(repository) ? *subPath(repository) + "/" : "";
        for (const auto& entry : fs::recursive_directory_iterator(set)) {
            if (!entry.is_regular_file()) continue;
            // The path is taken relative to the set, so the temporary folder's own location never
            // reaches the hub, and generic_string() keeps forward slashes on every platform.
            hub.addFile(remotePath(repository), revision(repository),
                        prefix + fs::relative(entry.path(), set).generic_string(),
                        test_support::bytesFile(testing::readAll(entry.path())));
        }
    }
    // Each row writes to its own subfolder here, so serving one set does not pick up another row's
    // files.
    test_support::TempDir source_;
};

TEST_F(StreamingVariantFolders, NemotronVariantsLoadTheirOwnFolders) {
    struct Row {
        V variant;
        std::int64_t chunkMelFrames;
        std::string folder;
    };
    // The frame counts follow the chunk lengths at 10 ms a frame: 56 frames make 560 ms, 224 make
    // 2240 ms.
    for (const Row& row : std::vector<Row>{{V::nemotron560ms, 56, "nemotron-streaming/560ms"},
                                           {V::nemotron1120ms, 112, "nemotron-streaming/1120ms"},
                                           {V::nemotron2240ms, 224, "nemotron-streaming/2240ms"}}) {
        SCOPED_TRACE(row.folder);
        testing::NemotronFixtureOptions options;
        options.chunkMelFrames = row.chunkMelFrames;
        // The repository holds a preprocessor and the fused network too; the
        // download layer fetches and checks the repository's whole set.
        options.fused = true;
        const fs::path set = source_.path() / row.folder;
        testing::writeNemotronModelSet(set, options);
        // The decoder bundle doubles as the preprocessor. A bundle is a directory, so the copy is
        // recursive to bring nested folders along.
        fs::copy(set / "decoder.mlmodelc", set / "preprocessor.mlmodelc", fs::copy_options::recursive);
        serve(repo(row.variant), set);

        // The cast yields null if the factory returns another manager type; the assertion then
        // leaves the whole test, later rows included, before the pointer is used.
        auto manager = std::dynamic_pointer_cast<StreamingNemotronAsrManager>(createManager(row.variant));
        ASSERT_TRUE(manager);
        manager->loadModels(context, std::nullopt);
        const fs::path local = context.modelsRoot / row.folder;
        EXPECT_TRUE(fs::exists(local / "encoder" / "encoder_int8.mlmodelc" / "model.mil"));
        EXPECT_TRUE(fs::exists(local / "tokenizer.json"));
        EXPECT_TRUE(fs::exists(local / "metadata.json")) << "fetched beside the required files";
        EXPECT_EQ(manager->displayName(), std::string(displayName(row.variant)));
        manager->appendSamples(testing::toneBursts(0.3, {{0.5, 0.6}}));
        EXPECT_TRUE(manager->usesFusedDecoderJoint());
        EXPECT_EQ(manager->finish(), "xord");
    }
}

TEST_F(StreamingVariantFolders, EndOfUtteranceVariantsLoadTheirOwnFolders) {
    struct Row {
        V variant;
        testing::EouFixtureOptions options;
    };
    for (const Row& row : std::vector<Row>{{V::parakeetEou160ms, testing::eouOptions(17, 3, 4, 16, 2)},
                                           {V::parakeetEou320ms, testing::eouOptions(64, 5, 8, 9, 4)},
                                           {V::parakeetEou1280ms, testing::eouOptions(129, 16, 8, 16, 16)}}) {
        const Repo repository = repo(row.variant);
        SCOPED_TRACE(folderName(repository));
        // The same folder name is used for the generated set and, further down, for the expected
        // download location.
        const fs::path set = source_.path() / folderName(repository);
        testing::writeEouModelSet(set, row.options);
        serve(repository, set);

        auto manager = std::dynamic_pointer_cast<StreamingEouAsrManager>(createManager(row.variant));
        ASSERT_TRUE(manager);
        manager->loadModels(context, std::nullopt);
        // The end-of-utterance base folder comes before the repository's own.
        const fs::path local = context.modelsRoot / "parakeet-eou-streaming" / folderName(repository);
        EXPECT_TRUE(fs::exists(local / "streaming_encoder.mlmodelc" / "model.mil"));
        EXPECT_TRUE(fs::exists(local / "vocab.json"));
        auto audio = testing::toneBursts(0.3, {{0.5, 2.0}});
        for (std::size_t at = 0; at < audio.size(); at += 4000) {
            // The last piece is cut to what remains, since a subspan past the end is undefined:
            // 10000 samples would go in as 4000, 4000 and 2000.
            manager->appendSamples(std::span(audio).subspan(at, std::min<std::size_t>(4000, audio.size() - at)));
            manager->processBufferedAudio();
        }
        EXPECT_EQ(manager->finish(), "word");
    }
}

}  // namespace
}  // namespace ossavin
