// The offline model set fetched from a loopback model hub: tiny compiled
// models written by the test (a real 256-to-128 PLDA projection among them)
// and the PLDA parameters file; the psi reader's checks; the PLDA transform
// in batches; and the purge of the shared folder under the folder lock.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "offline_fixture.h"
#include "ossavin/diarizer/offline/offline_diarizer_config.h"
#include "ossavin/diarizer/offline/offline_diarizer_models.h"
#include "ossavin/diarizer/offline/plda_transform.h"
#include "ossavin/download/folder_lock.h"
#include "ossavin/download/hub_fixture.h"
#include "ossavin/download/model_names.h"
#include "ossavin/download/repo.h"
#include "support/mlrt/model_folder.h"

namespace ossavin {
namespace {

namespace fs = std::filesystem;
using mlrt::testing::blobTensor;
using mlrt::testing::program;

// EVP_EncodeBlock writes four characters for every three input bytes, rounded up, and then a NUL.
// The string is sized for the characters alone, so the NUL lands on the string's own terminator.
// The 512 bytes of a full psi vector give 4 * (514 / 3) = 684 characters.
std::string base64(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    // The returned length leaves out the NUL.
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Shifting the bits out of an integer fixes the byte order whatever the host's is: 1.0f is
// 0x3F800000 and becomes the bytes 00 00 80 3F. 128 values make 512 bytes.
std::string littleEndian(const std::vector<float>& values) {
    std::string bytes;
    for (float v : values) {
        const auto word = std::bit_cast<std::uint32_t>(v);
        for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<char>((word >> (8 * b)) & 0xFF));
    }
    return bytes;
}

// The text is pasted into the JSON as it is, so a caller must already have escaped anything JSON
// needs escaped. The shape stays [128] whatever the data holds, which lets a case pair that shape
// with a vector of another length.
std::string parametersDocument(const std::string& dataBase64) {
    return R"({"tensors": {"psi": {"shape": [128], "dtype": "float32", "data_base64": ")" + dataBase64 + R"("}}})";
}

// Runs from 0.5 to 2.0 in steps of 0.25 and starts again every seven entries, so entry 0 is 0.5,
// entry 6 is 2.0 and entry 7 is 0.5 again. These values are exact in binary, so tests may compare
// them with ==.
std::vector<float> psiValues() {
    std::vector<float> psi(128);
    for (std::size_t i = 0; i < psi.size(); ++i) psi[i] = 0.5f + 0.25f * static_cast<float>(i % 7);
    return psi;
}

// 128 × 256 projection weights and 128 biases of the tiny PLDA model: the
// first 128 embedding values scaled by 30 (the spread of projected
// features), blurred by small seeded weights.
std::vector<float> projectionWeights() {
    std::vector<float> w = mlrt::testing::randomWeights(128 * 256, 11, 0.2f);
    // Rows lie one after another, so entry (r, r) is at r * 256 + r, for example 257 for r = 1.
    // Columns 128 to 255 keep only the small weights.
    for (std::size_t r = 0; r < 128; ++r) w[r * 256 + r] += 30.0f;
    return w;
}
// Both the model writer and the reference calculation in projected() read these two vectors, so
// the served model and the expected values can't drift apart. They are filled before main starts
// and stay constant.
const std::vector<float> projection = projectionWeights();
const std::vector<float> projectionBias = mlrt::testing::randomWeights(128, 12, 0.1f);

// A compiled model folder as the hub serves it.
void writeCompiled(const fs::path& folder, const std::string& mil,
                   const mlrt::testing::WeightBlobWriter* weights = nullptr) {
    // A null `weights` is for programs that refer to no blob, such as the identity models.
    mlrt::testing::writeModelFolder(folder, mil, weights);
    testing::writeAll(folder / "coremldata.bin", "compiled");
}

// Three of the four models just pass "audio" through: they have to load, not compute anything
// useful. Only PldaRho does real arithmetic.
void writeModelSet(const fs::path& folder) {
    const std::string identity = "tensor<fp32, [1, 1, ?]> out = identity(x = audio);\n";
    for (const char* name : {"Segmentation.mlmodelc", "FBank.mlmodelc", "Embedding.mlmodelc"})
        writeCompiled(folder / name, program("tensor<fp32, [1, 1, ?]> audio", identity, "out"));
    // addFloat32 hands back what blobTensor needs to refer to the stored values, so both arrays
    // must be added before the program text is built, and this same writer must go to
    // writeCompiled.
    mlrt::testing::WeightBlobWriter weights;
    const auto w = weights.addFloat32(projection);
    const auto b = weights.addFloat32(projectionBias);
    writeCompiled(folder / "PldaRho.mlmodelc",
                  program("tensor<fp32, [?, 256]> embeddings",
                          "tensor<fp32, [?, 128]> rho = linear(bias = " + blobTensor("fp32", {128}, b) +
                              ", weight = " + blobTensor("fp32", {128, 256}, w) + ", x = embeddings);\n",
                          "rho"),
                  &weights);
    testing::writeAll(folder / "plda-parameters.json", parametersDocument(base64(littleEndian(psiValues()))));
}

// Reference for the model's linear step, summed in double: row r of the weights times x, plus bias
// r. It reads 256 values from x without checking the length.
std::vector<double> projected(const std::vector<float>& x) {
    std::vector<double> out(128);
    for (std::size_t r = 0; r < 128; ++r) {
        double sum = projectionBias[r];
        for (std::size_t c = 0; c < 256; ++c) sum += static_cast<double>(projection[r * 256 + c]) * x[c];
        out[r] = sum;
    }
    return out;
}

class OfflineModelsHubTest : public testing::HubTest {
protected:
    void SetUp() override {
        // The base class has to be set up first, because the lines below use its `hub`. The files
        // are written before the folder is registered, so there is no moment at which the hub
        // offers an empty set.
        HubTest::SetUp();
        writeModelSet(source.path() / "set");
        hub.addLocalFolder(remotePath(Repo::diarizer), revision(Repo::diarizer), "", (source.path() / "set").string());
    }
    // A member rather than a local of SetUp, because the hub is given only the path and reads from
    // it later, while a test downloads.
    mlrt::testing::TempDir source;
};

TEST_F(OfflineModelsHubTest, DownloadsAndLoadsTheSetAndProjectsInBatches) {
    const OfflineDiarizerModels models = OfflineDiarizerModels::load(context, root);
    EXPECT_TRUE(models.segmentationModel && models.fbankModel && models.embeddingModel && models.pldaRhoModel);
    EXPECT_EQ(models.fbankModel->configuration().computeUnits, mlrt::ComputeUnits::cpuOnly);
    EXPECT_EQ(models.segmentationModel->configuration().computeUnits, mlrt::ComputeUnits::all);
    const auto psi = psiValues();
    // Exact comparison holds here: the bytes carry each float unchanged, and widening a float to
    // double loses nothing.
    EXPECT_EQ(models.pldaPsi, std::vector<double>(psi.begin(), psi.end()));
    EXPECT_GT(models.compilationDuration, 0.0);
    EXPECT_TRUE(fs::exists(root / "speaker-diarization" / "PldaRho.mlmodelc" / "model.mil"));

    // 33 rows run as 32 and 1, in input order.
    const PLDATransform plda(models.pldaRhoModel, models.pldaPsi);
    std::vector<std::vector<float>> rows;
    // Each row has its own seed, 100 to 132, so rows returned in the wrong order would not match
    // their expected values.
    for (int i = 0; i < 33; ++i) rows.push_back(mlrt::testing::randomWeights(256, 100 + i, 1.0f));
    const auto rho = plda.transform(rows);
    ASSERT_EQ(rho.size(), 33u);
    // The first and last rows of the batch of 32, then the row that runs alone.
    for (int i : {0, 31, 32}) {
        const auto expected = projected(rows[i]);
        ASSERT_EQ(rho[i].size(), 128u);
        // The model works in fp32 and the reference in double, hence a tolerance instead of
        // equality.
        for (std::size_t k = 0; k < 128; ++k) ASSERT_NEAR(rho[i][k], expected[k], 1e-4) << i << "," << k;
    }
    // Row 32 already ran as a batch of one, so the single-row overload must return exactly the
    // same doubles.
    EXPECT_EQ(plda.transform(rows[32]), rho[32]);
    // The type is spelled out to choose the batch overload; a bare {} could also mean one empty
    // row.
    EXPECT_TRUE(plda.transform(std::vector<std::vector<float>>{}).empty());

    // One short row fails the whole batch before any model runs.
    rows[5].resize(255);
    try {
        plda.transform(rows);
        FAIL() << "a 255-value row was projected";
    } catch (const OfflineDiarizationError& e) {
        EXPECT_EQ(std::string(e.what()), "Invalid configuration: Expected 256-dim embeddings, got 255");
    }

    EXPECT_NEAR(PLDATransform::score(rho[0], rho[0]), 1.0, 1e-12);
    // A zero vector has no direction to compare and scores 0. So do vectors whose length isn't
    // 128, even the two identical ones in the next check, which would otherwise score 1 like
    // rho[0] with itself.
    EXPECT_EQ(PLDATransform::score(rho[0], std::vector<double>(128, 0.0)), 0.0);
    EXPECT_EQ(PLDATransform::score(std::vector<double>(127, 1.0), std::vector<double>(127, 1.0)), 0.0);
}

TEST_F(OfflineModelsHubTest, ClustersEmbeddingsProjectedByTheLoadedModel) {
    const OfflineDiarizerModels models = OfflineDiarizerModels::load(context, root);
    const std::vector<testing::Turn> script = {{0, 0, 6}, {1, 6, 12}, {2, 12, 18}, {0, 18, 24}, {1, 24, 30}};
    // Thirty seconds give five windows, starting at 0, 5, 10, 15 and 20 s.
    PreparedDiarization prepared = testing::prepareScene(script, 30);
    std::vector<std::vector<float>> embeddings;
    for (const auto& t : prepared.timedEmbeddings) embeddings.push_back(t.embedding256);
    const auto rho = PLDATransform(models.pldaRhoModel, models.pldaPsi).transform(embeddings);
    // transform keeps the input order, so index i means the same embedding on both sides. This
    // replaces the scripted rho with the model's. Speaker 2's voice has its 1 at index 20, which
    // the projection turns into about 30 at index 20, while the window-dependent part at index 200
    // and up meets only small weights.
    for (std::size_t i = 0; i < rho.size(); ++i) prepared.timedEmbeddings[i].rho128 = rho[i];
    testing::expectTurns(OfflineClustering(OfflineDiarizerConfig{}).cluster(prepared, models).segments, script);
}

TEST_F(OfflineModelsHubTest, ADamagedCacheIsFetchedAgainUnlessOffline) {
    // Fills the cache, so that there is a good copy to damage.
    OfflineDiarizerModels::load(context, root);
    const fs::path mil = root / "speaker-diarization" / "FBank.mlmodelc" / "model.mil";
    testing::writeAll(mil, "garbage");

    // A changed copy: `context` itself stays online for the reload further down.
    DownloadContext offline = context;
    offline.offline = true;
    EXPECT_ANY_THROW(OfflineDiarizerModels::load(offline, root));
    EXPECT_EQ(testing::readAll(mil), "garbage");  // nothing purged

    const OfflineDiarizerModels again = OfflineDiarizerModels::load(context, root);
    EXPECT_TRUE(again.fbankModel);
    EXPECT_TRUE(log->contains("Deleting cache and re-downloading"));
    EXPECT_NE(testing::readAll(mil), "garbage");
}

TEST_F(OfflineModelsHubTest, AModelWithoutRhoOutputFails) {
    // The psi vector may be empty, since these calls are expected to fail in the model step.
    const PLDATransform wrong(OfflineDiarizerModels::load(context, root).segmentationModel, {});
    // The segmentation model takes "audio", so the run itself fails; a model
    // that runs but has no "rho" is refused by name.
    EXPECT_ANY_THROW(wrong.transform(std::vector<float>(256, 0.0f)));
    mlrt::testing::TempDir dir;
    // Input name and width are right, so this model runs to the end and only the name of its
    // output is wrong.
    const auto noRho = mlrt::Model::load(mlrt::testing::writeModelFolder(
        dir.path() / "m.mlmodelc", program("tensor<fp32, [?, 256]> embeddings",
                                           "tensor<fp32, [?, 256]> other = identity(x = embeddings);\n", "other")));
    try {
        PLDATransform(noRho, {}).transform(std::vector<float>(256, 0.0f));
        FAIL() << "projected without rho";
    } catch (const OfflineDiarizationError& e) {
        EXPECT_EQ(std::string(e.what()), "Processing failed: PldaRho model did not produce rho output");
    }
}

TEST(PldaPsiTest, OnlyAWholeFiniteVectorOfOneValuePerDimensionLoads) {
    const std::string good = base64(littleEndian(psiValues()));
    std::string broken;  // the same text broken into lines (escaped in the JSON text)
    // The doubled backslashes put JSON escapes into the document, and the JSON parser turns them
    // into CR, LF and tab. The 684 characters are cut into twelve pieces of at most 60.
    for (std::size_t i = 0; i < good.size(); i += 60) broken += good.substr(i, 60) + "\\r\\n \\t";
    // Characters outside the alphabet other than line breaks and spaces.
    const std::string marked = good.substr(0, 60) + "!" + good.substr(60, 60) + "\\u00e9" + good.substr(120);
    // Changes one entry and keeps the length at 128, so only the finiteness of that value can
    // decide the outcome.
    auto withValue = [](std::size_t index, float value) {
        auto v = psiValues();
        v[index] = value;
        return base64(littleEndian(v));
    };
    struct Case {
        const char* name;
        std::string document;
        bool loads;
    };
    // The sizes fail in different ways: 10 and 513 bytes are not whole floats, while 508 bytes are
    // whole floats but one too few.
    const std::vector<Case> cases = {
        {"128 values", parametersDocument(good), true},
        {"broken into lines", parametersDocument(broken), true},
        {"10 bytes", parametersDocument(base64(std::string(10, '\1'))), false},
        {"a trailing byte", parametersDocument(base64(littleEndian(psiValues()) + "x")), false},
        {"127 values", parametersDocument(base64(littleEndian(std::vector<float>(127, 1.0f)))), false},
        {"3 bytes", parametersDocument(base64("abc")), false},
        {"empty", parametersDocument(""), false},
        {"NaN", parametersDocument(withValue(7, std::numeric_limits<float>::quiet_NaN())), false},
        {"infinity", parametersDocument(withValue(0, std::numeric_limits<float>::infinity())), false},
        {"not Base64", parametersDocument("@@@@"), false},
        {"characters outside the alphabet", parametersDocument(marked), false},
        {"a number", R"({"tensors": {"psi": {"data_base64": 5}}})", false},
        {"psi missing", R"({"tensors": {}})", false},
        {"not JSON", "{", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.loads) {
            EXPECT_EQ(OfflineDiarizerModels::decodePLDAPsi(c.document).size(), 128u);
            continue;
        }
        try {
            OfflineDiarizerModels::decodePLDAPsi(c.document);
            // ADD_FAILURE records the failure and goes on, where FAIL would return and leave the
            // later cases untried.
            ADD_FAILURE() << "loaded";
        } catch (const OfflineDiarizationError& e) {
            // Every refused document gives this same message, whichever check it fails.
            EXPECT_EQ(std::string(e.what()), "Processing failed: Failed to decode PLDA psi parameters");
        }
    }
}

TEST(PldaPsiTest, TheFileDirectlyInTheFolderWinsAndSizeIsBounded) {
    mlrt::testing::TempDir dir;
    auto one = psiValues();
    one[0] = 9.0f;
    testing::writeAll(dir.path() / "speaker-diarization" / "plda-parameters.json",
                      parametersDocument(base64(littleEndian(psiValues()))));
    // With only the nested file present, that one is read.
    EXPECT_EQ(OfflineDiarizerModels::loadPLDAPsi(dir.path())[0], 0.5);
    testing::writeAll(dir.path() / "plda-parameters.json", parametersDocument(base64(littleEndian(one))));
    EXPECT_EQ(OfflineDiarizerModels::loadPLDAPsi(dir.path())[0], 9.0);

    testing::writeAll(dir.path() / "plda-parameters.json",
                      std::string(OfflineDiarizerModels::maxParametersFileBytes + 1, ' '));
    // The valid nested file is still in place, so the error also shows that a bad file directly in
    // the folder is not passed over in favour of it.
    EXPECT_THROW(OfflineDiarizerModels::loadPLDAPsi(dir.path()), OfflineDiarizationError);
    fs::remove_all(dir.path() / "speaker-diarization");
    fs::remove(dir.path() / "plda-parameters.json");
    try {
        OfflineDiarizerModels::loadPLDAPsi(dir.path());
        FAIL() << "found a file that is not there";
    } catch (const OfflineDiarizationError& e) {
        EXPECT_NE(std::string(e.what()).find("PLDA parameters file not found in "), std::string::npos);
    }
}

TEST(PurgeDiarizerRepoTest, WaitsForWhoeverHoldsTheSharedFolder) {
    mlrt::testing::TempDir dir;
    const fs::path folder = dir.path() / "speaker-diarization";
    testing::writeAll(folder / ModelNames::Diarizer::segmentationFile / "model.mil", "in use");

    std::atomic<bool> holding{false}, release{false}, purged{false};
    // A load of the same folder elsewhere in the process (the streaming
    // diarizer's) holds the download layer's lock while it reads the files.
    std::thread loader([&] {
        // The lock lives as long as this lambda runs, so it is given up only after `release` is
        // set. The purger must start after `holding` is true, or it could take the folder first.
        const FolderLock lock(folder);
        holding = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::thread purger([&] {
        purgeDiarizerRepo(dir.path());
        purged = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // EXPECT rather than ASSERT: returning here would destroy two joinable threads, which ends the
    // process.
    EXPECT_FALSE(purged);
    EXPECT_TRUE(fs::exists(folder / ModelNames::Diarizer::segmentationFile / "model.mil"));
    release = true;
    // Once the loader has returned and dropped the lock, the purger can finish; joining it makes
    // `purged` and the folder's state final before they are checked.
    loader.join();
    purger.join();
    EXPECT_TRUE(purged);
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_NO_THROW(purgeDiarizerRepo(dir.path()));  // nothing there: no error
}

}  // namespace
}  // namespace ossavin
