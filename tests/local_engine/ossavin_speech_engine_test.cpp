// The local engine end to end for the Parakeet v3 family: a tiny model set
// served by the loopback hub is installed, loaded, reported and removed.

#include "local_engine/engine/ossavin_speech_engine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/catalog/vantoril_models.h"
#include "core/engines/speech_engine_error.h"
#include "base/concurrency/task.h"
#include "local_engine/engine/meeting_review_resources.h"
#include "local_engine/installer/install_receipt.h"
#include "ossavin/asr/tdt_fixture.h"
#include "ossavin/streaming/streaming_fixture.h"
#include "platform/audio/audio_file_writer.h"
#include "support/hub_server/hub_server.h"

namespace vantoril::local {
namespace {

namespace fs = std::filesystem;
using core::ModelPreparationProgress;
using core::ModelPreparationStage;
using core::SpeechEngineError;
using core::VantorilModels;
using test_support::HubServer;

// Given to the fixture both as the blank id and as the last token id; the two must agree.
constexpr int kBlank = 8192;

// Gives each test its own loopback hub, a served model set and an empty models root below one
// temporary folder. The tests read the hub's request log to tell a download from a load off the
// disk.
class OssavinSpeechEngineTest : public ::testing::Test {
protected:
    HubServer hub;
    fs::path root;
    fs::path served;
    ossavin::DownloadContext context;
    const core::SpeechModelID model = VantorilModels::parakeetTDTSpanishBatch;
    const std::string repo = ossavin::remotePath(ossavin::Repo::parakeetV3);

