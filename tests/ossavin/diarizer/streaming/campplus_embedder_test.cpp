/*
 * Checks how audio becomes a 192-value voice vector of length 1, and how the two models behind it
 * are found, loaded and downloaded. Small models with known arithmetic are written to a temporary
 * folder. Loading opens both, embedding runs the audio through the preprocessor and then the
 * network, and cosine scores two results. The download test publishes the same folders on a local
 * hub and follows one models root through a first fetch, a reuse, a failed forced fetch and a
 * successful one, so its steps depend on their order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "base/log/capture_log_sink.h"
#include "base/log/log_sink.h"
#include "ossavin/asr/parakeet/asr_error.h"
#include "ossavin/diarizer/streaming/campplus_embedder.h"
#include "ossavin/download/repo.h"
#include "support/hub_server/hub_server.h"
#include "support/mlrt/model_folder.h"
#include "tones.h"

namespace ossavin {
namespace {

namespace fs = std::filesystem;
using namespace ossavin::testing;
using ::testing::HasSubstr;

// CAM++ stand-ins with the real names and features. The preprocessor's
// features are the waveform scaled back to -1...1; the network's embedding
// is [mean square, mean] of the features times a fixed 2 × 192 matrix, so
// silence gives zeros and a damaged sample gives values that are not numbers.
void writeCampPlus(const fs::path& folder, bool preprocessor = true, bool network = true) {
    // Either model can be left out, which lets a test build an incomplete folder or add the second
    // model later without touching the first.
    if (preprocessor) {
        // 1/32768 is a power of two, so the hexadecimal form carries it into the program text
        // without rounding.
        const std::string mil = mlrt::testing::program("tensor<fp32, [1, ?]> waveform",
                                                       "tensor<fp32, [1, ?]> features = mul(x = waveform, y = fp32(" +
                                                           mlrt::testing::hexFloat(1.0 / 32768) + "));",
                                                       "features");
        mlrt::testing::writeModelFolder(
            folder / "CamPlusPreprocessor.mlmodelc", mil, nullptr,
            R"([{"inputSchema": [{"name": "waveform", "dataType": "Float32", "shape": "[1, 16000]", "shapeRange": "[[1, 1], [1, -1]]"}]}])");
        std::ofstream(folder / "CamPlusPreprocessor.mlmodelc" / "coremldata.bin") << "description";
    }
    if (network) {
        // The matrix is stored row by row: the first 192 values multiply the mean square and the
        // next 192 the mean. Two different rows are needed because with a single one all
        // embeddings would be parallel and each score would be 1 or -1.
        std::vector<double> matrix(2 * 192);
        for (std::size_t i = 0; i < 192; ++i) {
            matrix[i] = std::cos(0.1 * static_cast<double>(i));
            matrix[192 + i] = std::sin(0.37 * static_cast<double>(i));
        }
        // Element j of the result is e × cos(0.1j) + m × sin(0.37j), where e is the mean square
        // and m the mean. Loudness alone scales the result when m is 0, while a shifted mean turns
        // it.
        const std::string body =
            "tensor<fp32, [1, ?]> sq = mul(x = feats, y = feats);\n"
            "tensor<fp32, [1, 1]> e = reduce_mean(axes = tensor<int32, [1]>([1]), keep_dims = bool(true), x = sq);\n"
            "tensor<fp32, [1, 1]> m = reduce_mean(axes = tensor<int32, [1]>([1]), keep_dims = bool(true), x = feats);\n"
            "tensor<fp32, [1, 2]> em = concat(axis = int32(1), values = (e, m));\n"
            "tensor<fp32, [1, 192]> embedding = matmul(x = em, y = " +
            mlrt::testing::tensorLiteral("fp32", {2, 192}, matrix) + ");\n";
        mlrt::testing::writeModelFolder(
            folder / "CamPlusPlus.mlmodelc", mlrt::testing::program("tensor<fp32, [1, ?]> feats", body, "embedding"),
            nullptr,
            R"([{"inputSchema": [{"name": "feats", "dataType": "Float32", "shape": "[1, 16000]", "shapeRange": "[[1, 1], [1, -1]]"}]}])");
        std::ofstream(folder / "CamPlusPlus.mlmodelc" / "coremldata.bin") << "description";
    }
}

float norm(const std::vector<float>& v) {
    float sum = 0;
    for (float x : v) sum += x * x;
    return std::sqrt(sum);
}

TEST(CampPlusEmbedder, EmbedsToUnitLengthAndScoresEqualLengthsOnly) {
    mlrt::testing::TempDir dir;
    writeCampPlus(dir.path());
    CampPlusEmbedder embedder(CampPlusModels::load(dir.path()));
    const auto tone = toneTrack({{1.0, 440}});
    auto offset = tone;
    // A constant shift of 0.2 moves the mean of the tone away from zero, which turns the
    // embedding. Making the tone louder would not do, since normalising removes a pure change of
    // scale.
    for (float& v : offset) v += 0.2f;
    const auto a = embedder.embed(tone);
    const auto b = embedder.embed(offset);
    ASSERT_EQ(a.size(), 192u);
    EXPECT_NEAR(norm(a), 1.0f, 1e-5f);
    EXPECT_NEAR(*CampPlusEmbedder::cosine(a, a), 1.0f, 1e-5f);
    EXPECT_LT(*CampPlusEmbedder::cosine(a, b), 0.99f);

    // Lengths that differ give no score; two empty vectors score 0.
    const std::vector<float> three{1, 0, 0}, two{1, 0};
    EXPECT_FALSE(CampPlusEmbedder::cosine(three, two));
    EXPECT_FALSE(CampPlusEmbedder::cosine({}, two));
    // The optional must hold a value to equal 0, so this also shows that two empty vectors get a
    // score and not a refusal.
    EXPECT_EQ(CampPlusEmbedder::cosine({}, {}), 0.0f);

    // A file goes through the converter first.
    const fs::path wav = dir.path() / "tone.wav";
    // Needs the sox program on the path. The odd rate of 22050 Hz forces a resampling step, and
    // the assertion stops the test before it reads a file that was never written.
    ASSERT_EQ(std::system(("sox -n -r 22050 -c 1 -b 16 '" + wav.string() + "' synth 1 sine 440 vol 0.3").c_str()), 0);
    // The volume differs from the generated tone, yet the direction is the same because both have
    // a mean near zero. The tolerance is wider to allow for resampling and 16-bit rounding.
    EXPECT_NEAR(*CampPlusEmbedder::cosine(embedder.embed(wav), a), 1.0f, 1e-3f);
}

// An embedding that is all zeros or not finite describes no voice.
TEST(CampPlusEmbedder, RefusesEmbeddingsWithoutAVoice) {
    mlrt::testing::TempDir dir;
    writeCampPlus(dir.path());
    CampPlusEmbedder embedder(CampPlusModels::load(dir.path()));
    auto damaged = toneTrack({{1.0, 440}});
    // One infinite sample is enough: it makes both the mean square and the mean infinite, and
    // infinity times the matrix's zero entry is not a number.
    damaged[100] = std::numeric_limits<float>::infinity();
    const struct {
        const char* name;
        std::vector<float> audio;
        const char* message;
    } cases[] = {
        {"silence", std::vector<float>(16000, 0.0f), "all-zero embedding"},
        {"infinite sample", damaged, "not finite"},
        {"no audio", {}, "at least one sample"},
        {"too long", std::vector<float>(CampPlusEmbedder::maxSamples + 1, 0.1f), "at most 600 s"},
    };
    // The first two cases fail on the embedding that comes out, the last two on the length of the
    // audio. The longest case is a single sample over the limit.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            embedder.embed(c.audio);
            // Reached only when embed returns normally, which turns a missing exception into a
            // failure.
            ADD_FAILURE() << "expected an error";
        } catch (const ASRError& e) {
            EXPECT_EQ(e.kind(), ASRError::Kind::processingFailed);
            EXPECT_THAT(e.what(), HasSubstr(c.message));
        }
    }
}

TEST(CampPlusModels, LoadsOnlyCompiledModelFolders) {
    mlrt::testing::TempDir dir;
    auto sink = std::make_shared<base::CaptureLogSink>();
    base::ScopedLogSinks sinks{{sink}};
    try {
        // The folder is empty, so both models are absent. The error names the preprocessor, the
        // first one needed.
        CampPlusModels::load(dir.path());
        ADD_FAILURE();
    } catch (const ASRError& e) {
        EXPECT_STREQ(e.what(), "ASR processing failed: CAM++ model not found: CamPlusPreprocessor");
    }
    // The preprocessor only as a package, the network compiled.
    writeCampPlus(dir.path(), false, true);
    // The network is already in place, so the package directory is all there is for the
    // preprocessor, and it does not count as a model.
    fs::create_directories(dir.path() / "CamPlusPreprocessor.mlpackage" / "Data");
    EXPECT_FALSE(CampPlusModels::modelsExist(dir.path()));
    try {
        CampPlusModels::load(dir.path());
        ADD_FAILURE();
    } catch (const ASRError& e) {
        EXPECT_STREQ(e.what(), "ASR processing failed: CAM++ model not found: CamPlusPreprocessor");
    }
    // The log explains why a folder that visibly holds the model is still reported as lacking it.
    EXPECT_TRUE(sink->contains("packages are not read"));
    // Adds just the preprocessor. The network written earlier is still there, so the set is now
    // complete.
    writeCampPlus(dir.path(), true, false);
    EXPECT_TRUE(CampPlusModels::modelsExist(dir.path()));
    EXPECT_NO_THROW(CampPlusModels::load(dir.path()));
    // A model folder still being written is not present.
    std::ofstream(dir.path() / "CamPlusPlus.mlmodelc" / "weight.bin.partial") << "half";
    // Both models are otherwise complete, so the leftover .partial file alone makes the answer
    // false.
    EXPECT_FALSE(CampPlusModels::modelsExist(dir.path()));
}

// The repository on a loopback hub: fetched once, reused without requests,
// and a forced download that fails keeps the models there were.
TEST(CampPlusModels, DownloadsIntoTheModelsRootAndKeepsOldModelsUntilANewSetIsComplete) {
    mlrt::testing::TempDir dir;
    writeCampPlus(dir.path() / "src");
    test_support::HubServer hub;
    // Published under the path and revision the repository entry names, which is where the
    // downloader will ask for them.
    for (const char* name : {"CamPlusPreprocessor.mlmodelc", "CamPlusPlus.mlmodelc"})
        hub.addLocalFolder(remotePath(Repo::campPlus), revision(Repo::campPlus), name,
                           (dir.path() / "src" / name).string());
    DownloadContext context;
    context.baseURL = hub.baseUrl();
    context.modelsRoot = dir.path() / "models";
    // Temporary files stay outside the models root, so the entry count further down sees only what
    // a download leaves there.
    context.temporaryDirectory = dir.path() / "tmp";
    auto sink = std::make_shared<base::CaptureLogSink>();
    base::ScopedLogSinks sinks{{sink}};

    const fs::path folder = CampPlusModels::download(context);
    EXPECT_EQ(folder, dir.path() / "models" / "campplus");
    EXPECT_TRUE(CampPlusModels::modelsExist(folder));
    // Forgets the requests of the first fetch, so the zero below speaks for the second call alone.
    hub.clearRequests();
    EXPECT_EQ(CampPlusModels::download(context), folder);
    EXPECT_EQ(hub.requestCount(), 0u);
    EXPECT_TRUE(sink->contains("CAM++ models already present at: " + folder.string()));

    // Offline, a forced download fails; the old models stay usable.
    DownloadContext offline = context;
    offline.offline = true;
    // The forced call must report the failure even though usable models exist. The kind of error
    // is not pinned.
    EXPECT_ANY_THROW(CampPlusModels::download(offline, true));
    EXPECT_TRUE(CampPlusModels::modelsExist(folder));
    EXPECT_NO_THROW(CampPlusModels::load(folder));

    // Online it replaces them and leaves nothing else behind.
    fs::remove_all(folder / "CamPlusPlus.mlmodelc" / "model.mil");
    EXPECT_EQ(CampPlusModels::download(context, true), folder);
    EXPECT_TRUE(fs::exists(folder / "CamPlusPlus.mlmodelc" / "model.mil"));
    // Counts what sits directly in the models root. A leftover staging folder or a copy of the old
    // models would make it more than one.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path() / "models")) ++entries;
    EXPECT_EQ(entries, 1u);
    EXPECT_NO_THROW(CampPlusEmbedder::load(context)->embed(toneTrack({{0.5, 440}})));

    // Without a models root there is no folder to use, shared or not.
    DownloadContext noRoot = context;
    noRoot.modelsRoot.clear();
    EXPECT_THROW(CampPlusModels::download(noRoot), ASRError);
}

}  // namespace
}  // namespace ossavin
