/*
 * Checks which files are taken from the hub for a placement, when the cache is enough, and when a
 * damaged pack is fetched again. The fixture serves a generated repository over loopback; tests
 * call ensure(), change the folder on disk or the hub's content, call again and count the
 * requests. The context is passed on every call, so switching it to offline affects the next one.
 * Voices and Mimi encoders have their own entry points beside the pack download, and the path
 * filter is tested without any hub.
 */
#include <gtest/gtest.h>

#include "ossavin/download/asset_downloader.h"
#include "ossavin/download/repo.h"
#include "ossavin/tts/pocket/pocket_tts_resource_downloader.h"
#include "pocket_fixture.h"
#include "support/common/temp_dir.h"
#include "support/hub_server/hub_server.h"

namespace ossavin {
namespace {

namespace fs = std::filesystem;
namespace downloader = PocketTtsResourceDownloader;
using test_support::HubServer;

// A loopback hub serving the fixture repository, and an empty cache root.
struct HubFixture {
    // Declared first because cache is built from it, and repoFolder and root in turn from cache.
    test_support::TempDir dir;
    HubServer hub;
    DownloadContext context;
    fs::path cache = dir.path() / "cache";
    fs::path repoFolder = cache / "Models" / "pocket-tts";
    fs::path root = repoFolder / "v2.1" / "english";
    std::string repo = remotePath(Repo::pocketTts);

