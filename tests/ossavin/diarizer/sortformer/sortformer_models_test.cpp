/*
 * Checks model loading and single-chunk inference on small generated models whose probabilities
 * can be worked out by hand. The tests write a model folder into a temporary directory, load it
 * through SortformerModels and compare outputs or parsed metadata with known values. The hub test
 * serves such a folder from a local server and follows it through download, a damaged cache and a
 * second download. The compute unit test needs no model, only configurations and memory sizes.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "ossavin/diarizer/sortformer/sortformer_models.h"
#include "ossavin/download/repo.h"
#include "sortformer_model_writer.h"
#include "support/hub_server/hub_server.h"
#include "support/mlrt/model_folder.h"

namespace ossavin {
namespace {

using testing::tinySortformerConfig;
using testing::writeSortformerModel;

// A chunk of 32 mel frames: frames 0..7 loud in the low bands, 8..15 in the high ones, the rest silent.
std::vector<float> toneChunk() {
    // Values are stored frame by frame, 128 bands each. At -16 in both band groups a frame's
    // probabilities are about 0.002, so it counts as silent.
    std::vector<float> chunk(32 * 128, -16.0f);
    // Band 10 lies in the low group (0 to 23) and band 90 below in the high group (64 and up). One
    // loud band is enough because the model takes the maximum.
    for (int t = 0; t < 8; ++t) chunk[static_cast<std::size_t>(t) * 128 + 10] = 3.0f;
    for (int t = 8; t < 16; ++t) chunk[static_cast<std::size_t>(t) * 128 + 90] = 3.0f;
    return chunk;
}

TEST(SortformerModels, RunsOneChunkWithHalfPrecisionEmbeddingsAndCompactedRows) {
    mlrt::testing::TempDir dir;
    const auto config = tinySortformerConfig();
    const auto models = SortformerModels::load(config, writeSortformerModel(dir.path() / "m.mlmodelc", config));
    EXPECT_EQ(models.embeddedConfig(), (SortformerModels::EmbeddedConfig{2, 1, 1, 4, 16}));

    // One cache row (speaker 1's embedding) and an empty FIFO, then the chunk.
    std::vector<float> cache(512, 0.0f);
    // Levels (-16, 3) give speaker 1 sigmoid(4) × sigmoid(9.5), about 0.98. The vector holds
    // exactly one 512-value row, matching the cache length of 1 passed below.
    cache[0] = -16.0f;
    cache[1] = 3.0f;
    const auto out = models.runMainModel(toneChunk(), 30, cache, 1, {}, 0);
    EXPECT_EQ(out.chunkLength, 4);  // ceil(30 / 8)
    ASSERT_GE(out.chunkEmbeddings.size(), 4u * 512u);
    // The value 3 is exact in half precision, so the round trip through fp16 loses nothing. Index
    // 512 + 1 is the second value of row 1, the upper-band level.
    EXPECT_FLOAT_EQ(out.chunkEmbeddings[0], 3.0f);
    EXPECT_FLOAT_EQ(out.chunkEmbeddings[512 + 1], 3.0f);
    // Row 0 is the cache row (speaker 1), rows 1 and 2 the chunk's first two frames.
    ASSERT_GE(out.predictions.size(), 3u * 4u);
    // Predictions have 4 values per row, so the index is row × 4 + speaker. Without compaction,
    // row 1 would be an unused cache row and not the low tone.
    EXPECT_GT(out.predictions[1], 0.9f);
    EXPECT_GT(out.predictions[4 + 0], 0.9f);
    EXPECT_LT(out.predictions[4 + 1], 0.1f);
    EXPECT_GT(out.predictions[8 + 1], 0.9f);

    // A longer chunk is cut to the input's size; a shorter one leaves zeros
    // (g = 0 gives both speakers sigmoid(2.5) / 2 < 0.5).
    const auto cut = models.runMainModel(std::vector<float>(64 * 128, -16.0f), 32, {}, 0, {}, 0);
    // With no cache or FIFO rows, row 0 is the chunk's first frame: sigmoid(-5.5) × 0.5 = 0.002.
    EXPECT_LT(cut.predictions[0], 0.1f);
    const auto padded = models.runMainModel(std::vector<float>(8 * 128, -16.0f), 8, {}, 0, {}, 0);
    // Row 2 covers mel frames 16 to 23, past the 8 supplied. Its zeros give sigmoid(2.5) / 2 =
    // 0.924 / 2 = 0.462, where silence at -16 would give 0.002.
    EXPECT_NEAR(padded.predictions[4 * 2], 0.462f, 0.01f);
}

TEST(SortformerModels, EmbeddedGeometryParsesOnlyWholeNumbers) {
    mlrt::testing::TempDir dir;
    const auto config = tinySortformerConfig();
    struct Case {
        const char* json;
        std::optional<SortformerModels::EmbeddedConfig> want;
    };
    // A leading plus sign is accepted, but "6.0" is not, and one unusable or absent value makes
    // the whole result empty even when the other four are good.
    const Case cases[] = {
        {R"({"chunk_len": "6", "chunk_left_context": "+1", "chunk_right_context": "7", "fifo_len": "40", "spkcache_len": "188"})",
         SortformerModels::EmbeddedConfig{6, 1, 7, 40, 188}},
        {R"({"chunk_len": "6.0", "chunk_left_context": "1", "chunk_right_context": "7", "fifo_len": "40", "spkcache_len": "188"})",
         std::nullopt},
        {R"({"chunk_len": "", "chunk_left_context": "1", "chunk_right_context": "7", "fifo_len": "40", "spkcache_len": "188"})",
         std::nullopt},
        {R"({"chunk_left_context": "1", "chunk_right_context": "7", "fifo_len": "40", "spkcache_len": "188"})",
         std::nullopt},
    };
    int i = 0;
    for (const Case& c : cases) {
        testing::SortformerModelOptions options;
        options.metadataJson = c.json;
        // Each case gets its own folder, so no case can read files left by another.
        const auto folder =
            writeSortformerModel(dir.path() / ("m" + std::to_string(i++) + ".mlmodelc"), config, options);
        // The first case's geometry differs from the configuration passed to load, so this also
        // shows that embeddedConfig reports what the folder says and that a mismatch does not stop
        // loading.
        EXPECT_EQ(SortformerModels::load(config, folder).embeddedConfig(), c.want) << c.json;
    }
}

TEST(SortformerModels, ComputeUnitPolicy) {
    using ModelNames::Sortformer::ModelPrecision;
    // The 64-bit type matters: 8 × 2^30 does not fit in 32 bits.
    const std::uint64_t gib = std::uint64_t{1} << 30;
    auto high = SortformerSettings::highContextV2_1();
    // Evaluated from left to right, this is 7.9 GiB; dividing 79 by 10 first would give 7. With
    // the next line it brackets the limit, and exactly 8 GiB already counts as enough.
    EXPECT_EQ(SortformerModels::recommendedComputeUnits(high, gib * 79 / 10), mlrt::ComputeUnits::cpuOnly);
    EXPECT_EQ(SortformerModels::recommendedComputeUnits(high, gib * 8), mlrt::ComputeUnits::all);
    // The same context length with palettized weights is allowed all units at 4 GiB, so the memory
    // limit depends on precision as well as on context.
    high.precision = ModelPrecision::palettized;
    EXPECT_EQ(SortformerModels::recommendedComputeUnits(high, gib * 4), mlrt::ComputeUnits::all);
    EXPECT_EQ(SortformerModels::recommendedComputeUnits(SortformerSettings::fastV2_1(), gib), mlrt::ComputeUnits::all);
    EXPECT_EQ(SortformerModels::defaultConfiguration(true).computeUnits, mlrt::ComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(SortformerModels::defaultConfiguration(false).computeUnits, mlrt::ComputeUnits::all);
}

// The hub loader fetches the variant's file into the repository folder;
// a corrupt cached copy is purged and fetched again.
TEST(SortformerModels, LoadsFromTheHubAndRecoversFromACorruptCache) {
    mlrt::testing::TempDir dir;
    test_support::HubServer hub;
    auto config = tinySortformerConfig();
    // The variant only supplies the file name to request. The geometry stays tiny, so the served
    // model is the small generated one under a published name.
    config.modelVariant = ModelNames::Sortformer::Variant::fastV2_1;
    const std::string file = ModelNames::Sortformer::fileName(*config.modelVariant, config.precision);
    const auto source = writeSortformerModel(dir.path() / "source" / "m.mlmodelc", config);
    ASSERT_GT(hub.addLocalFolder(remotePath(Repo::sortformer), revision(Repo::sortformer), file, source.string()), 0u);
    // Cache and temporary files both go under the test's own directory, so a copy from an earlier
    // run cannot satisfy the first load.
    DownloadContext context;
    context.baseURL = hub.baseUrl();
    context.modelsRoot = dir.path() / "models";
    context.temporaryDirectory = dir.path() / "tmp";

    EXPECT_NO_THROW(SortformerModels::loadFromHub(context, config));
    const auto cached = context.modelsRoot / folderName(Repo::sortformer) / file / "model.mil";
    // Opening a file for writing creates it if absent, so without this check a wrong path could go
    // unnoticed and the second load would use an undamaged cache.
    ASSERT_TRUE(std::filesystem::exists(cached));
    { std::ofstream(cached, std::ios::trunc) << "not a program"; }
    // Only the program text was damaged and coremldata.bin is still there, so a check for that
    // file alone would accept the folder. Geometry being present shows that a working copy was
    // loaded.
    const auto models = SortformerModels::loadFromHub(context, config);
    EXPECT_TRUE(models.embeddedConfig().has_value());

    auto custom = config;
    // Without a variant there is no published file to ask for, so the loader must throw. If it
    // returns, ADD_FAILURE reports it; an exception of another type escapes the handler and fails
    // the test too.
    custom.modelVariant.reset();
    try {
        SortformerModels::loadFromHub(context, custom);
        ADD_FAILURE() << "loaded";
    } catch (const SortformerError& e) {
        EXPECT_STREQ(e.what(), "Failed to load Sortformer model: Unsupported Sortformer configuration");
    }
}

}  // namespace
}  // namespace ossavin
