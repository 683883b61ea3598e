/*
 * Runs the Chatterbox model loaders and managers against a loopback hub and checks what they
 * download, keep, repair or refuse on disk. The fixture publishes tiny repositories and starts
 * from an empty cache, so a first load() fills the folder; a test then damages files, plants links
 * or changes context_, and loads again. Clearing the hub's request log between two loads makes the
 * later counts speak for the second load alone. Outcomes are read from exceptions, folder
 * contents, request counts and captured log messages.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/fs/file_error.h"
#include "base/fs/files.h"
#include "base/log/capture_log_sink.h"
#include "base/log/log_sink.h"
#include "chatterbox_fixture.h"
#include "model_folder_links.h"
#include "ossavin/download/asset_downloader.h"
#include "ossavin/download/download_types.h"
#include "ossavin/download/model_names_synthesis.h"
#include "ossavin/download/repo.h"
#include "ossavin/tts/chatterbox/chatterbox_error.h"
#include "ossavin/tts/chatterbox/chatterbox_manager.h"
#include "ossavin/tts/chatterbox/chatterbox_models.h"
#include "ossavin/tts/chatterbox/chatterbox_text_support.h"
#include "support/common/temp_dir.h"
#include "support/hub_server/hub_server.h"

namespace ossavin {
namespace {

namespace fs = std::filesystem;
using test_support::Fault;
using test_support::HubServer;

// Twelve speech tokens, 100 to 507 in steps of 37, and then 6562, which ends the generation and is
// not rendered. That is why the tests expect 960 * 12 samples and not 960 * 13.
const std::vector<int> kScript{100, 137, 174, 211, 248, 285, 322, 359, 396, 433, 470, 507, 6562};

// The multilingual repository (and the Nano one, both capacities) served by
// a loopback hub; the synthesis cache starts empty.
class ChatterboxHubTest : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path published = dir_.path() / "published";
        chatterbox_test::writeMultilingualRepo(published / "multilingual", geometry_, "hi there", kScript);
        hub_.addLocalFolder(remotePath(Repo::chatterbox), "main", "", (published / "multilingual").string());
        // Both capacities share one repository, so the extended programs are added to the folder
        // the standard ones were written to. They take the start position returned here, so that
        // the script begins at the same place for either capacity.
        const int nanoStart =
            chatterbox_test::writeNanoRepo(published / "nano", nanoGeometry_, "Hi there", {100, 137, 6562});
        chatterbox_test::writeNanoPrograms(published / "nano", nanoGeometry_, {100, 137, 6562}, nanoStart,
                                           ChatterboxNanoOutputCapacity::extended);
        hub_.addLocalFolder(remotePath(Repo::chatterboxNano), "main", "", (published / "nano").string());
        context_.baseURL = hub_.baseUrl();
        context_.modelsRoot = dir_.path() / "root";
        context_.speechCacheRoot = dir_.path() / "cache";
        context_.temporaryDirectory = dir_.path() / "tmp";
        fs::create_directories(context_.temporaryDirectory);
    }

    fs::path repoDir() const { return dir_.path() / "cache" / "Models" / "chatterbox-multilingual"; }
    std::string resolve(const std::string& file) const {
        return HubServer::resolvePath(remotePath(Repo::chatterbox), "main", file);
    }
    // Reads context_ anew at each call, so a test can go offline or lower a limit between two
    // loads. The geometry must be the one the repository was written with, or the table checks
    // reject the files.
    ChatterboxModels load() const { return ChatterboxModels::load(context_, std::nullopt, geometry_); }

    // Declared before hub_, so it is destroyed after it: the folder outlives the server that
    // publishes files from it.
    test_support::TempDir dir_;
    HubServer hub_;
    DownloadContext context_;
    ChatterboxGeometry geometry_ = chatterbox_test::tinyGeometry();
    ChatterboxNanoGeometry nanoGeometry_ = chatterbox_test::tinyNanoGeometry();
};

std::string contents(const fs::path& file) { return base::fs::readTextFile(file); }

TEST_F(ChatterboxHubTest, DownloadsIntoTheSynthesisCacheOnceAndThenLoadsWithoutTheNetwork) {
    const auto models = std::make_shared<ChatterboxModels>(load());
    EXPECT_EQ(models->repoDir, repoDir());
    EXPECT_EQ(hub_.requestsFor(resolve(std::string(ModelNames::Chatterbox::tablesFile))).size(), 1u);
    EXPECT_EQ(ChatterboxSynthesizer(models, geometry_).synthesize("hi there", "en", {}, 1).samples.size(), 960u * 12);

    hub_.clearRequests();
    load();
    EXPECT_EQ(hub_.requestCount(), 0u);
}

TEST_F(ChatterboxHubTest, AModelFolderWithAPartialFileIsNotComplete) {
    load();
    // The real files are all present here; the leftover partial file inside the compiled model is
    // enough to make the folder count as incomplete.
    const fs::path partial = repoDir() / ModelNames::Chatterbox::decodeFile / "weights" / "weight.bin.partial";
    std::ofstream(partial) << "half";
    hub_.clearRequests();
    load();
    EXPECT_GT(hub_.requestCount(), 0u);
    EXPECT_EQ(hub_.requestsFor(resolve(std::string(ModelNames::Chatterbox::tablesFile))).size(), 0u);

    // Only an auxiliary file that is missing is fetched again.
    fs::remove(partial);
    fs::remove(repoDir() / ModelNames::Chatterbox::tokenizerFile);
    hub_.clearRequests();
    load();
    EXPECT_EQ(hub_.requestsFor(resolve(std::string(ModelNames::Chatterbox::tokenizerFile))).size(), 1u);
    EXPECT_EQ(hub_.requestsFor(resolve(std::string(ModelNames::Chatterbox::tablesFile))).size(), 0u);
}

TEST_F(ChatterboxHubTest, BrokenAuxiliaryFilesAreSwappedOnlyWhenEveryReplacementArrived) {
    load();
    const fs::path tables = repoDir() / ModelNames::Chatterbox::tablesFile;
    const fs::path voice = repoDir() / ModelNames::Chatterbox::defaultVoiceFile;
    const std::string goodTables = contents(tables);
    const std::string voiceBytes = contents(voice);
    // Tables of the wrong width fail the first check.
    ChatterboxGeometry wide = geometry_;
    wide.hiddenSize = 8;
    // These tables are well formed for a hidden size of 8, so they parse and fail only when
    // compared with geometry_.
    const std::string brokenTables = chatterbox_test::multilingualAuxFiles(wide).at("tables/tables.safetensors");
    chatterbox_test::writeFile(tables, brokenTables);

    // The fault hits the voice and not the broken tables, so a good copy of the tables may arrive
    // while the set as a whole fails. Swapping files one at a time could then leave new tables
    // beside an old voice.
    hub_.addFault(resolve(std::string(ModelNames::Chatterbox::defaultVoiceFile)), Fault::withStatus(404));
    try {
        load();
        FAIL() << "loaded";
    } catch (const AssetDownloaderError& error) {
        EXPECT_EQ(error.statusCode(), 404);
        EXPECT_EQ(error.description(), "chatterbox tables/voice-default.safetensors");
    }
    // The fetch failed: every old file is still there, unchanged.
    EXPECT_EQ(contents(tables), brokenTables);
    EXPECT_EQ(contents(voice), voiceBytes);
    EXPECT_TRUE(fs::exists(repoDir() / ModelNames::Chatterbox::tokenizerFile));

    // With the hub answering, the replacements arrive and the set loads.
    load();
    EXPECT_EQ(contents(tables), goodTables);
    for (const auto& entry : fs::directory_iterator(repoDir()))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".aux-staging")) << entry.path();
}

TEST_F(ChatterboxHubTest, AuxiliaryFilesNeverGoThroughAPlantedLink) {
    load();
    const fs::path elsewhere = dir_.path() / "elsewhere";
    fs::create_directories(elsewhere);
    // With the folder gone and a link to an empty directory in its place, the tokenizer file looks
    // missing, and a plain repair would write it through the link into elsewhere.
    fs::remove_all(repoDir() / "tokenizer");
    fs::create_directory_symlink(elsewhere, repoDir() / "tokenizer");
    EXPECT_THROW(load(), base::fs::FileError);
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(ChatterboxHubTest, AuxiliaryFilesAreReadThroughLinksOnlyInsideTheFolder) {
    load();
    // A complete tokenizer folder outside, and a link to it.
    const fs::path elsewhere = dir_.path() / "elsewhere";
    // The copy makes the tokenizer readable through the link, so the refusal comes from where the
    // link leads and not from a missing file.
    fs::copy(repoDir() / "tokenizer", elsewhere, fs::copy_options::recursive);
    fs::rename(repoDir() / "tokenizer", repoDir() / "tokenizer-kept");
    fs::create_directory_symlink(elsewhere, repoDir() / "tokenizer");
    EXPECT_THROW(load(), base::fs::FileError);
    // A link to a folder inside the repository is the runtime's rule too.
    fs::remove(repoDir() / "tokenizer");
    // A relative target resolves against the directory that holds the link, so this one leads to
    // tokenizer-kept in repoDir() and stays inside.
    fs::create_directory_symlink("tokenizer-kept", repoDir() / "tokenizer");
    EXPECT_NO_THROW(load());
    // The same for a compiled model.
    tts_testing::expectLinksOnlyInside(repoDir(), ModelNames::Chatterbox::decodeFile, dir_.path() / "elsewhere-model",
                                       [&] { load(); });
}

TEST_F(ChatterboxHubTest, AuxiliaryFetchesStopAtWhatTheirReadersAccept) {
    load();
    const std::string repo = remotePath(Repo::chatterbox);
    const std::string tokenizer(ModelNames::Chatterbox::tokenizerFile);
    const std::string tables(ModelNames::Chatterbox::tablesFile);
    // The context's own cap is only the default of files without a reader limit.
    context_.limits.maxFetchedBytes = 1024;
    // One bad file per case. refusedBySize tells which exception must come: DownloadError when the
    // fetch itself stops, ChatterboxError when the file arrives and its reader rejects it.
    struct Case {
        std::string file;
        std::uint64_t size;
        bool refusedBySize;
    };
    // The 4096 bytes of tables exceed the 1024 set above and still arrive, which shows that a
    // reader's own limit replaces the context's cap.
    const Case cases[] = {
        // One byte over what the tokenizer reader takes: refused before the body.
        {tokenizer, chatterbox_text::kMaximumTokenizerFileBytes + 1, true},
        // Tables far under their limit arrive whole, and then fail their reader.
        {tables, 4096, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string original = contents(repoDir() / c.file);
        hub_.replaceFile(repo, "main", c.file, test_support::patternFile(c.size, 7, "\"v2\""));
        fs::remove(repoDir() / c.file);
        try {
            load();
            // ADD_FAILURE goes on where FAIL would leave the test function, so the restoring steps
            // at the end of the loop still run.
            ADD_FAILURE() << "loaded";
        } catch (const DownloadError& error) {
            EXPECT_TRUE(c.refusedBySize) << error.what();
            EXPECT_EQ(error.detail(),
                      "larger than " + std::to_string(chatterbox_text::kMaximumTokenizerFileBytes) + " bytes");
            EXPECT_FALSE(fs::exists(repoDir() / c.file));
        } catch (const ChatterboxError& error) {
            EXPECT_FALSE(c.refusedBySize) << error.what();
        }
        for (const auto& entry : fs::directory_iterator(repoDir()))
            EXPECT_FALSE(entry.path().filename().string().starts_with(".aux-staging")) << entry.path();
        hub_.replaceFile(repo, "main", c.file, test_support::bytesFile(original, "\"v3\""));
        // A rejected file may still lie here, and the next load must fetch the restored one.
        // fs::remove does not fail when the file is already absent.
        fs::remove(repoDir() / c.file);
    }
}

TEST_F(ChatterboxHubTest, StagingFoldersOfAnInterruptedFetchAreRemovedAtTheNextLoad) {
    load();
    // What a process killed while fetching auxiliary files leaves behind, and
    // a link under the same name that must not lead the removal elsewhere.
    const fs::path stale = repoDir() / ".aux-staging-0b1c";
    chatterbox_test::writeFile(stale / ModelNames::Chatterbox::tablesFile, "half");
    const fs::path elsewhere = dir_.path() / "elsewhere";
    chatterbox_test::writeFile(elsewhere / "keep", "mine");
    // A link nested in a stale folder is the harder case: a recursive removal must delete the link
    // itself and not descend into elsewhere.
    fs::create_directory_symlink(elsewhere, stale / "tokenizer");
    fs::create_directory_symlink(elsewhere, repoDir() / ".aux-staging-link");
    load();
    // fs::exists on a path follows links, so symlink_status is used to ask whether the name itself
    // is gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(stale)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(repoDir() / ".aux-staging-link")));
    EXPECT_EQ(contents(elsewhere / "keep"), "mine");
    EXPECT_TRUE(fs::exists(repoDir() / ModelNames::Chatterbox::tablesFile));
}

TEST_F(ChatterboxHubTest, OfflineBrokenAuxiliaryFilesReachTheCallerUntouched) {
    load();
    ChatterboxGeometry wide = geometry_;
    wide.hiddenSize = 8;
    const std::string broken = chatterbox_test::multilingualAuxFiles(wide).at("tables/tables.safetensors");
    chatterbox_test::writeFile(repoDir() / ModelNames::Chatterbox::tablesFile, broken);
    // Offline, the broken tables cannot be replaced, so the reader's own error has to come out
    // instead of a download error.
    context_.offline = true;
    hub_.clearRequests();
    try {
        load();
        FAIL() << "loaded";
    } catch (const ChatterboxError& error) {
        EXPECT_EQ(error.detail(), "tables dimensions mismatch");
    }
    EXPECT_EQ(contents(repoDir() / ModelNames::Chatterbox::tablesFile), broken);
    EXPECT_EQ(hub_.requestCount(), 0u);
}

TEST_F(ChatterboxHubTest, NanoCapacitiesShareTheFolderAndFetchOnlyTheirOwnModels) {
    ChatterboxNanoModels::load(context_, std::nullopt, ChatterboxNanoOutputCapacity::standard, nanoGeometry_);
    const fs::path nanoDir = dir_.path() / "cache" / "Models" / "chatterbox-nano";
    EXPECT_TRUE(fs::exists(nanoDir / ModelNames::ChatterboxNano::flowFile));
    // A missing extended model does not make the folder incomplete for the standard capacity,
    // which is why the repeated load below makes no request.
    EXPECT_FALSE(fs::exists(nanoDir / ModelNames::ChatterboxNano::flowFileExtended));
    hub_.clearRequests();
    ChatterboxNanoModels::load(context_, std::nullopt, ChatterboxNanoOutputCapacity::standard, nanoGeometry_);
    EXPECT_EQ(hub_.requestCount(), 0u);
    const auto extended =
        ChatterboxNanoModels::load(context_, std::nullopt, ChatterboxNanoOutputCapacity::extended, nanoGeometry_);
    EXPECT_GT(hub_.requestCount(), 0u);
    EXPECT_EQ(extended.capacity, ChatterboxNanoOutputCapacity::extended);
    EXPECT_TRUE(fs::exists(nanoDir / ModelNames::ChatterboxNano::flowFileExtended));
}

TEST_F(ChatterboxHubTest, OverlappingFirstCallsOfAManagerShareOneLoad) {
    auto capture = std::make_shared<base::CaptureLogSink>();
    base::ScopedLogSinks sinks({capture});
    // A slow model file keeps the first load running while the second call arrives.
    hub_.addFault(resolve(std::string(ModelNames::Chatterbox::prefillFile) + "/weights/weight.bin"),
                  Fault::trickle(8192, std::chrono::milliseconds(40)));
    ChatterboxManager manager(context_, std::nullopt, geometry_);
    std::thread first([&] { manager.initialize(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::thread second([&] { manager.initialize(); });
    first.join();
    second.join();
    std::size_t ready = 0;
    for (const auto& message : capture->messages()) ready += message == "Chatterbox Multilingual models ready";
    EXPECT_EQ(ready, 1u);
    // A second load of its own, run after the first, would find the files on disk and log this
    // message. Its absence shows that the waiting call took the result of the running load.
    EXPECT_FALSE(capture->contains("Chatterbox assets found in cache"));
    EXPECT_EQ(hub_.requestsFor(resolve(std::string(ModelNames::Chatterbox::tablesFile))).size(), 1u);

    const auto audio = manager.synthesize("hi there", "en", {}, 3);
    EXPECT_EQ(audio.sampleRate, 24000);
    EXPECT_EQ(audio.samples.size(), 960u * 12);
    // 12 tokens * 960 samples / 24000 Hz = 0.48 s.
    EXPECT_TRUE(capture->contains("Synthesized 0.48s (12 tokens): prefill "));
}

TEST_F(ChatterboxHubTest, AFailedLoadLeavesTheManagerEmptyForTheNextCall) {
    context_.offline = true;
    ChatterboxNanoManager offline(ChatterboxNanoOutputCapacity::standard, context_, std::nullopt, nanoGeometry_);
    // synthesize() loads the models itself when none are loaded; with an empty cache and no
    // network that load fails.
    EXPECT_THROW(offline.synthesize("Hi there"), DownloadError);
    EXPECT_FALSE(offline.isLoaded());
    context_.offline = false;
    ChatterboxNanoManager online(ChatterboxNanoOutputCapacity::standard, context_, std::nullopt, nanoGeometry_);
    const auto audio = online.synthesize("Hi there", {}, 5);
    EXPECT_TRUE(online.isLoaded());
    // The script 100, 137, 6562 keeps two speech tokens, and three silence tokens are appended: 5
    // * 960 = 4800 samples.
    EXPECT_EQ(audio.samples.size(), 960u * (2 + 3));
}

}  // namespace
}  // namespace ossavin
