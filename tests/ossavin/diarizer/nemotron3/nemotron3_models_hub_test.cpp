/*
 * Checks how the Nemotron 3 models are downloaded, cached and reloaded, against a hub server
 * running inside the test. A fixture publishes a tiny model and points the download context at
 * temporary folders. Tests then alter the cache, the served graph or the offline flag, call load()
 * again, and judge the outcome by the requests the server recorded and by the stamp file. The
 * stamp marks a cache as belonging to the current release and is written only after the models
 * have loaded.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <string>

#include "base/fs/files.h"
#include "nemotron3_model_writer.h"
#include "ossavin/diarizer/nemotron3/nemotron3_models.h"
#include "ossavin/download/folder_lock.h"
#include "ossavin/download/repo.h"
#include "support/hub_server/hub_server.h"
#include "support/mlrt/model_folder.h"

namespace ossavin {
namespace {

namespace fs = std::filesystem;
using testing::tinyNemotron3Config;

const std::string kStamp = "ga-2026-09-23\n";

// A loopback hub serving the tiny monolithic graph under "monolithic/" and
// the silence embedding at the repository root, and a cache beside it.
struct Nemotron3HubFixture {
    mlrt::testing::TempDir dir;
    test_support::HubServer hub;
    DownloadContext context;
    Nemotron3Config config = tinyNemotron3Config();
    fs::path repository;
    std::string repo = remotePath(Repo::nemotron3Diarization);
    std::string rev = revision(Repo::nemotron3Diarization);

    // Without an argument the hub serves the graph that `config` expects. With one it serves a
    // graph of another geometry under the expected name, so the download succeeds and the load
    // fails.
    explicit Nemotron3HubFixture(const Nemotron3Config* served = nullptr) {
        const fs::path source = dir.path() / "source";
        const Nemotron3Config& graph = served ? *served : config;
        testing::writeNemotron3Model(source, graph);
        // The served graph keeps the file name the configuration asks for.
        hub.addLocalFolder(repo, rev, "monolithic/" + config.modelFileName, (source / graph.modelFileName).string());
        std::ifstream silence(source / "learnable_sil_emb.bin", std::ios::binary);
        hub.addFile(repo, rev, "learnable_sil_emb.bin",
                    test_support::bytesFile(std::string(std::istreambuf_iterator<char>(silence), {})));
        // A decoy: tests check that it is never requested, which shows that files are picked
        // rather than the whole repository copied.
        hub.addFile(repo, rev, "README.md", test_support::bytesFile("not needed"));
        context.baseURL = hub.baseUrl();
        context.modelsRoot = dir.path() / "models";
        context.temporaryDirectory = dir.path() / "tmp";
        repository = Nemotron3Models::repositoryDirectory(context.modelsRoot);
    }
    // Reads `context` at each call, so a test can switch to offline mode between two loads.
    Nemotron3Models load() { return Nemotron3Models::loadFromHuggingFace(context, config); }
    // Empty when there is no stamp file.
    std::optional<std::string> stamp() const {
        return base::fs::readRegularFile(repository / ".ossavin-nemotron3-weights", 1024);
    }
    // Counts downloads of the model's own files; requests whose path lacks "/resolve/" are left
    // out.
    std::size_t modelRequests() const {
        std::size_t n = 0;
        for (const auto& r : hub.requests())
            if (r.path.find("/resolve/") != std::string::npos && r.path.find("monolithic/") != std::string::npos) ++n;
        return n;
    }
    std::size_t requestsFor(const std::string& file) const {
        return hub.requestsFor(test_support::HubServer::resolvePath(repo, rev, file)).size();
    }
};

TEST(Nemotron3ModelsHub, DownloadsLoadsAndStampsThenReusesTheCache) {
    Nemotron3HubFixture f;
    const Nemotron3Models models = f.load();
    EXPECT_EQ(models.silenceEmbedding(), testing::tinySilenceEmbedding(f.config));
    EXPECT_TRUE(fs::exists(f.repository / "monolithic" / f.config.modelFileName / "model.mil"));
    EXPECT_EQ(f.stamp(), kStamp);
    EXPECT_EQ(f.requestsFor("README.md"), 0u);

    f.hub.clearRequests();
    // Offline from here on, so the second load can succeed only from the cache.
    f.context.offline = true;
    EXPECT_NO_THROW(f.load());
    EXPECT_EQ(f.hub.requestCount(), 0u);
}

TEST(Nemotron3ModelsHub, ACacheOfAnotherReleaseIsReplacedWhole) {
    // The empty tag stands for a cache without a stamp, the other for one stamped by a different
    // release.
    for (const char* tag : {"", "ga-2025-01-01\n"}) {
        Nemotron3HubFixture f;
        fs::create_directories(f.repository / "monolithic");
        std::ofstream(f.repository / "leftover.bin") << "old";
        if (*tag) std::ofstream(f.repository / ".ossavin-nemotron3-weights") << tag;
        EXPECT_NO_THROW(f.load()) << tag;
        // The stray file is gone, so the folder was removed and fetched anew, not merely topped
        // up.
        EXPECT_FALSE(fs::exists(f.repository / "leftover.bin")) << tag;
        EXPECT_EQ(f.stamp(), kStamp) << tag;
    }
    // A current stamp with trailing blank lines keeps the cache.
    Nemotron3HubFixture f;
    f.load();
    // Overwrites the stamp; trailing spaces are tolerated along with the blank lines.
    std::ofstream(f.repository / ".ossavin-nemotron3-weights") << "ga-2026-09-23  \n\n";
    std::ofstream(f.repository / "leftover.bin") << "kept";
    f.hub.clearRequests();
    EXPECT_NO_THROW(f.load());
    EXPECT_TRUE(fs::exists(f.repository / "leftover.bin"));
    EXPECT_EQ(f.hub.requestCount(), 0u);
}

TEST(Nemotron3ModelsHub, OnlyMissingWeightFilesAreFetched) {
    Nemotron3HubFixture f;
    f.load();
    // The stamp stays current, so only the missing file should be fetched and the model left
    // alone.
    fs::remove(f.repository / "learnable_sil_emb.bin");
    f.hub.clearRequests();
    EXPECT_NO_THROW(f.load());
    EXPECT_EQ(f.requestsFor("learnable_sil_emb.bin"), 1u);
    EXPECT_EQ(f.modelRequests(), 0u);
    EXPECT_EQ(f.requestsFor("README.md"), 0u);
}

// A stamped cache whose model no longer loads is removed and fetched once.
TEST(Nemotron3ModelsHub, AStampedCacheThatFailsToLoadIsFetchedAgainOnce) {
    Nemotron3HubFixture f;
    f.load();
    // Damages the model but keeps the stamp and the file itself, so the problem shows only when
    // the model is loaded.
    std::ofstream(f.repository / "monolithic" / f.config.modelFileName / "model.mil", std::ios::trunc) << "broken";
    f.hub.clearRequests();
    EXPECT_NO_THROW(f.load());
    EXPECT_GT(f.modelRequests(), 0u);
    // The silence file was intact yet is fetched again, because the whole cache is dropped; a
    // count of one shows a single round of downloads.
    EXPECT_EQ(f.requestsFor("learnable_sil_emb.bin"), 1u);
    EXPECT_EQ(f.stamp(), kStamp);
}

// What the hub serves does not load: nothing is stamped, and the failure
// is not retried as a cure.
TEST(Nemotron3ModelsHub, AFreshDownloadThatFailsToLoadIsNotStamped) {
    Nemotron3Config other = tinyNemotron3Config();
    // The configuration expects a FIFO of 3, so the served graph's input shape no longer fits.
    other.fifoLen = 5;
    Nemotron3HubFixture f(&other);
    EXPECT_THROW(f.load(), Nemotron3Error);
    EXPECT_FALSE(f.stamp());
    // One request means one attempt: a second download would bring the same graph.
    EXPECT_EQ(f.requestsFor("learnable_sil_emb.bin"), 1u);
}

TEST(Nemotron3ModelsHub, LoadingWaitsForTheCacheFolderLock) {
    Nemotron3HubFixture f;
    f.load();
    f.context.offline = true;
    std::optional<FolderLock> held(std::in_place, f.repository);
    // The load runs on another thread, since this one holds the lock it must wait for.
    auto pending = std::async(std::launch::async, [&] { return f.load().silenceEmbedding().size(); });
    // Still unfinished after 300 ms although nothing has to be downloaded. This must not become an
    // ASSERT: returning early would destroy `pending` first, which waits for the load while `held`
    // still keeps the lock.
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    // Releasing before get() is essential, otherwise both threads would wait for each other.
    held.reset();
    EXPECT_EQ(pending.get(), 4u);
}

}  // namespace
}  // namespace ossavin