    void SetUp() override {
        root = fs::temp_directory_path() / ("local-engine-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an aborted run with the same process id and test name may have left, which
        // would otherwise look like installed files.
        fs::remove_all(root);
        served = root / "served";
        ossavin::testing::TdtFixtureOptions options;
        options.tokenIds = {10, 11, kBlank};
        options.blankId = kBlank;
        options.encoderHidden = 1024;
        ossavin::testing::ScriptedEncoder speech(options, 188);
        speech.set(2, kBlank, 10, 2).set(5, 10, 11, 1);
        // Tokens 10 and 11 spell "hola" and "mundo"; U+2581 is the SentencePiece mark for the
        // start of a word.
        ossavin::testing::writeModelSet(served, options, speech, {{10, "\u2581hola"}, {11, "\u2581mundo"}});
        // A file the model does not need stays on the hub.
        hub.addFile(repo, VantorilModels::parakeetV3CoreMLRevision, "README.md", test_support::bytesFile("readme"));
        // The empty folder name puts the served files at the top of the repository, under the same
        // revision the engine asks for.
        hub.addLocalFolder(repo, VantorilModels::parakeetV3CoreMLRevision, "", served.string());
        context.baseURL = hub.baseUrl();
        context.modelsRoot = root / "Models";
        context.temporaryDirectory = root / "tmp";
        // Waits that go through this hook end at once, so tests with failing requests take no real
        // pauses.
        context.sleeper = [](double) {};
    }
    void TearDown() override { fs::remove_all(root); }

    fs::path modelFolder() const { return context.modelsRoot / "parakeet-tdt-0.6b-v3"; }

    // Counts file downloads only. Listing a repository uses another path, so a run can make
    // requests and still give 0 here.
    std::size_t fileRequests() const {
        std::size_t n = 0;
        for (const auto& r : hub.requests())
            if (r.path.find("/resolve/") != std::string::npos) ++n;
        return n;
    }

    static std::int64_t folderBytes(const fs::path& folder) {
        std::int64_t total = 0;
        for (const auto& entry : fs::recursive_directory_iterator(folder))
            if (entry.is_regular_file()) total += static_cast<std::int64_t>(entry.file_size());
        return total;
    }
};

TEST_F(OssavinSpeechEngineTest, PrepareInstallsLoadsAndReportsItsStages) {
    OssavinSpeechEngine engine(context);
    EXPECT_FALSE(engine.isInstalled(model));
    EXPECT_EQ(engine.installedSizeBytes(model), 0);

    std::vector<ModelPreparationProgress> reports;
    engine.prepare(model, [&](const ModelPreparationProgress& p) { reports.push_back(p); });
    EXPECT_TRUE(engine.isInstalled(model));
    EXPECT_TRUE(engine.isPrepared(model));
    ASSERT_TRUE(engine.parakeetManager());
    // The README exists only on the hub and not in the served folder, so equal sizes mean that it
    // was not fetched. They also show that the receipt is not counted.
    EXPECT_EQ(engine.installedSizeBytes(model), folderBytes(served));
    EXPECT_FALSE(fs::exists(modelFolder() / "README.md"));

    // One first report, three last ones and at least one between them: 1 + 3 + 1 = 5. The iterator
    // arithmetic below needs at least four.
    ASSERT_GE(reports.size(), 5u);
    EXPECT_EQ(reports.front(), ModelPreparationProgress(model, 0.0, "Downloading", ModelPreparationStage::install));
    const std::vector<ModelPreparationProgress> tail(reports.end() - 3, reports.end());
    EXPECT_EQ(tail, (std::vector<ModelPreparationProgress>{
                        {model, 1.0, "Loading models", ModelPreparationStage::load},
                        {model, 1.0, "Warming up", ModelPreparationStage::warmup},
                        {model, 1.0, "Ready", ModelPreparationStage::ready},
                    }));
    // Reports between the first and the last three are download progress and carry no stage.
    for (auto it = reports.begin() + 1; it != reports.end() - 3; ++it) EXPECT_FALSE(it->stage) << it->message;

    // A prepared model only reports that it is ready, without the network.
    hub.clearRequests();
    reports.clear();
    engine.prepare(model, [&](const ModelPreparationProgress& p) { reports.push_back(p); });
    EXPECT_EQ(reports, (std::vector<ModelPreparationProgress>{{model, 1.0, "Ready", ModelPreparationStage::ready}}));
    EXPECT_EQ(hub.requestCount(), 0u);

    // A new engine over the same folder loads from disk without downloading.
    OssavinSpeechEngine second(context);
    // prepareInstalled goes by the receipt the first engine left on disk; the two engines share no
    // loaded model.
    second.prepareInstalled(model);
    EXPECT_TRUE(second.isPrepared(model));
    EXPECT_EQ(hub.requestCount(), 0u);
}

// Four callers ask for the same model at once. Whether a caller joins the running preparation or
// arrives after it and finds the model prepared, the repository may be listed only once.
TEST_F(OssavinSpeechEngineTest, ConcurrentPreparesShareOneRun) {
    OssavinSpeechEngine engine(context);
    std::vector<std::thread> threads;
    std::mutex failuresMutex;
    std::vector<std::string> failures;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            // An exception that leaves a thread's function ends the whole process, so failures are
            // collected and checked after the joins.
            try {
                engine.prepare(model, {});
            } catch (const std::exception& e) {
                std::lock_guard lock(failuresMutex);
                failures.push_back(e.what());
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_TRUE(failures.empty());
    EXPECT_TRUE(engine.isPrepared(model));
    std::size_t listings = 0;
    // The listing is counted rather than the files, since a second run that finds the files in
    // place would fetch none of them and go unnoticed.
    for (const auto& r : hub.requests())
        if (r.path == HubServer::treePath(repo, VantorilModels::parakeetV3CoreMLRevision)) ++listings;
    EXPECT_EQ(listings, 1u);
}

TEST_F(OssavinSpeechEngineTest, AHalfInstalledModelIsNotInstalled) {
    // Every file present but no receipt: an install that never finished.
    fs::create_directories(modelFolder());
    // The parent folders had to be made first: a recursive copy creates the target folder but not
    // the folders above it.
    fs::copy(served, modelFolder(), fs::copy_options::recursive);
    OssavinSpeechEngine engine(context);
    EXPECT_FALSE(engine.isInstalled(model));
    try {
        // prepareInstalled never falls back to installing. Without a receipt it throws and leaves
        // the network alone.
        engine.prepareInstalled(model);
        ADD_FAILURE() << "prepared without a receipt";
    } catch (const SpeechEngineError& e) {
        EXPECT_EQ(e.kind(), SpeechEngineError::Kind::unavailable);
        EXPECT_STREQ(e.what(), "Model is not installed: local.parakeet-tdt-v3-es-batch");
    }
    EXPECT_EQ(hub.requestCount(), 0u);
    // prepare completes the install; the files already there are kept.
    engine.prepare(model, {});
    EXPECT_TRUE(engine.isInstalled(model));
    // Only downloads are counted here; prepare may still list the repository to learn which files
    // belong to the model.
    EXPECT_EQ(fileRequests(), 0u);
}

// One file answers 404 and the install fails without a receipt. The fault is spent by that first
// attempt, so the second prepare gets the file.
TEST_F(OssavinSpeechEngineTest, AFailedInstallLeavesTheModelUnpreparedAndRetryable) {
    hub.addFault(HubServer::resolvePath(repo, VantorilModels::parakeetV3CoreMLRevision, "parakeet_vocab.json"),
                 test_support::Fault::withStatus(404));
    OssavinSpeechEngine engine(context);
    EXPECT_ANY_THROW(engine.prepare(model, {}));
    EXPECT_FALSE(engine.isPrepared(model));
    EXPECT_FALSE(engine.isInstalled(model));
    // The files that did arrive are kept and not fetched again.
    hub.clearRequests();
    engine.prepare(model, {});
    EXPECT_TRUE(engine.isPrepared(model));
    // The one download left is the vocabulary that failed before.
    EXPECT_EQ(fileRequests(), 1u);
}

TEST_F(OssavinSpeechEngineTest, RemovalDeletesFilesButNotARecogniserInUse) {
    OssavinSpeechEngine engine(context);
    engine.prepare(model, {});
    // The engine and this variable share the recogniser, so it lives on after remove makes the
    // engine drop its own hold.
    const auto inUse = engine.parakeetManager();
    engine.remove(model);
    EXPECT_FALSE(engine.isInstalled(model));
    EXPECT_FALSE(engine.isPrepared(model));
    EXPECT_FALSE(engine.parakeetManager());
    EXPECT_FALSE(fs::exists(modelFolder() / "Encoder.mlmodelc"));
    EXPECT_FALSE(fs::exists(modelFolder() / "parakeet_vocab.json"));
    // The transcription holding the recogniser still has a working one.
    ASSERT_TRUE(inUse);
    EXPECT_TRUE(inUse->isAvailable());
    // Installing again works from scratch.
    engine.prepare(model, {});
    EXPECT_TRUE(engine.isInstalled(model));
}

// Only prepare throws for an unknown identifier; the two queries answer false, so callers may ask
// about any identifier.
TEST_F(OssavinSpeechEngineTest, IdentifiersWithoutALocalModelFailWithTheEngineError) {
    OssavinSpeechEngine engine(context);
    struct Case {
        core::SpeechModelID id;
        SpeechEngineError::Kind kind;
    };
    const Case cases[] = {
        {VantorilModels::parakeetVocabularyCompanion, SpeechEngineError::Kind::unsupportedModel},
        {core::SpeechModelID("cloud.some-model"), SpeechEngineError::Kind::unsupportedModel},
    };
    for (const auto& c : cases) {
        try {
            engine.prepare(c.id, {});
            ADD_FAILURE() << c.id.rawValue;
        } catch (const SpeechEngineError& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.id.rawValue;
        }
        EXPECT_FALSE(engine.isInstalled(c.id)) << c.id.rawValue;
        EXPECT_FALSE(engine.isPrepared(c.id)) << c.id.rawValue;
    }
    // SetUp does not create the models root. The engine has made it although no model could be
    // prepared.
    EXPECT_TRUE(fs::is_directory(context.modelsRoot));
    EXPECT_EQ(hub.requestCount(), 0u);
}

// Writes a model's files and a receipt as a finished install would.
void installByHand(const OssavinSpeechEngine& engine, const core::SpeechModelID& id) {
    // Works only for identifiers that have both a family and a list of required paths, as both
    // optionals are dereferenced unchecked. Nemotron variants have a helper of their own further
    // down.
    const auto family = *OssaModelFamily::classify(id);
    const auto repository = familyRepository(family, engine.modelRoot());
    RepositoryInstallReceipt receipt;
    receipt.repository = ossavin::remotePath(repository.repo);
    receipt.revision = repository.revision;
    const auto paths = *OssavinSpeechEngine::requiredPaths(family);
    for (const auto& path : paths) {
        // Joins the paths with commas in the order requiredPaths gives them. The order matters,
        // because a receipt with the same selection in another order does not match.
        receipt.subdirectory += (receipt.subdirectory.empty() ? "" : ",") + path;
        // Files stay files; compiled models are folders holding one weight file.
        const fs::path file =
            path.ends_with(".json") ? repository.installFolder / path : repository.installFolder / path / "model.bin";
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << "w";
        // Paths are relative to the install folder and use forward slashes. The size 1 is the
        // single "w" written above; any other number would make the receipt invalid.
        receipt.files.push_back({fs::relative(file, repository.installFolder).generic_string(), 1, std::nullopt});
    }
    // The receipt is named after the identifier, so variants that share an install folder keep
    // theirs side by side.
    writeReceipt(receipt, repository.installFolder / ".vantoril-receipts" / (receiptName(id) + ".json"));
}

// The Unified variants share one folder: each has an encoder of its own, while the other parts are
// common. Removing a variant may therefore take only what no other installed variant still needs.
TEST_F(OssavinSpeechEngineTest, UnifiedVariantsAreRemovedOneAtATime) {
    OssavinSpeechEngine engine(context);
    const auto v320 = VantorilModels::parakeetUnifiedEnglish320;
    const auto v640 = VantorilModels::parakeetUnifiedEnglish640;
    installByHand(engine, v320);
    installByHand(engine, v640);
    ASSERT_TRUE(engine.isInstalled(v320));
    ASSERT_TRUE(engine.isInstalled(v640));
    EXPECT_FALSE(engine.isInstalled(VantorilModels::parakeetUnifiedEnglish1120));
    // Each variant counts its own encoder and the shared files only.
    EXPECT_EQ(engine.installedSizeBytes(v320), 5);
    EXPECT_EQ(engine.installedSizeBytes(v640), 5);

    const fs::path folder = context.modelsRoot / "parakeet-unified-en-0.6b";
    // A variant that was never installed takes nothing of the others.
    engine.remove(VantorilModels::parakeetUnifiedEnglish1120);
    // 640 goes while 320 is still installed, so its encoder and its receipt go and the common
    // parts stay.
    engine.remove(v640);
    EXPECT_FALSE(engine.isInstalled(v640));
    EXPECT_TRUE(engine.isInstalled(v320));
    // The 70_7_1 in the name is the 640 variant's setting, the same three numbers that classify
    // yields for it.
    EXPECT_FALSE(fs::exists(folder / "parakeet_unified_encoder_streaming_70_7_1_int8.mlmodelc"));
    EXPECT_TRUE(fs::exists(folder / "parakeet_unified_decoder.mlmodelc"));

    // The last one takes the shared folder with it.
    engine.remove(v320);
    EXPECT_FALSE(engine.isInstalled(v320));
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(OssavinSpeechEngineTest, RemovalTakesOnlyTheModelsOwnFolder) {
    OssavinSpeechEngine engine(context);
    installByHand(engine, model);
    const fs::path variant = context.modelsRoot / "nemotron-multilingual/latin/2240ms";
    // This folder gets a file but no receipt: remove deletes it even though it never counted as
    // installed.
    fs::create_directories(variant);
    std::ofstream(variant / "w.bin") << "w";
    fs::create_directories(context.modelsRoot / "nemotron-multilingual/latin/1120ms");

    // Identifiers that are not local models are no error and remove nothing.
    engine.remove(VantorilModels::parakeetVocabularyCompanion);
    engine.remove(core::SpeechModelID("cloud.some-model"));
    EXPECT_TRUE(engine.isInstalled(model));

    // The sibling 1120ms folder lies under the same latin folder and must outlive this call, so
    // removal may not climb up to the repository folder while it is there.
    engine.remove(VantorilModels::nemotronLatin2240);
    EXPECT_FALSE(fs::exists(variant));
    EXPECT_TRUE(fs::exists(context.modelsRoot / "nemotron-multilingual/latin/1120ms"));
    EXPECT_TRUE(engine.isInstalled(model));

    // A model whose folder does not exist is removed without complaint.
    engine.remove(VantorilModels::cohereTranscribeQ8);
    engine.remove(model);
    EXPECT_FALSE(fs::exists(modelFolder()));
    // A folder that is gone counts as 0 bytes and raises no filesystem error.
    EXPECT_EQ(engine.installedSizeBytes(model), 0);
}

}  // namespace
}  // namespace vantoril::local

namespace vantoril::local {
namespace {

// A multilingual variant folder installed by hand under its route's folder,
// with the receipt a finished install leaves.
void installNemotronByHand(const OssavinSpeechEngine& engine, const core::SpeechModelID& id) {
    // The identifier must name a Nemotron variant: std::get throws for another family, and an
    // unknown identifier has no family to dereference. route refers into family, which therefore
    // has to stay alive as long as route is used.
    const auto family = *OssaModelFamily::classify(id);
    const auto& route = std::get<OssaModelFamily::Nemotron>(family.value).route;
    const auto repository = familyRepository(family, engine.modelRoot());
    const fs::path folder = nemotronDirectory(engine.modelRoot(), route);
    ossavin::testing::writeMultilingualModelSet(folder);
    RepositoryInstallReceipt receipt;
    receipt.repository = ossavin::remotePath(repository.repo);
    receipt.revision = repository.revision;
    receipt.subdirectory = nemotronSubdirectory(route);
    // File paths are relative to the repository folder, not to the variant folder: for
    // nemotronFull1120 they begin with "multilingual/1120ms/". The walk ends before the receipt is
    // written, so the receipt does not list itself.
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            receipt.files.push_back({fs::relative(entry.path(), repository.installFolder).generic_string(),
                                     static_cast<std::int64_t>(entry.file_size()), std::nullopt});
    // Unlike the other families, a variant keeps its receipt in its own folder, so deleting that
    // folder takes the receipt along.
    writeReceipt(receipt, folder / ".vantoril-model.json");
}

TEST_F(OssavinSpeechEngineTest, InstalledMultilingualNemotronVariantsStreamThroughTheRecogniser) {
    OssavinSpeechEngine engine(context);
    // Hides the fixture's member of the same name, which is the Parakeet model.
    const auto model = VantorilModels::nemotronFull1120;
    EXPECT_FALSE(engine.isInstalled(model));
    installNemotronByHand(engine, model);
    ASSERT_TRUE(engine.isInstalled(model));
    engine.prepare(model, {});
    EXPECT_TRUE(engine.isPrepared(model));
    // Two bursts of tone; the fixture's model answers each with "word".
    const auto audio = ossavin::testing::toneBursts(0.3, {{0.3, 0.6}, {0.3, 0.8}});
    const auto result =
        engine.transcribe(audio, core::StreamingSessionConfiguration(model, {}, core::TranscriptionMode::dictation));
    EXPECT_EQ(result.text, "word word");
    engine.unload(model);
    EXPECT_FALSE(engine.isPrepared(model));
    // Covers the whole test: checking, loading, transcribing and unloading all work without the
    // hub.
    EXPECT_EQ(hub.requestCount(), 0u);
}

// The drift fallback's and the meeting review's models: a variant folder of
// the multilingual repository, installed from the hub by the engine itself.
TEST_F(OssavinSpeechEngineTest, MultilingualNemotronVariantsInstallFromTheHubAndStream) {
    const std::string nemotronRepo = ossavin::remotePath(ossavin::Repo::nemotronMultilingual);
    const std::string revision = VantorilModels::nemotronCoreMLRevision;
    const fs::path servedVariant = root / "served-nemotron";
    ossavin::testing::writeMultilingualModelSet(servedVariant);
    // The same files are served under all four folders, so the content cannot tell which variant
    // was taken. Only request paths and folders on disk can.
    for (const char* folder : {"latin/2240ms", "latin/1120ms", "multilingual/1120ms", "multilingual/2240ms"})
        hub.addLocalFolder(nemotronRepo, revision, folder, servedVariant.string());
    const auto audio = ossavin::testing::toneBursts(0.3, {{0.3, 0.6}, {0.3, 0.8}});
    struct Case {
        core::SpeechModelID model;
        std::string folder;  // the one folder of the repository it takes
    };
    const Case cases[] = {
        {VantorilModels::nemotronLatin2240, "latin/2240ms"},
        {VantorilModels::nemotronFull1120, "multilingual/1120ms"},
    };
    OssavinSpeechEngine engine(context);
    // Both rows use one engine. When the second starts, the first variant is already installed,
    // yet its sibling must still report that it is not.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model.rawValue);
        hub.clearRequests();
        EXPECT_FALSE(engine.isInstalled(c.model));
        std::vector<ModelPreparationStage> stages;
        engine.prepare(c.model, [&](const ModelPreparationProgress& p) {
            // Download progress comes without a stage and is skipped, so the list holds only the
            // staged steps.
            if (p.stage) stages.push_back(*p.stage);
        });
        EXPECT_TRUE(engine.isInstalled(c.model));
        EXPECT_TRUE(engine.isPrepared(c.model));
        // front() and back() on an empty vector are undefined, so the test stops here if nothing
        // was reported.
        ASSERT_FALSE(stages.empty());
        EXPECT_EQ(stages.front(), ModelPreparationStage::install);
        EXPECT_EQ(stages.back(), ModelPreparationStage::ready);
        // Listings are left out, as their paths need not name the variant. The slashes around the
        // folder make it match as whole path pieces.
        for (const auto& request : hub.requests())
            if (request.path.find("/resolve/") != std::string::npos)
                EXPECT_NE(request.path.find("/" + c.folder + "/"), std::string::npos) << request.path;
        EXPECT_TRUE(fs::exists(context.modelsRoot / "nemotron-multilingual" / c.folder / "metadata.json"));
        const auto result = engine.transcribe(
            audio, core::StreamingSessionConfiguration(c.model, {}, core::TranscriptionMode::dictation));
        EXPECT_EQ(result.text, "word word");

        // Unloaded, it loads again from its folder without the hub.
        engine.unload(c.model);
        hub.clearRequests();
        engine.prepareInstalled(c.model);
        EXPECT_TRUE(engine.isPrepared(c.model));
        EXPECT_EQ(hub.requestCount(), 0u);
    }
    // The hub offered this folder too, but no row asked for it.
    EXPECT_FALSE(fs::exists(context.modelsRoot / "nemotron-multilingual/latin/1120ms"));
}

// Holds a preparation at a known point: the hub's handler blocks on the vocabulary until the test
// releases it, and remove is called in between. remove has to refuse at once; if it waited for the
// preparation instead, the handler would sit out its full 60 seconds.
TEST_F(OssavinSpeechEngineTest, AModelIsNotRemovedWhileItIsBeingPrepared) {
    // The vocabulary's transfer waits until the test lets it go.
    std::ifstream in(served / "parakeet_vocab.json", std::ios::binary);
    // The route set below answers in place of the served file, so it must send the real bytes for
    // the install to succeed.
    const std::string vocabulary((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Shared by the hub's handler and the test's thread. The mutex guards both flags: the handler
    // sets reached, the test sets released.
    std::mutex mutex;
    std::condition_variable changed;
    bool reached = false, released = false;
    hub.setRoute(HubServer::resolvePath(repo, VantorilModels::parakeetV3CoreMLRevision, "parakeet_vocab.json"),
                 [&](const test_support::RecordedRequest&) {
                     std::unique_lock lock(mutex);
                     reached = true;
                     changed.notify_all();
                     // The wait gives up the mutex while it sleeps, which lets the test see
                     // reached and set released. The time limit keeps a failing test from hanging
                     // for good.
                     changed.wait_for(lock, std::chrono::seconds(60), [&] { return released; });
                     return test_support::RawResponse{200, {{"Content-Type", "application/json"}}, vocabulary};
                 });
    OssavinSpeechEngine engine(context);
    // Runs on its own, since prepare does not return until the handler is released.
    base::Task<void> preparing([&] { engine.prepare(model, {}); });
    {
        std::unique_lock lock(mutex);
        // Once the vocabulary has been asked for, the preparation is surely under way. Calling
        // remove earlier could find no preparation to collide with.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return reached; }));
    }
    try {
        engine.remove(model);
        ADD_FAILURE() << "removed while being prepared";
    } catch (const SpeechEngineError& e) {
        EXPECT_EQ(e.kind(), SpeechEngineError::Kind::unavailable);
        EXPECT_STREQ(e.what(), "Model is being prepared: local.parakeet-tdt-v3-es-batch");
    }
    // The files that already arrived are still there.
    EXPECT_TRUE(fs::exists(modelFolder() / "Encoder.mlmodelc"));
    {
        std::lock_guard lock(mutex);
        // Set under the mutex, so that the change cannot fall between the handler's check of the
        // flag and its going to sleep, where the wake-up would be lost.
        released = true;
    }
    changed.notify_all();
    // remove below would be refused again while the preparation is still running.
    preparing.wait();
    EXPECT_TRUE(engine.isPrepared(model));
    // Once the preparation is over the model goes.
    engine.remove(model);
    EXPECT_FALSE(engine.isInstalled(model));
    EXPECT_FALSE(fs::exists(modelFolder()));
}

// A review gives back what it took and nothing else: a secondary model that was loaded before the
// review stays loaded, and one the review loaded is unloaded even when release() is never called.
TEST_F(OssavinSpeechEngineTest, AMeetingReviewUnloadsOnlyTheSecondaryModelItLoaded) {
    OssavinSpeechEngineOptions options;
    options.temporaryRoot = root;
    OssavinSpeechEngine engine(context, options);
    const auto secondary = VantorilModels::nemotronLatin2240;
    installNemotronByHand(engine, secondary);
    const fs::path recording = root / "meeting.wav";
    {
        const auto audio = ossavin::testing::toneBursts(0.5, {{0.5, 2.0}});
        platform::AudioFileWriter writer(recording, platform::AudioContainer::wav, platform::AudioEncoding::float32,
                                         16000, 1);
        // With one channel the interleaved data is just the samples, so the sample count can be
        // passed as it is.
        writer.writeInterleaved(audio.data(), audio.size());
        // Finishes the WAV file before the engine reads it.
        writer.close();
    }
    struct Case {
        const char* name;
        bool loadedBefore;
        bool needed;       // a unit asks for the secondary model
        bool endsByError;  // the review leaves without calling release()
        bool loadedAfter;
    };
    // Traced for the third row: the model is loaded up front, prepareSecondary finds it prepared,
    // and release() leaves it loaded. In the second row the destructor alone has to unload it.
    const Case cases[] = {
        {"loaded by the review", false, true, false, false},
        {"loaded by a review that failed", false, true, true, false},
        {"loaded before the review", true, true, false, true},
        {"never needed", false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every row sets its own starting state and does not rely on what the last one left.
        // Unloading a model that is not loaded, as in the first row, is no error.
        if (c.loadedBefore)
            engine.prepareInstalled(secondary);
        else
            engine.unload(secondary);
        engine.prepareMeetingQualityAudio(recording);
        // Without this the check for an empty folder at the end of the row would pass even if no
        // audio had ever been prepared.
        ASSERT_FALSE(fs::is_empty(engine.privateAudioFolder()));
        {
            // The block ends the object's life before the checks, so rows that skip release() are
            // judged after the destructor has run.
            MeetingReviewResources resources(engine, recording, secondary);
            if (c.needed) {
                resources.prepareSecondary();
                EXPECT_TRUE(engine.isPrepared(secondary));
            }
            if (!c.endsByError) resources.release();
        }
        EXPECT_EQ(engine.isPrepared(secondary), c.loadedAfter);
        // Holds for all four rows: the audio is given back whether or not the secondary model was
        // needed and however the review ended.
        EXPECT_TRUE(fs::is_empty(engine.privateAudioFolder())) << "the review audio went back";
    }
    // The secondary model was put on disk by hand, so none of the loads may turn to the hub.
    EXPECT_EQ(hub.requestCount(), 0u);
}

}  // namespace
}  // namespace vantoril::local