    explicit HubFixture(bool withPackEncoder = true) {
        const fs::path source = dir.path() / "source";
        testing::writeRepository(source, withPackEncoder);
        hub.addLocalFolder(repo, "main", "", source.string());
        context.baseURL = hub.baseUrl();
        context.modelsRoot = dir.path() / "models";
        context.temporaryDirectory = dir.path() / "tmp";
    }
    // Repeated calls use the same cache, so the first one downloads and later ones show how an
    // existing pack is treated.
    fs::path ensure(PocketTtsPrecision precision = PocketTtsPrecision::fp16,
                    PocketTtsModelPlacement placement = PocketTtsModelPlacement::gpu) {
        return downloader::ensureModels(context, PocketTtsLanguage::english, cache, precision, placement);
    }
    // Counts file downloads only. Requests that list a folder have no /resolve/ in their path and
    // are left out, which lets a test tell a single fetched file from a new walk through the
    // repository.
    std::size_t resolveRequests() const {
        std::size_t n = 0;
        for (const auto& r : hub.requests())
            if (r.path.find("/resolve/") != std::string::npos) ++n;
        return n;
    }
};

TEST(PocketTtsResourceDownloader, DownloadsOnlyWhatThePlacementNeedsThenServesTheCache) {
    HubFixture f;
    EXPECT_EQ(f.ensure(PocketTtsPrecision::int8), f.root);
    for (const char* kept : {"cond_prefill.mlmodelc/model.mil", "flowlm_stepv2.mlmodelc/model.mil",
                             "flow_decoder_fused.mlmodelc/coremldata.bin", "mimi_decoder.mlmodelc/model.mil",
                             "constants_bin/alba.safetensors"})
        EXPECT_TRUE(fs::exists(f.root / kept)) << kept;
    // The pack's Mimi encoder is among the skipped entries although the hub has it: it is fetched
    // by a separate call when cloning needs it. The fp16 and Neural Engine bundles belong to other
    // choices of precision or placement.
    for (const char* skipped : {"flowlm_step.mlmodelc", "cond_prefill_ane.mlmodelc", "pocket_state.mlmodelc",
                                "mimi_encoderv3.mlmodelc", "verify.wav", "constants", "model.mlpackage"})
        EXPECT_FALSE(fs::exists(f.root / skipped)) << skipped;

    // A complete cache needs no network at all.
    f.hub.clearRequests();
    // Going offline means the second call can succeed only from disk, and the zero count shows
    // that no request was even tried.
    f.context.offline = true;
    EXPECT_EQ(f.ensure(PocketTtsPrecision::int8), f.root);
    EXPECT_EQ(f.hub.requestCount(), 0u);
}

TEST(PocketTtsResourceDownloader, ACachedPackLosesTheUnusedFlowLMVariantAndGetsMissingConstants) {
    HubFixture f;
    f.ensure(PocketTtsPrecision::fp16);
    // Copies the wanted bundle under the int8 name, so the cache looks as if both precisions had
    // been used. For fp16 the v2 copy is the one to delete.
    fs::copy(f.root / "flowlm_step.mlmodelc", f.root / "flowlm_stepv2.mlmodelc", fs::copy_options::recursive);
    fs::remove(f.root / "constants_bin" / "bos_before_voice.bin");
    f.hub.clearRequests();
    f.ensure(PocketTtsPrecision::fp16);
    EXPECT_FALSE(fs::exists(f.root / "flowlm_stepv2.mlmodelc"));
    EXPECT_TRUE(fs::exists(f.root / "flowlm_step.mlmodelc"));
    EXPECT_EQ(fs::file_size(f.root / "constants_bin" / "bos_before_voice.bin"), 4096u);
    // One download, for the removed constant. The extra variant and the gap in the constants do
    // not make the whole pack count as incomplete.
    EXPECT_EQ(f.resolveRequests(), 1u);
    // The missing file is requested by its known name, without listing the pack folder first.
    EXPECT_EQ(f.hub.requestsFor(HubServer::treePath(f.repo, "main", "v2.1/english")).size(), 0u);
}

TEST(PocketTtsResourceDownloader, AnIncompletePackIsDownloadedAgain) {
    // Every entry exists, but a bundle was cut off mid-download (its program
    // only in a partial file), or has lost its compiled description: the
    // pack is fetched again.
    for (const char* damage : {"partial", "layout"}) {
        // A fresh fixture for each kind of damage, so the second case does not start from a cache
        // repaired in the first.
        HubFixture f;
        f.ensure();
        const fs::path bundle = f.root / "mimi_decoder.mlmodelc";
        // The bundle folder stays in place either way, so a check that only looked for the folder
        // would accept the pack.
        if (std::string(damage) == "partial")
            fs::rename(bundle / "model.mil", bundle / "model.mil.partial");
        else
            fs::remove(bundle / "coremldata.bin");
        // Drops the requests of the first download; what is counted below comes from the repair
        // alone.
        f.hub.clearRequests();
        f.ensure();
        EXPECT_GT(f.resolveRequests(), 0u) << damage;
        EXPECT_TRUE(fs::exists(bundle / "coremldata.bin")) << damage;
        EXPECT_TRUE(fs::exists(bundle / "model.mil")) << damage;
    }
}

TEST(PocketTtsResourceDownloader, TheStatePlacementNeedsItsPublishedModel) {
    HubFixture f;
    EXPECT_EQ(f.ensure(PocketTtsPrecision::fp16, PocketTtsModelPlacement::aneState), f.root);
    EXPECT_TRUE(fs::exists(f.root / "pocket_state.mlmodelc"));
    EXPECT_FALSE(fs::exists(f.root / "cond_prefill.mlmodelc"));

    HubFixture missing;
    // Both files go, so the hub no longer offers any part of this bundle that the test knows of.
    missing.hub.removeFile(missing.repo, "main", "v2.1/english/pocket_state.mlmodelc/model.mil");
    missing.hub.removeFile(missing.repo, "main", "v2.1/english/pocket_state.mlmodelc/coremldata.bin");
    try {
        missing.ensure(PocketTtsPrecision::fp16, PocketTtsModelPlacement::aneState);
        // Reached only if no exception came; without it a call that wrongly succeeded would pass
        // unnoticed.
        ADD_FAILURE() << "no error";
    } catch (const PocketTTSError& error) {
        EXPECT_EQ(error.kind(), TTSError::Kind::modelNotFound);
        EXPECT_TRUE(error.payload().starts_with("pocket_state.mlmodelc is required for the `.aneState` placement"));
    }
    // The rest of the pack was downloaded before the error, so the missing model is noticed after
    // the transfer and the fetched files stay in the cache.
    EXPECT_TRUE(fs::exists(missing.root / "mimi_decoder.mlmodelc"));
}

TEST(PocketTtsResourceDownloader, VoicesAreFetchedUnderTheirSanitisedName) {
    HubFixture f;
    // Published without the hyphen: a request for "alba-2" is reduced to alba2, and that name is
    // used both on the hub and on disk.
    f.hub.addFile(f.repo, "main", "v2.1/english/constants_bin/alba2.safetensors",
                  test_support::bytesFile(testing::voiceSnapshot(1, 2, {0})));
    // No pack has been downloaded in this test, so the folder for the voice is made by hand.
    fs::create_directories(f.root / "constants_bin");
    const auto voice = downloader::ensureVoice(f.context, "alba-2", PocketTtsLanguage::english, f.root);
    EXPECT_EQ(voice.cacheSnapshot->cacheSeqLen, 2);
    EXPECT_TRUE(fs::exists(f.root / "constants_bin" / "alba2.safetensors"));

    try {
        downloader::ensureVoice(f.context, "nobody", PocketTtsLanguage::english, f.root);
        ADD_FAILURE() << "no error";
    } catch (const AssetDownloaderError& error) {
        // The hub's 404 is passed on as the status, and the description keeps the voice name and
        // language for the user.
        EXPECT_EQ(error.statusCode(), 404);
        EXPECT_EQ(error.description(), "nobody voice prompt (english)");
    }
    try {
        // Nothing is left of this name once the hyphens are removed, so it is refused as invalid.
        // The message quotes the name as it was given, not the empty result.
        downloader::ensureVoice(f.context, "--", PocketTtsLanguage::english, f.root);
        ADD_FAILURE() << "no error";
    } catch (const PocketTTSError& error) {
        EXPECT_EQ(error.payload(), "Invalid voice name: --");
    }
}

TEST(PocketTtsResourceDownloader, MimiEncodersComeFromThePackOrTheRepositoryRoot) {
    HubFixture f;
    // Works on an empty cache: the encoder can be fetched without the rest of the pack.
    const auto pack = downloader::ensurePackMimiEncoder(f.context, PocketTtsLanguage::english, f.cache);
    // Stops the test here if there is no value, since the next line dereferences the optional.
    ASSERT_TRUE(pack);
    EXPECT_EQ(*pack, f.root / "mimi_encoderv3.mlmodelc");
    // Takes no language, because this encoder lies beside the language packs and is shared by
    // them.
    EXPECT_EQ(downloader::ensureMimiEncoder(f.context, f.cache), f.repoFolder / "mimi_encoderv2.mlmodelc");
    EXPECT_TRUE(fs::exists(f.repoFolder / "mimi_encoderv2.mlmodelc" / "model.mil"));

    // Without a pack encoder on the hub the answer is none, not an error.
    HubFixture bare(false);
    EXPECT_EQ(downloader::ensurePackMimiEncoder(bare.context, PocketTtsLanguage::english, bare.cache), std::nullopt);
    bare.context.offline = true;
    // Offline with nothing cached for German also gives none, so a caller can fall back to the
    // shared encoder in both cases.
    EXPECT_EQ(downloader::ensurePackMimiEncoder(bare.context, PocketTtsLanguage::german, bare.cache), std::nullopt);
}

TEST(PocketTtsResourceDownloader, TheFilterKeepsRequiredBundlesAndConstantsOnly) {
    // Names of entries directly inside a language pack; a bundle missing from this set is skipped
    // together with its contents.
    const NameSet gpu{"cond_prefill.mlmodelc", "flowlm_step.mlmodelc", "flow_decoder_fused.mlmodelc",
                      "mimi_decoder.mlmodelc", "constants_bin"};
    struct Case {
        const char* path;
        bool skip;
    };
    // The filter is not a plain list of allowed names: notes.txt is in no required folder and is
    // still kept, while .DS_Store is skipped even inside one. Folder names must match whole, since
    // constants is dropped but constants_bin, which starts the same way, is kept. Bundles and
    // packages are tested both as a folder and through a file inside.
    const Case cases[] = {
        {"v2.1/english/mimi_encoderv3.mlmodelc/coremldata.bin", true},
        {"v2.1/english/mimi_encoderv3.mlmodelc", true},
        {"v2.1/english/verify.wav", true},
        {"v2.1/english/constants_bin/.DS_Store", true},
        {"v2.1/english/model.mlpackage/Manifest.json", true},
        {"v2.1/english/model.mlpackage", true},
        {"v2.1/english/constants/bos.npy", true},
        {"v2.1/english/constants_bin/bos_emb.bin", false},
        {"v2.1/english/mimi_decoder.mlmodelc/weights/weight.bin", false},
        {"v2.1/english/notes.txt", false},
    };
    for (const auto& c : cases) EXPECT_EQ(downloader::shouldSkipAsset(c.path, gpu), c.skip) << c.path;
}

}  // namespace
}  // namespace ossavin
