// The StyleTTS2 and English asset downloads against a loopback hub.

#include <gtest/gtest.h>

#include <fstream>

#include "base/log/capture_log_sink.h"
#include "base/log/log_sink.h"
#include "ossavin/tts/styletts2/styletts2_error.h"
#include "styletts2_hub_fixture.h"

namespace ossavin {
namespace {

namespace fs = std::filesystem;
namespace D = StyleTTS2ResourceDownloader;
using testing::kKokoroRepo;
using testing::kStyleTTS2Repo;

// GoogleTest builds a new object for each test, so the hub, its request log, the folders and the
// captured messages start afresh every time.
class StyleTTS2DownloadsTest : public ::testing::Test {
protected:
    testing::StyleTTS2HubFixture f;
    std::shared_ptr<base::CaptureLogSink> sink_ = std::make_shared<base::CaptureLogSink>();
    // Has to come after sink_, since members are initialised in the order of declaration and this
    // one takes the pointer.
    base::ScopedLogSinks sinks_{{sink_}};
};

// Follows one folder through a first download, a second call answered from disk, a bucket fetched
// on demand and a bucket size that does not exist. The steps build on each other, so their order
// matters.
TEST_F(StyleTTS2DownloadsTest, DefaultModelsComeOnceAndBucketsOnDemand) {
    const fs::path folder = D::ensureDefaultModels(f.location());
    EXPECT_EQ(folder, f.base() / "styletts2");
    EXPECT_TRUE(fs::exists(folder / "decoder_upsample_fp16.mlmodelc" / "model.mil"));
    EXPECT_FALSE(fs::exists(folder / "bert_fp16_t64.mlmodelc"));
    // The hub does offer this file, so zero requests show that the download picks what it needs
    // instead of taking the whole repository.
    EXPECT_EQ(f.fileRequests(kStyleTTS2Repo, "README.md"), 0u);

    // Requests and messages of the first call are dropped, so the checks below see the second call
    // alone.
    f.hub.clearRequests();
    sink_->clear();
    EXPECT_EQ(D::ensureDefaultModels(f.location()), folder);
    EXPECT_EQ(f.hub.requestCount(), 0u);
    EXPECT_TRUE(sink_->contains("StyleTTS2 default models found in cache at " + folder.string()));

    // Only the bert half of bucket 128 is there: one bundle is fetched.
    fs::create_directories(folder / "bert_fp16_t128.mlmodelc");
    // Copied from the folder the hub serves, so this half counts as complete and only the sampler
    // bundle is left to fetch.
    fs::copy(f.dir.path() / "served" / "styletts2" / "bert_fp16_t128.mlmodelc", folder / "bert_fp16_t128.mlmodelc",
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    D::ensureBucket(f.location().context, 128, folder);
    EXPECT_TRUE(sink_->contains("Fetching StyleTTS2 bucket T=128 (1 bundles)"));
    EXPECT_TRUE(fs::exists(folder / "fused_diffusion_sampler_fp16_t128.mlmodelc" / "model.mil"));
    EXPECT_FALSE(fs::exists(folder / "bert_fp16_t64.mlmodelc"));

    f.hub.clearRequests();
    try {
        D::ensureBucket(f.location().context, 100, folder);
        // FAIL() records the failure and returns without throwing, so the handler below sees only
        // what ensureBucket throws.
        FAIL();
    } catch (const StyleTTS2Error& e) {
        EXPECT_EQ(e.kind(), StyleTTS2Error::Kind::noBucketAvailable);
    }
    // An unknown bucket size is refused before anything is asked of the hub.
    EXPECT_EQ(f.hub.requestCount(), 0u);
}

// A bundle that is there but incomplete (an interrupted download that never
// wrote coremldata.bin, or left a ".partial" file) is fetched again instead
// of being taken for a model.
TEST_F(StyleTTS2DownloadsTest, AnIncompleteBundleIsFetchedAgain) {
    const fs::path folder = D::ensureDefaultModels(f.location());
    struct Case {
        std::string name;
        // Run inside the loop, not when the table is built, so each damage is done to a bundle the
        // round before has put back in order.
        std::function<void()> damage;
    };
    const std::vector<Case> cases{
        {"no coremldata.bin", [&] { fs::remove(folder / "ref_encoder_fp16.mlmodelc" / "coremldata.bin"); }},
        {"a partial file",
         [&] {
             const fs::path program = folder / "ref_encoder_fp16.mlmodelc" / "model.mil";
             // The rename does two things at once: model.mil is gone and a ".partial" file lies in
             // its place.
             fs::rename(program, program.string() + ".partial");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.damage();
        f.hub.clearRequests();
        D::ensureDefaultModels(f.location());
        EXPECT_GT(f.requestsUnder(kStyleTTS2Repo), 0u);
        EXPECT_TRUE(fs::exists(folder / "ref_encoder_fp16.mlmodelc" / "model.mil"));
        // This line and the next put the bundle back in a complete state for the following case.
        // Removing a file that is not there is no error, so the round without a partial file
        // passes through as well.
        fs::remove(folder / "ref_encoder_fp16.mlmodelc" / "model.mil.partial");
        std::ofstream(folder / "ref_encoder_fp16.mlmodelc" / "coremldata.bin") << "compiled";
    }
    // The same rule for the G2P assets.
    const fs::path kokoro = D::ensureG2PAssets(f.location());
    fs::remove(kokoro / "G2PDecoder.mlmodelc" / "coremldata.bin");
    f.hub.clearRequests();
    D::ensureG2PAssets(f.location());
    EXPECT_GT(f.requestsUnder(kKokoroRepo), 0u);
}

TEST_F(StyleTTS2DownloadsTest, G2PAssetsAndLexiconLandInTheCallersFolder) {
    EXPECT_EQ(D::ensureLexiconCache(f.location()), f.base() / "kokoro");
    EXPECT_EQ(f.fileRequests(kKokoroRepo, "us_lexicon_cache.json"), 1u);
    EXPECT_TRUE(fs::exists(f.base() / "kokoro" / "us_lexicon_cache.json"));
    // The count stays at 1 after this call, which shows that the file on disk is used.
    D::ensureLexiconCache(f.location());
    EXPECT_EQ(f.fileRequests(kKokoroRepo, "us_lexicon_cache.json"), 1u);

    const fs::path kokoro = D::ensureG2PAssets(f.location());
    EXPECT_EQ(kokoro, f.base() / "kokoro");
    for (const char* name : {"G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc", "g2p_vocab.json"})
        EXPECT_TRUE(fs::exists(kokoro / name)) << name;
    f.hub.clearRequests();
    sink_->clear();
    D::ensureG2PAssets(f.location());
    EXPECT_EQ(f.hub.requestCount(), 0u);
    EXPECT_TRUE(sink_->messages().empty());
    // With a folder given by the caller, nothing may be written to the default root.
    EXPECT_FALSE(fs::exists(f.home() / ".cache" / "ossavin" / "Models" / "kokoro"));

    // Without a folder of the caller's, the default root under HOME.
    auto defaults = f.location();
    // The default root is built from the HOME in the location's own environment map, which the
    // fixture fills, so the real home folder is not involved.
    defaults.directory.reset();
    EXPECT_EQ(D::ensureLexiconCache(defaults), f.home() / ".cache" / "ossavin" / "Models" / "kokoro");
}

TEST_F(StyleTTS2DownloadsTest, TheLexiconAddressFollowsTheRegistryAndFailuresAreDownloadErrors) {
    auto location = f.location();
    location.context.repoOverrides["Corvenel/kokoro-82m-coreml"] = "Mirror/kokoro";
    // The fixture fills only the two standard repositories, so the mirror needs its file before
    // the call.
    f.hub.addFile("Mirror/kokoro", "main", "us_lexicon_cache.json",
                  test_support::bytesFile(testing::styleTTS2LexiconJson()));
    D::ensureLexiconCache(location);
    EXPECT_EQ(f.fileRequests("Mirror/kokoro", "us_lexicon_cache.json"), 1u);
    EXPECT_EQ(f.fileRequests(kKokoroRepo, "us_lexicon_cache.json"), 0u);

    struct Case {
        std::string name;
        std::function<void(TtsModelLocation&)> setUp;
        std::string text;
    };
    const std::vector<Case> cases{
        {"missing lexicon", [&](TtsModelLocation&) { f.hub.removeFile(kKokoroRepo, "main", "us_lexicon_cache.json"); },
         "StyleTTS2 download failed: us_lexicon_cache.json: Unexpected response (status 404)"},
        {"offline G2P", [](TtsModelLocation& l) { l.context.offline = true; },
         "StyleTTS2 download failed: kokoro G2P assets: "},
        {"offline models", [](TtsModelLocation& l) { l.context.offline = true; }, "StyleTTS2 download failed: "},
    };
    // The index also selects the function to call, so the order of the table and the branches
    // below must be kept in step.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        auto l = f.location();
        // A new folder for each case, so that no asset cached by an earlier call can turn the
        // expected failure into a success.
        l.directory = f.dir.path() / ("fresh" + std::to_string(i));
        cases[i].setUp(l);
        try {
            if (i == 0)
                D::ensureLexiconCache(l);
            else if (i == 1)
                D::ensureG2PAssets(l);
            else
                D::ensureDefaultModels(l);
            FAIL();
        } catch (const StyleTTS2Error& e) {
            EXPECT_EQ(e.kind(), StyleTTS2Error::Kind::downloadFailed);
            // rfind with position 0 tests for a prefix. The two offline cases give only the start
            // of the message and leave its ending open.
            EXPECT_EQ(std::string(e.what()).rfind(cases[i].text, 0), 0u) << e.what();
        }
    }
}

}  // namespace
}  // namespace ossavin
