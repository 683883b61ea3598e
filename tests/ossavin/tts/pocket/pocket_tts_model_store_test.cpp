/*
 * Follows a model store from its unloaded state through loading, failed loading and voice cloning,
 * against a local hub that serves a generated repository. Stores made from one fixture share its
 * cache folder, so a test can fill the cache with one store and damage it for the next. Models,
 * keys and constants can be read only after loadIfNeeded(), and cloning also needs
 * loadMimiEncoderIfNeeded(). Request counts on the hub tell whether a step used the network or was
 * served locally.
 */
#include <gtest/gtest.h>

#include <functional>

#include "ossavin/download/repo.h"
#include "ossavin/tts/pocket/pocket_tts_model_store.h"
#include "model_folder_links.h"
#include "pocket_fixture.h"
#include "support/common/temp_dir.h"
#include "support/hub_server/hub_server.h"

namespace ossavin {
namespace {

namespace fs = std::filesystem;
using test_support::HubServer;
using U = mlrt::ComputeUnits;

// Member order matters: cache is built from dir, repoFolder from cache, and root from repoFolder
// in the constructor. As the first member, dir is destroyed last, so the hub is gone before the
// folder it serves from.
struct StoreFixture {
    test_support::TempDir dir;
    HubServer hub;
    DownloadContext context;
    fs::path cache = dir.path() / "cache";
    fs::path repoFolder = cache / "Models" / "pocket-tts";
    fs::path root;
    std::string repo = remotePath(Repo::pocketTts);

    // The language here is the folder name in the repository and has to agree with the enum value
    // given to store(); a test for another language must set both.
    explicit StoreFixture(const std::string& language = "english", bool withPackEncoder = true)
        : root(repoFolder / "v2.1" / language) {
        const fs::path source = dir.path() / "source";
        testing::writeRepository(source, withPackEncoder, language);
        hub.addLocalFolder(repo, "main", "", source.string());
        context.baseURL = hub.baseUrl();
        // This root differs from cache on purpose of the checks below: packs are expected under
        // the cache path handed to the store, not under the context's own models root.
        context.modelsRoot = dir.path() / "models";
        context.temporaryDirectory = dir.path() / "tmp";
    }
    // Each call gives a new store with nothing loaded, but over the same cache folder. That is how
    // the tests separate what is on disk from what a store holds in memory.
    PocketTtsModelStore store(PocketTtsModelPlacement placement = PocketTtsModelPlacement::gpu,
                              PocketTtsPrecision precision = PocketTtsPrecision::fp16,
                              PocketTtsComputeUnits units = PocketTtsComputeUnits::defaultUnits(),
                              PocketTtsLanguage language = PocketTtsLanguage::english) {
        return PocketTtsModelStore(language, cache, precision, placement, units, context);
    }
};

// The modelNotFound payload of a call, or "no error".
std::string notFound(const std::function<void()>& run) {
    try {
        run();
    } catch (const PocketTTSError& error) {
        // An error of another kind is recorded as a failure, yet its payload is still returned so
        // that the caller's text comparison also runs. Exceptions of other types are not caught.
        EXPECT_EQ(error.kind(), TTSError::Kind::modelNotFound);
        return error.payload();
    }
    return "no error";
}

TEST(PocketTtsModelStore, AccessorsSayWhatIsNotLoadedYet) {
    StoreFixture f;
    auto store = f.store();
    // The lambdas share one unloaded store by reference, so a call that loaded something as a side
    // effect would change the outcome of later rows. voiceData fails with the same text as repoDir
    // because it needs the pack folder first.
    const std::pair<std::function<void()>, std::string> cases[] = {
        {[&] { store.condStep(); }, "PocketTTS cond_step model not loaded"},
        {[&] { store.condPrefill(); }, "PocketTTS cond_prefill model not loaded"},
        {[&] { store.flowlmStep(); }, "PocketTTS flowlm_step model not loaded"},
        {[&] { store.flowDecoder(); }, "PocketTTS flow_decoder model not loaded"},
        {[&] { store.mimiDecoder(); }, "PocketTTS mimi_decoder model not loaded"},
        {[&] { store.mimiEncoder(); }, "Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first."},
        {[&] { store.stateModels(); }, "PocketTTS state models not loaded"},
        {[&] { store.condStepLayerKeys(); }, "PocketTTS cond_step layer keys not discovered"},
        {[&] { store.flowLMStepLayerKeys(); }, "PocketTTS flowlm_step layer keys not discovered"},
        {[&] { store.mimiDecoderKeys(); }, "PocketTTS mimi_decoder keys not discovered"},
        {[&] { store.constants(); }, "PocketTTS constants not loaded"},
        {[&] { store.repoDir(); }, "PocketTTS repository not loaded"},
        {[&] { store.voiceData("alba"); }, "PocketTTS repository not loaded"},
        {[&] { store.cloneVoice(std::vector<float>(24000)); },
         "Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first."},
    };
    for (const auto& [call, text] : cases) EXPECT_EQ(notFound(call), text);
    // These three report absence as a value where the accessors above throw, so callers can ask
    // before they use an optional part.
    EXPECT_FALSE(store.hasCondPrefill());
    EXPECT_EQ(store.condPrefillStepLayerKeys(), std::nullopt);
    EXPECT_FALSE(store.isMimiEncoderAvailable());
    // No accessor starts a download by itself; loading happens only through the load calls.
    EXPECT_EQ(f.hub.requestCount(), 0u);
}

TEST(PocketTtsModelStore, LoadsTheGpuPipelineWithItsKeysAndConstants) {
    StoreFixture f;
    auto store = f.store(PocketTtsModelPlacement::gpu, PocketTtsPrecision::int8);
    store.loadIfNeeded();
    // On this placement one conditioner model serves both roles, so the two accessors give the
    // same model and, further down, equal layer keys.
    EXPECT_EQ(store.condStep(), store.condPrefill());
    // int8 selects the v2 file; with fp16 the pack uses flowlm_step.mlmodelc instead.
    EXPECT_EQ(store.flowlmStep()->folder(), f.root / "flowlm_stepv2.mlmodelc");
    EXPECT_EQ(store.flowlmStep()->configuration().computeUnits, U::all);
    EXPECT_EQ(store.mimiDecoder()->configuration().computeUnits, U::cpuOnly);
    EXPECT_EQ(store.condStepLayerKeys().cacheKeys.size(), 6u);
    EXPECT_EQ(store.condPrefillStepLayerKeys(), store.condStepLayerKeys());
    EXPECT_EQ(store.flowLMStepLayerKeys().eosLogit, "eos");
    EXPECT_EQ(store.mimiDecoderKeys().audioOutput, "audio_out");
    EXPECT_EQ(store.constants().bosEmbedding.size(), 32u);
    EXPECT_EQ(store.repoDir(), f.root);
    EXPECT_EQ(notFound([&] { store.stateModels(); }), "PocketTTS state models not loaded");

    // Loaded once: a second call touches nothing.
    f.hub.clearRequests();
    // The request count alone would miss a reload from the cached files, which needs no network.
    // Comparing the model handle before and after covers that case.
    const auto conditioner = store.condStep();
    store.loadIfNeeded();
    EXPECT_EQ(store.condStep(), conditioner);
    EXPECT_EQ(f.hub.requestCount(), 0u);
}

TEST(PocketTtsModelStore, TheNeuralEnginePlacementsUseTheirFilesAndUnits) {
    StoreFixture f;
    auto ane = f.store(PocketTtsModelPlacement::ane, PocketTtsPrecision::int8);
    ane.loadIfNeeded();
    // int8 is asked for here as in the GPU test, but the placement decides the file: the _ane
    // bundle is opened, not the v2 one.
    EXPECT_EQ(ane.flowlmStep()->folder(), f.root / "flowlm_step_ane.mlmodelc");
    EXPECT_EQ(ane.flowlmStep()->configuration().computeUnits, U::cpuAndNeuralEngine);
    EXPECT_EQ(ane.condStep()->folder(), f.root / "cond_prefill_ane.mlmodelc");
    // The keys equal the fixed scheme for six layers, with separate k and v caches, in place of
    // names discovered from the outputs.
    EXPECT_EQ(ane.condStepLayerKeys(), PocketTtsLayerKeys::aneKeys(6, PocketTtsLayerKeys::ModelKind::conditioner));

    auto state = f.store(PocketTtsModelPlacement::aneState);
    state.loadIfNeeded();
    // The state placement has one model handle for prefill and one for generation, told apart by
    // their function name. They replace the conditioner and its layer keys, while the Mimi decoder
    // and the constants are loaded as before.
    const auto models = state.stateModels();
    EXPECT_EQ(models.prefill->description().functionName, "prefill");
    EXPECT_EQ(models.generate->description().functionName, "generate");
    EXPECT_EQ(models.generate->configuration().computeUnits, U::cpuAndNeuralEngine);
    EXPECT_EQ(state.mimiDecoderKeys().stateMapping.size(), 4u);
    EXPECT_EQ(notFound([&] { state.condStep(); }), "PocketTTS cond_step model not loaded");
    EXPECT_FALSE(state.hasCondPrefill());
    EXPECT_EQ(state.constants().textEmbedTable.size(), 3u * 1024u);
}

TEST(PocketTtsModelStore, AFailedLoadLeavesTheStoreUnloadedSoARetrySucceeds) {
    StoreFixture f;
    auto store = f.store();
    store.loadIfNeeded();  // fills the cache
    auto broken = f.store();
    // The file still exists, so the cached pack is accepted and not fetched again; the fault shows
    // only when the constants are read. Five bytes cannot hold the 32 values of the embedding.
    testing::writeFile(f.root / "constants_bin" / "bos_emb.bin", "short");
    EXPECT_THROW(broken.loadIfNeeded(), PocketTtsConstantsLoader::LoadError);
    // The models opened before the constants failed are not kept ...
    EXPECT_EQ(notFound([&] { broken.condStep(); }), "PocketTTS cond_step model not loaded");
    // Discovered keys are dropped together with the models, so the store never pairs old keys with
    // models from a later load.
    EXPECT_EQ(notFound([&] { broken.mimiDecoderKeys(); }), "PocketTTS mimi_decoder keys not discovered");
    // ... but the pack folder is known, and the next load starts again.
    EXPECT_EQ(broken.repoDir(), f.root);
    testing::writeConstants(f.root / "constants_bin");
    // The retry uses the same store object, which proves that the failed attempt did not mark it
    // as loaded.
    broken.loadIfNeeded();
    EXPECT_EQ(broken.constants().bosEmbedding.size(), 32u);
    EXPECT_TRUE(broken.hasCondPrefill());
}

TEST(PocketTtsModelStore, PackFilesAreReadThroughLinksOnlyInsideTheirFolders) {
    StoreFixture f;
    f.store().loadIfNeeded();  // fills the cache
    const fs::path elsewhere = f.dir.path() / "elsewhere";
    // A new store is made on every call, because loadIfNeeded() on a loaded store returns without
    // touching the files and would hide a bad link.
    const auto load = [&] { f.store().loadIfNeeded(); };
    tts_testing::expectLinksOnlyInside(f.repoFolder, "v2.1", elsewhere, load);
    tts_testing::expectLinksOnlyInside(f.root, "cond_prefill.mlmodelc", elsewhere, load);
    tts_testing::expectLinksOnlyInside(f.root, "constants_bin", elsewhere, load);

    // Loaded in full while the folders are in their proper place, so that the later clone and
    // voice checks depend only on the files those calls read themselves.
    auto store = f.store();
    store.loadIfNeeded();
    store.loadMimiEncoderIfNeeded();
    // The shared encoder lies in the repository folder, above the language pack, so its links are
    // checked against repoFolder and not root.
    tts_testing::expectLinksOnlyInside(f.repoFolder, "mimi_encoderv2.mlmodelc", elsewhere, [&] {
        auto fresh = f.store();
        fresh.loadIfNeeded();
        fresh.loadMimiEncoderIfNeeded();
    });
    // The projection files are read when a voice is first cloned.
    testing::writeFile(f.repoFolder / "encoder_recover_pinv.bin", std::string(131072, '\0'));
    testing::writeFile(f.root / "constants_bin" / "speaker_proj_weight.bin", std::string(131072, '\0'));
    const std::vector<float> samples(48000, 0.5f);
    tts_testing::expectLinksOnlyInside(f.root, "constants_bin", elsewhere, [&] { store.cloneVoice(samples); });

    // A voice is not fetched through a link that leads out of the pack.
    fs::remove(f.root / "constants_bin" / "alba.safetensors");
    fs::rename(f.root / "constants_bin", elsewhere / "constants_bin");
    fs::create_directory_symlink(elsewhere / "constants_bin", f.root / "constants_bin");
    f.hub.clearRequests();
    EXPECT_THROW(store.voiceData("alba"), base::fs::FileError);
    EXPECT_EQ(f.hub.requestCount(), 0u);
    EXPECT_FALSE(fs::exists(elsewhere / "constants_bin" / "alba.safetensors"));
}

TEST(PocketTtsModelStore, VoicesAreReadOncePerName) {
    StoreFixture f;
    auto store = f.store();
    store.loadIfNeeded();
    // The loaded pack already contains this voice; removing it makes the first call go to the hub,
    // so that the request count can tell one fetch from two.
    fs::remove(f.root / "constants_bin" / "alba.safetensors");
    f.hub.clearRequests();
    const auto first = store.voiceData("alba");
    const auto second = store.voiceData("alba");
    EXPECT_EQ(first, second);
    EXPECT_EQ(first.cacheSnapshot->layers.size(), 2u);
    EXPECT_EQ(f.hub.requestCount(), 1u);
}

TEST(PocketTtsModelStore, ClonesWithTheSharedEncoderAndItsProjectionWhenThePackHasOne) {
    StoreFixture f;
    auto store = f.store();
    store.loadIfNeeded();
    // loadIfNeeded() does not bring in the encoder, which only cloning needs.
    EXPECT_FALSE(store.isMimiEncoderAvailable());
    store.loadMimiEncoderIfNeeded();  // English always takes the shared encoder
    EXPECT_EQ(store.mimiEncoder()->folder(), f.repoFolder / "mimi_encoderv2.mlmodelc");
    EXPECT_EQ(store.mimiEncoder()->configuration().computeUnits, U::cpuAndGPU);
    EXPECT_TRUE(store.isMimiEncoderAvailable());

    std::vector<float> samples(48000, 0.5f);
    const auto plain = store.cloneVoice(samples);
    // 48000 samples give 25 prompt steps, one for every 1920 samples.
    EXPECT_EQ(plain.promptLength, 25);
    // The constant input of 0.5 comes through unchanged, so this value marks a prompt to which no
    // projection was applied.
    EXPECT_EQ(plain.audioPrompt[7], 0.5f);

    // A projection file of the wrong size is ignored with a warning.
    testing::writeFile(f.repoFolder / "encoder_recover_pinv.bin", std::string(131072, '\0'));
    // This is four bytes longer than the size accepted further down, so the length must match
    // exactly and not merely suffice.
    testing::writeFile(f.root / "constants_bin" / "speaker_proj_weight.bin", std::string(131076, '\0'));
    EXPECT_EQ(store.cloneVoice(samples), plain);

    // With both files the zero projection takes effect.
    testing::writeFile(f.root / "constants_bin" / "speaker_proj_weight.bin", std::string(131072, '\0'));
    // The same store picks up the corrected file, so the rejected one was not remembered as a
    // final answer. An all-zero matrix turns 0.5 into 0, which cannot be mistaken for the
    // unprojected prompt.
    const auto projected = store.cloneVoice(samples);
    EXPECT_EQ(projected.promptLength, 25);
    EXPECT_EQ(projected.audioPrompt[7], 0.0f);
}

TEST(PocketTtsModelStore, OtherLanguagesPreferThePackEncoderWithoutProjection) {
    StoreFixture f("german");
    auto store = f.store(PocketTtsModelPlacement::gpu, PocketTtsPrecision::fp16, PocketTtsComputeUnits::defaultUnits(),
                         PocketTtsLanguage::german);
    store.loadIfNeeded();
    store.loadMimiEncoderIfNeeded();
    EXPECT_EQ(store.mimiEncoder()->folder(), f.root / "mimi_encoderv3.mlmodelc");
    EXPECT_TRUE(store.isMimiEncoderAvailable());
    // Projection files are there, but the pack's own encoder needs none.
    testing::writeFile(f.repoFolder / "encoder_recover_pinv.bin", std::string(131072, '\0'));
    testing::writeFile(f.root / "constants_bin" / "speaker_proj_weight.bin", std::string(131072, '\0'));
    std::vector<float> samples(48000, 0.5f);
    // Had the zero projection been applied, this would be 0 as in the English test.
    EXPECT_EQ(store.cloneVoice(samples).audioPrompt[7], 0.5f);

    // A hub without the pack encoder leaves the shared one.
    StoreFixture bare("german", false);
    auto fallback = bare.store(PocketTtsModelPlacement::gpu, PocketTtsPrecision::fp16,
                               PocketTtsComputeUnits::defaultUnits(), PocketTtsLanguage::german);
    fallback.loadIfNeeded();
    fallback.loadMimiEncoderIfNeeded();
    EXPECT_EQ(fallback.mimiEncoder()->folder(), bare.repoFolder / "mimi_encoderv2.mlmodelc");
}

}  // namespace
}  // namespace ossavin
