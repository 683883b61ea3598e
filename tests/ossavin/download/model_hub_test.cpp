/*
 * Runs ModelHub against the loopback hub, from the choice of files through their download to
 * loading with recovery. A test puts files on the hub, may replace a folder listing by a route or
 * a file's answer by a fault, makes the call, and then compares three records: the files on disk,
 * the requests the hub saw and the captured log lines. The fixtures build on HubTest, so the
 * download context, the hub and the temporary root are shared by the helpers of a test. Several
 * tests call the same function twice, because the state the first call leaves on disk decides what
 * the second one does.
 */
#include "ossavin/download/model_hub.h"

#include "hub_fixture.h"

#include "base/concurrency/task.h"
#include "ossavin/download/folder_lock.h"
#include "ossavin/download/model_cache.h"
#include "ossavin/download_mlrt/mlrt_model_loader.h"
#include "platform/http/http_error.h"
#include "support/mlrt/model_folder.h"

#include <atomic>
#include <thread>

namespace ossavin {
namespace {

namespace fs = std::filesystem;
using test_support::Fault;
using test_support::HubServer;
using test_support::patternBytes;
using test_support::patternFile;

TEST(RepoIncludeRule, WithoutSubPath) {
    // Patterns end in a slash, also for a single file: "parakeet_vocab.json/" has to match the
    // path without it. A folder is entered only when it belongs to a required one. Beside the
    // required paths, config.json and README.txt are taken by their extension, while model.bin is
    // not.
    auto rule = ModelHub::repoIncludeRule(std::nullopt, {"Encoder.mlmodelc/", "parakeet_vocab.json/"});
    struct Case {
        const char* path;
        bool isDirectory;
        bool included;
    };
    const Case cases[] = {
        {"Encoder.mlmodelc", true, true},
        {"Encoder.mlmodelc/weights", true, true},
        {"Encoder.mlmodelc/weights/weight.bin", false, true},
        {"Decoder.mlmodelc", true, false},
        {"docs", true, false},
        {"parakeet_vocab.json", false, true},
        {"config.json", false, true},
        {"README.txt", false, true},
        {"model.bin", false, false},
        {"Decoder.mlmodelc/coremldata.bin", false, false},
    };
    for (const auto& c : cases) EXPECT_EQ(rule(c.path, c.isDirectory), c.included) << c.path;

    // An empty pattern list means no restriction, not an empty download.
    auto everything = ModelHub::repoIncludeRule(std::nullopt, {});
    EXPECT_TRUE(everything("anything", true));
    EXPECT_TRUE(everything("any/file.xyz", false));
}

TEST(RepoIncludeRule, WithSubPath) {
    // With a sub-path the patterns carry it as a prefix and nothing outside it is taken, not even
    // vocab.json at the root. Inside, the rule is wider than without a sub-path: the plain folder
    // 160ms/extras is entered and lexicon.bin is taken, but a compiled model that is not required
    // is still left out.
    auto rule = ModelHub::repoIncludeRule("160ms", {"160ms/Encoder.mlmodelc/", "160ms/tokenizer.model.gz/"});
    struct Case {
        const char* path;
        bool isDirectory;
        bool included;
    };
    const Case cases[] = {
        {"160ms", true, true},
        {"160ms/Encoder.mlmodelc", true, true},
        {"160ms/Encoder.mlmodelc/weights", true, true},
        {"160ms/Encoder.mlmodelc/weights/weight.bin", false, true},
        {"160ms/Other.mlmodelc", true, false},
        {"160ms/extras", true, true},
        {"160ms/config.json", false, true},
        {"160ms/tokenizer.model", false, true},
        {"160ms/lexicon.bin", false, true},
        {"160ms/notes.md", false, false},
        {"160ms/tokenizer.model.gz", false, false},  // a required name with another extension
        {"320ms/config.json", false, false},
        {"vocab.json", false, false},
    };
    for (const auto& c : cases) EXPECT_EQ(rule(c.path, c.isDirectory), c.included) << c.path;
}

// The end-of-utterance 160 ms model: its files live in the sub-folder
// "160ms" of a shared hub repository; its vocabulary lies at the root.
class ModelHubTest : public testing::HubTest {
protected:
    const std::string remote = "Corvenel/parakeet-realtime-eou-120m-coreml";
    const std::string pinned = "0123456789abcdef0123456789abcdef01234567";
    DownloadConfig config;

    void SetUp() override {
        HubTest::SetUp();
        config.timeout = 10;
    }

    // Offers more than the model needs. Seven files are to be fetched: two of streaming_encoder,
    // one of decoder, two of joint_decision including an empty one, config.json, and vocab.json
    // from the root. The unused model, notes.md and the 320ms folder must stay behind. The pattern
    // files differ in their second argument, so a file stored under the wrong name shows up when
    // its bytes are compared.
    void serveEou(const std::string& rev) {
        hub.addFile(remote, rev, "160ms/streaming_encoder.mlmodelc/coremldata.bin", patternFile(100, 1));
        hub.addFile(remote, rev, "160ms/streaming_encoder.mlmodelc/weights/weight.bin", patternFile(300000, 2));
        hub.addFile(remote, rev, "160ms/decoder.mlmodelc/coremldata.bin", patternFile(100, 3));
        hub.addFile(remote, rev, "160ms/joint_decision.mlmodelc/coremldata.bin", patternFile(100, 4));
        hub.addFile(remote, rev, "160ms/joint_decision.mlmodelc/empty.txt", test_support::bytesFile(""));
        hub.addFile(remote, rev, "160ms/config.json", test_support::bytesFile("{\"chunk\":160}"));
        hub.addFile(remote, rev, "160ms/unused.mlmodelc/coremldata.bin", patternFile(100, 5));
        hub.addFile(remote, rev, "160ms/notes.md", test_support::bytesFile("notes"));
        hub.addFile(remote, rev, "320ms/decoder.mlmodelc/coremldata.bin", patternFile(100, 6));
        hub.addFile(remote, rev, "vocab.json", test_support::bytesFile("{\"0\":\"a\"}"));
    }

    std::size_t fileRequests() const {
        std::size_t n = 0;
        // File contents are requested under /resolve/; listings use another path and are not
        // counted.
        for (const auto& r : hub.requests())
            if (r.path.find("/resolve/") != std::string::npos) ++n;
        return n;
    }
};

TEST_F(ModelHubTest, RepositoryWithSubPathRootFallbackAndPinnedRevisionLandsInTheModelsRoot) {
    context.revisionOverrides = {{remote, pinned}};
    serveEou(pinned);
    // The 160ms folder has six entries, so its listing cannot fit one page and the download has to
    // read on to the later ones.
    hub.setPageSize(2);
    context.token = "secret";
    std::vector<DownloadProgress> progress;

    ModelHub::download(context, Repo::parakeetEou160, root, std::nullopt, {}, config,
                       [&](const DownloadProgress& p) { progress.push_back(p); });

    // The sub-path stays part of the local path. The vocabulary, which the hub keeps at the
    // repository root, is stored inside this folder with the other files.
    const fs::path folder = root / "parakeet-eou-streaming" / "160ms";
    EXPECT_EQ(testing::readAll(folder / "streaming_encoder.mlmodelc/weights/weight.bin"), patternBytes(300000, 2));
    EXPECT_EQ(testing::readAll(folder / "decoder.mlmodelc/coremldata.bin"), patternBytes(100, 3));
    EXPECT_EQ(fs::file_size(folder / "joint_decision.mlmodelc/empty.txt"), 0u);
    EXPECT_EQ(testing::readAll(folder / "config.json"), "{\"chunk\":160}");
    EXPECT_EQ(testing::readAll(folder / "vocab.json"), "{\"0\":\"a\"}");  // from the root
    EXPECT_EQ(testing::readAll(folder / ".ossavin-revision"), pinned + "\n");
    EXPECT_FALSE(fs::exists(folder / "unused.mlmodelc"));
    EXPECT_FALSE(fs::exists(folder / "notes.md"));
    EXPECT_FALSE(fs::exists(root / "parakeet-eou-streaming" / "320ms"));
    for (const auto& entry : fs::recursive_directory_iterator(root))
        EXPECT_NE(entry.path().extension(), ".partial") << entry.path();

    // Listings and file requests alike must name the pinned commit and carry the token; a single
    // request for "main" could mix two revisions in one folder.
    for (const auto& r : hub.requests()) {
        EXPECT_NE(r.path.find(pinned), std::string::npos) << r.target;
        EXPECT_EQ(r.header("Authorization"), std::optional<std::string>("Bearer secret")) << r.target;
        EXPECT_EQ(r.path.find("unused.mlmodelc/coremldata.bin"), std::string::npos) << r.target;
    }
    // The unused model is pruned at its folder: not only are its files left alone, its listing is
    // never asked for.
    EXPECT_TRUE(hub.requestsFor(HubServer::treePath(remote, pinned, "160ms/unused.mlmodelc")).empty());

    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front(), (DownloadProgress{0, DownloadPhase::listing()}));
    // A plain download ends at 0.5, as the upper half of the scale belongs to loading the models.
    // The seven files are those counted in serveEou, the empty one and the root vocabulary
    // included.
    EXPECT_EQ(progress.back(), (DownloadProgress{0.5, DownloadPhase::downloading(7, 7)}));
    for (const auto& p : progress) EXPECT_LE(p.fractionCompleted, 0.5);
    EXPECT_TRUE(log->contains("Downloaded all required models for parakeet-eou-streaming/160ms"));

    // A second run finds every file in place and fetches none.
    hub.clearRequests();
    ModelHub::download(context, Repo::parakeetEou160, root, std::nullopt, {}, config);
    // Listings may still be requested here; only file contents must not be fetched again.
    EXPECT_EQ(fileRequests(), 0u);

    // Asking for "main" now wipes the pinned folder before refilling it.
    context.revisionOverrides = {};
    // The folder still carries the marker of the pinned commit, which does not fit "main". The
    // stray file is the witness that the folder was emptied and not just topped up.
    serveEou("main");
    testing::writeAll(folder / "stray.bin", "x");
    ModelHub::download(context, Repo::parakeetEou160, root, std::nullopt, {}, config);
    EXPECT_FALSE(fs::exists(folder / "stray.bin"));
    EXPECT_FALSE(fs::exists(folder / ".ossavin-revision"));
}

TEST_F(ModelHubTest, OfflineModeMakesNoRequestAndWritesNothing) {
    serveEou("main");
    context.offline = true;
    try {
        ModelHub::download(context, Repo::parakeetEou160, root, std::nullopt, {}, config);
        ADD_FAILURE();
    } catch (const DownloadError& e) {
        EXPECT_STREQ(e.what(), "Ossavin offline mode: download(parakeet-eou-streaming/160ms) blocked");
    }
    EXPECT_EQ(hub.requestCount(), 0u);
    // Not even the repository folder has been created, so the offline check comes before the
    // folder is prepared.
    EXPECT_TRUE(fs::is_empty(root));
}

TEST_F(ModelHubTest, ARequiredFileTheHubDoesNotHaveFailsVerification) {
    serveEou("main");
    // The listing simply lacks this file, so no transfer fails. The gap is noticed only when the
    // required names are checked after the download, hence modelNotFound and not downloadFailed.
    hub.removeFile(remote, "main", "vocab.json");
    try {
        ModelHub::download(context, Repo::parakeetEou160, root, std::nullopt, {}, config);
        ADD_FAILURE();
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.kind(), DownloadError::Kind::modelNotFound);
        EXPECT_EQ(e.path(), "vocab.json");
    }
    // What was fetched stays for the next run.
    EXPECT_TRUE(fs::exists(root / "parakeet-eou-streaming/160ms/decoder.mlmodelc/coremldata.bin"));
}

TEST_F(ModelHubTest, ListedPathsThatLeaveTheFolderAreNeverWritten) {
    const std::string repo = "Corvenel/silero-vad-coreml";
    // A proper model has to be there as well, or the final check for required names would fail the
    // download for a different reason.
    hub.addFile(repo, "main", "silero-vad-unified-256ms-v6.2.1.mlmodelc/coremldata.bin", patternFile(10));
    // The listing of this server builds paths from its files; a hostile hub
    // is played by a route that lists unsafe paths.
    hub.setRoute(HubServer::treePath(repo, "main"), [](const test_support::RecordedRequest&) {
        return test_support::RawResponse{
            200,
            {{"Content-Type", "application/json"}},
            R"([{"type":"file","path":"../escape.json","size":5},{"type":"file","path":"/etc/x.json","size":5},)"
            R"({"type":"file","path":"a\\b.json","size":5},{"type":"directory","path":"silero-vad-unified-256ms-v6.2.1.mlmodelc"}])"};
    });
    // Unsafe names are skipped and logged, and the call still succeeds with the rest of the
    // listing.
    ModelHub::download(context, Repo::vad, root, std::nullopt, {}, config);
    EXPECT_TRUE(fs::exists(root / "silero-vad/silero-vad-unified-256ms-v6.2.1.mlmodelc/coremldata.bin"));
    EXPECT_FALSE(fs::exists(root / "escape.json"));
    EXPECT_FALSE(fs::exists(root / "silero-vad/a\\b.json"));
    EXPECT_TRUE(log->contains("Skipping listed path (unsafe to store): ../escape.json"));

    // A link inside the repository folder that leads out of it is not followed.
    const fs::path outside = root / "outside";
    fs::create_directories(outside);
    // The folder from the first download carries no marker and "main" is asked for again, so it is
    // kept, and the link with it. The listed path linked/sub/x.json looks harmless as text; only
    // resolving it on disk shows that it ends outside. That is an error for the whole call, not a
    // skipped entry.
    fs::create_directory_symlink(outside, root / "silero-vad/linked");
    hub.setRoute(HubServer::treePath(repo, "main"), [](const test_support::RecordedRequest&) {
        return test_support::RawResponse{
            200, {{"Content-Type", "application/json"}}, R"([{"type":"file","path":"linked/sub/x.json","size":2}])"};
    });
    try {
        ModelHub::download(context, Repo::vad, root, std::nullopt, {}, config);
        ADD_FAILURE();
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.kind(), DownloadError::Kind::invalidArtifact);
        EXPECT_EQ(e.detail(), "path leaves the repository folder");
    }
    EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(ModelHubTest, OddListingEntriesAreSkippedAndTheRestDownloads) {
    const std::string repo = "Corvenel/silero-vad-coreml";
    const std::string model = "silero-vad-unified-256ms-v6.2.1.mlmodelc";
    hub.addFile(repo, "main", model + "/coremldata.bin", patternFile(10, 1));
    hub.addFile(repo, "main", "config.json", test_support::bytesFile("{}"));
    // With 305 characters this name exceeds the 255 bytes that common Linux file systems allow for
    // one file name.
    const std::string longName = std::string(300, 'n') + ".json";
    // Five entries, of which two files come out: the model folder yields its coremldata.bin, and
    // config.json is listed twice but counted and fetched once. The long name cannot be stored,
    // and the size of huge.json is the largest signed 64-bit value, so adding anything to it in a
    // running total would overflow.
    hub.setRoute(HubServer::treePath(repo, "main"), [&](const test_support::RecordedRequest&) {
        return test_support::RawResponse{200,
                                         {{"Content-Type", "application/json"}},
                                         R"([{"type":"directory","path":")" + model + R"("},)" +
                                             R"({"type":"file","path":"config.json","size":2},)" +
                                             R"({"type":"file","path":")" + longName + R"(","size":2},)" +
                                             R"({"type":"file","path":"huge.json","size":9223372036854775807},)" +
                                             R"({"type":"file","path":"config.json","size":2}])"};
    });
    ModelHub::download(context, Repo::vad, root, std::nullopt, {}, config);
    EXPECT_EQ(testing::readAll(root / "silero-vad" / model / "coremldata.bin"), patternBytes(10, 1));
    EXPECT_EQ(testing::readAll(root / "silero-vad/config.json"), "{}");
    EXPECT_EQ(hub.requestsFor(HubServer::resolvePath(repo, "main", "config.json")).size(), 1u);
    EXPECT_TRUE(hub.requestsFor(HubServer::resolvePath(repo, "main", "huge.json")).empty());
    EXPECT_TRUE(log->contains("Found 2 files to download"));
}

TEST_F(ModelHubTest, SubdirectoryDownloadsStayInsideTheRequestedFolder) {
    const std::string repo = "Corvenel/ls-eend-coreml";
    hub.addFile(repo, "main", "optimized/ami/a.bin", patternFile(10, 1));
    hub.addFile(repo, "main", "optimized/ami/linked/x.bin", patternFile(10, 2));
    hub.addFile(repo, "main", "optimized/other.bin", patternFile(10, 3));
    const std::string listing = HubServer::treePath(repo, "main", "optimized/ami");
    // `to` holds the requested folder optimized/ami and, beside it, folders
    // that are inside `to` but not inside the requested one.
    struct Case {
        const char* name;
        std::string listedPaths;  // the listing of optimized/ami, as a hostile hub gives it
        const char* linkTarget;   // optimized/ami/linked leads here (below `to`), or nowhere
        bool fails;
    };
    // The two links stay inside `to`, so a check against `to` alone would accept them; the limit
    // has to be the requested folder. A listed path that lies outside by its text is skipped,
    // while one that leaves through a link fails the call.
    const Case cases[] = {
        {"a file of the parent folder", R"({"type":"file","path":"optimized/other.bin","size":10})", nullptr, false},
        {"a link to a sibling folder", R"({"type":"file","path":"optimized/ami/linked/x.bin","size":10})", "elsewhere",
         true},
        {"a link to the parent folder", R"({"type":"file","path":"optimized/ami/linked/x.bin","size":10})", "optimized",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path to = root / "to";
        fs::remove_all(to);
        fs::create_directories(to / "optimized/ami");
        fs::create_directories(to / "elsewhere");
        // Without a target no link is made. The folder `to` is rebuilt for each case, so a link
        // never carries over into the next one.
        if (c.linkTarget) fs::create_directory_symlink(to / c.linkTarget, to / "optimized/ami/linked");
        const std::string body = R"([{"type":"file","path":"optimized/ami/a.bin","size":10},)" + c.listedPaths + "]";
        // The body is captured by value, because the hub keeps the route after this turn of the
        // loop has ended.
        hub.setRoute(listing, [body](const test_support::RecordedRequest&) {
            return test_support::RawResponse{200, {{"Content-Type", "application/json"}}, body};
        });
        try {
            ModelHub::downloadSubdirectory(context, Repo::lseendAmi, "optimized/ami", to, config);
            EXPECT_FALSE(c.fails);
        } catch (const DownloadError& e) {
            EXPECT_TRUE(c.fails) << e.what();
            EXPECT_EQ(e.kind(), DownloadError::Kind::invalidArtifact);
        }
        // Nothing lands outside optimized/ami.
        EXPECT_FALSE(fs::exists(to / "optimized/other.bin"));
        // Where x.bin would land if the link to "optimized" were followed:
        // optimized/ami/linked/x.bin would resolve to optimized/x.bin.
        EXPECT_FALSE(fs::exists(to / "optimized/x.bin"));
        EXPECT_TRUE(fs::is_empty(to / "elsewhere"));
        if (!c.fails) EXPECT_EQ(testing::readAll(to / "optimized/ami/a.bin"), patternBytes(10, 1));
    }
    EXPECT_TRUE(log->contains("Skipping listed path outside optimized/ami: optimized/other.bin"));

    // A link that leads out of `to` altogether is refused as well.
    const fs::path outside = root / "outside";
    fs::create_directories(outside);
    fs::remove_all(root / "to");
    fs::create_directories(root / "to/optimized/ami");
    fs::create_directory_symlink(outside, root / "to/optimized/ami/linked");
    // This time the listing names the link itself as a directory. The hub does have a file below
    // that path, so following the entry would write linked/x.bin into the outside folder.
    hub.setRoute(listing, [](const test_support::RecordedRequest&) {
        return test_support::RawResponse{
            200, {{"Content-Type", "application/json"}}, R"([{"type":"directory","path":"optimized/ami/linked"}])"};
    });
    try {
        ModelHub::downloadSubdirectory(context, Repo::lseendAmi, "optimized/ami", root / "to", config);
        ADD_FAILURE();
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.kind(), DownloadError::Kind::invalidArtifact);
    }
    EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(ModelHubTest, SubdirectoryDownloadRunsFilesSideBySideAndKeepsRemotePaths) {
    const std::string repo = "Corvenel/ls-eend-coreml";
    for (int i = 0; i < 6; ++i)
        hub.addFile(repo, "main", "optimized/ami/100ms/f" + std::to_string(i) + ".bin", patternFile(50000, i));
    hub.addFile(repo, "main", "optimized/ami/skip/x.bin", patternFile(10));
    config.maxConcurrentFiles = 2;
    // With two files in flight the progress callback may run on more than one thread, so the
    // vector is guarded.
    std::mutex mutex;
    std::vector<DownloadProgress> progress;

    // The last argument is a filter that returns true for paths to leave out. Files keep their
    // full remote path below root, "optimized/ami" included.
    ModelHub::downloadSubdirectory(
        context, Repo::lseendAmi, "optimized/ami", root, config,
        [&](const DownloadProgress& p) {
            std::lock_guard lock(mutex);
            progress.push_back(p);
        },
        [](const std::string& p) { return p.find("/skip") != std::string::npos; });

    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(testing::readAll(root / ("optimized/ami/100ms/f" + std::to_string(i) + ".bin")),
                  patternBytes(50000, i));
    EXPECT_FALSE(fs::exists(root / "optimized/ami/skip"));
    ASSERT_GE(progress.size(), 3u);
    EXPECT_EQ(progress[0].phase, DownloadPhase::listing());
    // Starts at 2 so that the listing report at index 0 is not part of the comparison. Files may
    // finish in any order, but the fraction must not fall.
    for (std::size_t i = 2; i < progress.size(); ++i)
        EXPECT_GE(progress[i].fractionCompleted, progress[i - 1].fractionCompleted);
    // Unlike a repository download, this one has no loading step after it and runs up to 1.0.
    EXPECT_EQ(progress.back(), (DownloadProgress{1.0, DownloadPhase::downloading(6, 6)}));
    EXPECT_TRUE(log->contains("Downloaded optimized/ami from ls-eend/ami"));

    // A failing file surfaces its own error.
    hub.addFile(repo, "main", "optimized/ch/a.bin", patternFile(10));
    hub.addFile(repo, "main", "optimized/ch/b.bin", patternFile(10));
    // The fault repeats, so trying again would meet the same 404. Although a.bin downloads well
    // beside it, the call must end with the error of b.bin, naming its remote path.
    hub.addFault(HubServer::resolvePath(repo, "main", "optimized/ch/b.bin"), Fault::withStatus(404).repeating());
    try {
        ModelHub::downloadSubdirectory(context, Repo::lseendCallHome, "optimized/ch", root / "other", config);
        ADD_FAILURE();
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.kind(), DownloadError::Kind::downloadFailed);
        EXPECT_EQ(e.path(), "optimized/ch/b.bin");
    }
}

TEST_F(ModelHubTest, ClearingCachesRemovesTheModelsRootAndTheSynthesisCache) {
    testing::writeAll(root / "data/Ossavin/Models/silero-vad/a.bin", "x");
    testing::writeAll(root / "data/Ossavin/keep.json", "x");
    testing::writeAll(root / "home/.cache/ossavin/lexicon.json", "x");
    ModelHub::clearAllCaches(context);
    EXPECT_FALSE(fs::exists(root / "data/Ossavin/Models"));
    EXPECT_TRUE(fs::exists(root / "data/Ossavin/keep.json"));
    EXPECT_FALSE(fs::exists(root / "home/.cache/ossavin"));
    // With nothing left to delete the second call still succeeds, and its closing line is the only
    // one at info level.
    log->clear();
    ModelHub::clearAllCaches(context);
    EXPECT_EQ(log->messages(base::LogLevel::info), std::vector<std::string>{"All model caches cleared"});

    testing::writeAll(root / "models/silero-vad/a.bin", "x");
    ModelHub::clearCache(Repo::vad, root / "models");
    EXPECT_FALSE(fs::exists(root / "models/silero-vad"));
    EXPECT_TRUE(fs::exists(root / "models"));
}

// Loading with recovery, over the voice-activity repository (one compiled
// model). The loader stands for the model runtime: it reads the model
// folder's coremldata.bin.
class LoadRecoveryTest : public ModelHubTest {
protected:
    const std::string vadRemote = "Corvenel/silero-vad-coreml";
    const std::string model = "silero-vad-unified-256ms-v6.2.1.mlmodelc";
    fs::path folder;
    // Built from model, which must therefore stay declared before it.
    std::set<std::string> required{model};

    void SetUp() override {
        ModelHubTest::SetUp();
        folder = root / "silero-vad";
        hub.addFile(vadRemote, "main", model + "/coremldata.bin", patternFile(64, 7));
        hub.addFile(vadRemote, "main", model + "/weights/weight.bin", patternFile(4096, 8));
    }

    std::string loadFromDisk() { return testing::readAll(folder / model / "coremldata.bin"); }

    // Runs body through loadWithRecovery with the fixture's folder, required names and settings.
    // The body may be called a second time after a purge, so tests count its calls where that
    // matters.
    template <class Body>
    std::string load(Body&& body) {
        return ModelHub::loadWithRecovery(context, Repo::vad, root, required, std::nullopt, config, {}, body);
    }

    // Hands back whatever load throws, of any type, so that a test can compare or rethrow it. A
    // load that succeeds is recorded as a failure and gives a null pointer.
    template <class Body>
    std::exception_ptr loadError(Body&& body) {
        try {
            load(body);
        } catch (...) {
            return std::current_exception();
        }
        ADD_FAILURE() << "load succeeded";
        return nullptr;
    }
};

TEST_F(LoadRecoveryTest, DownloadsWhatIsMissingThenLoads) {
    EXPECT_EQ(load([&] { return loadFromDisk(); }), patternBytes(64, 7));
    EXPECT_TRUE(log->contains("Models missing or incomplete in cache at " + folder.string() + ": [\"" + model + "\"]"));
    hub.clearRequests();
    // The cached folder is complete and "main" needs no marker, so the decision is made on disk
    // alone, without a listing.
    EXPECT_EQ(load([&] { return loadFromDisk(); }), patternBytes(64, 7));
    EXPECT_EQ(hub.requestCount(), 0u);
    EXPECT_TRUE(log->contains("Found silero-vad locally, no download needed"));
}

TEST_F(LoadRecoveryTest, FailuresThatADownloadCannotCureKeepTheCache) {
    load([&] { return loadFromDisk(); });
    struct Case {
        const char* name;
        std::function<std::exception_ptr()> error;
        base::LogLevel level;
        std::string line;
    };
    // None of these errors says that the cached files are bad, so deleting them would only cost a
    // new download. In the third case the 404 is the cause wrapped inside a download error, so
    // recognising it takes a look at the inner error.
    const Case cases[] = {
        {"cancellation", [] { return std::make_exception_ptr(base::CancellationError()); }, base::LogLevel::info,
         "Load cancelled; preserving model cache. "},
        {"time-out", [] { return std::make_exception_ptr(platform::HttpError(platform::HttpError::Code::timedOut)); },
         base::LogLevel::warning,
         "Load failed with transient network error; preserving model cache for resume. The request timed out."},
        {"hub refuses a file",
         [] {
             return std::make_exception_ptr(
                 DownloadError::downloadFailed("x.json", std::make_exception_ptr(HttpStatusError(404))));
         },
         base::LogLevel::warning,
         "Load failed because the hub refused a file; preserving model cache. Failed to download x.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log->clear();
        hub.clearRequests();
        int calls = 0;
        auto error = loadError([&]() -> std::string {
            ++calls;
            std::rethrow_exception(c.error());
        });
        // One call means that there was no second attempt. The error comes back with the same
        // description, and the hub sees no request.
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(base::describe(error), base::describe(c.error()));
        EXPECT_EQ(hub.requestCount(), 0u);
        EXPECT_TRUE(fs::exists(folder / model / "weights/weight.bin"));
        // Only the start of a line is compared, since the error's own description may follow it.
        auto lines = log->messages(c.level);
        EXPECT_TRUE(
            std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(c.line); }));
    }
}

TEST_F(LoadRecoveryTest, AnotherFailurePurgesDownloadsAgainAndLoadsOnce) {
    load([&] { return loadFromDisk(); });
    hub.clearRequests();
    // This file is not part of the repository, so its absence afterwards shows that the whole
    // folder was removed before the new download.
    testing::writeAll(folder / "stray.bin", "left over");
    int calls = 0;
    auto result = load([&]() -> std::string {
        if (++calls == 1) throw std::runtime_error("model program is corrupt");
        return loadFromDisk();
    });
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(result, patternBytes(64, 7));
    EXPECT_FALSE(fs::exists(folder / "stray.bin"));
    EXPECT_EQ(hub.requestsFor(HubServer::resolvePath(vadRemote, "main", model + "/weights/weight.bin")).size(), 1u);
    EXPECT_TRUE(log->contains("First load failed: model program is corrupt"));
    EXPECT_TRUE(log->contains("Deleting cache and re-downloading\u2026"));

    // Failing twice: one purge, one download, a verdict, the second error.
    hub.clearRequests();
    calls = 0;
    // The body throws "first" on its first call and "second" on its next. The caller gets the
    // later error, which belongs to the freshly downloaded files.
    auto error = loadError([&]() -> std::string { throw std::runtime_error(++calls == 1 ? "first" : "second"); });
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(base::describe(error), "second");
    EXPECT_EQ(hub.requestsFor(HubServer::resolvePath(vadRemote, "main", model + "/coremldata.bin")).size(), 1u);
    // Both files of the model, 64 and 4096 bytes, have their published size after the new
    // download, so the verdict rules out truncation as the cause.
    EXPECT_TRUE(
        log->contains("Load still failing but all 2 required silero-vad files match their published "
                      "HuggingFace sizes"));
}

TEST_F(LoadRecoveryTest, TheDiagnosisNamesTruncatedFiles) {
    load([&] { return loadFromDisk(); });
    // The weight file shrinks from 4096 to 10 bytes and keeps its name. Checks for existence would
    // pass; only the comparison with the sizes the hub publishes finds it.
    testing::writeAll(folder / model / "weights/weight.bin", std::string(10, 'x'));
    ModelHub::logLoadFailureSizeDiagnosis(context, Repo::vad, root, required);
    EXPECT_TRUE(
        log->contains("Load still failing and 1 silero-vad file(s) are smaller than their published "
                      "HuggingFace size \u2014 the cache is truncated; clear it (ModelHub.clearCache) and "
                      "re-download: " +
                      model + "/weights/weight.bin (10/4096 bytes)"));
    log->clear();
    // The published sizes come from the hub, so offline there is nothing to compare with and the
    // diagnosis stays silent.
    context.offline = true;
    ModelHub::logLoadFailureSizeDiagnosis(context, Repo::vad, root, required);
    EXPECT_TRUE(log->records().empty());
}

TEST_F(LoadRecoveryTest, OfflineModeNeverReachesTheNetwork) {
    load([&] { return loadFromDisk(); });
    hub.clearRequests();
    context.offline = true;

    // The models are complete, so the body does run. Its failure would normally purge the folder,
    // but offline nothing could refill it, so the cache stays and the original error is passed on.
    auto error = loadError([&]() -> std::string { throw std::runtime_error("bad program"); });
    EXPECT_EQ(base::describe(error), "bad program");
    EXPECT_TRUE(log->contains("Offline mode: load failed and re-download blocked. bad program"));
    EXPECT_TRUE(fs::exists(folder / model / "weights/weight.bin"));

    // An unfinished compiled model counts as missing and the body never runs.
    testing::writeAll(folder / model / "weights/weight.bin.partial", "x");
    bool ran = false;
    error = loadError([&] {
        ran = true;
        return std::string();
    });
    EXPECT_FALSE(ran);
    try {
        std::rethrow_exception(error);
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.kind(), DownloadError::Kind::modelMissing);
        EXPECT_STREQ(e.what(), ("Ossavin offline mode: required models missing for silero-vad: " + model).c_str());
    }
    EXPECT_EQ(hub.requestCount(), 0u);
}

// The folder filled from "main" is complete but has no marker, so it cannot stand for the pinned
// commit. The pattern arguments 9 and 10, against 7 and 8 for "main", tell the two revisions apart
// in the loaded bytes.
TEST_F(LoadRecoveryTest, APinnedRevisionWithoutItsMarkerIsFetchedAgain) {
    load([&] { return loadFromDisk(); });
    const std::string rev = "fedcba9876543210fedcba9876543210fedcba98";
    context.revisionOverrides = {{vadRemote, rev}};
    hub.addFile(vadRemote, rev, model + "/coremldata.bin", patternFile(64, 9));
    hub.addFile(vadRemote, rev, model + "/weights/weight.bin", patternFile(4096, 10));
    EXPECT_EQ(load([&] { return loadFromDisk(); }), patternBytes(64, 9));
    EXPECT_EQ(testing::readAll(folder / ".ossavin-revision"), rev + "\n");
}

TEST_F(LoadRecoveryTest, ConcurrentLoadsOfOneRepositoryDoNotPurgeEachOthersFiles) {
    load([&] { return loadFromDisk(); });
    // The first load fails once: it purges the folder and lists the
    // repository again. That listing is held back until the second load has
    // looked at its model twice (or a while has passed), so a second load
    // running beside the first would see its model vanish in between.
    std::atomic<bool> firstInBody{false}, relisting{false}, secondLooked{false};
    // Reached when the first load lists the repository again, after its purge. The wait ends after
    // 150 ms at the latest, as it must when the loads are properly kept apart: the second then
    // cannot look until the first has finished, and an unlimited wait would block both.
    hub.setRoute(HubServer::treePath(vadRemote, "main"), [&](const test_support::RecordedRequest&) {
        relisting = true;
        testing::pollUntil([&] { return secondLooked.load(); }, std::chrono::milliseconds(150));
        return test_support::RawResponse{
            200, {{"Content-Type", "application/json"}}, R"([{"type":"directory","path":")" + model + R"("}])"};
    });
    std::atomic<int> firstCalls{0};
    base::Task<std::string> first([&] {
        return load([&]() -> std::string {
            if (++firstCalls == 1) {
                firstInBody = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the second load starts meanwhile
                throw std::runtime_error("corrupt");
            }
            return loadFromDisk();
        });
    });
    // The second load may start only once the first is inside its body and so holds the folder;
    // otherwise the second could get there first and the test would show nothing.
    ASSERT_TRUE(testing::pollUntil([&] { return firstInBody.load(); }));
    std::vector<bool> seen;
    // Run side by side, this body would see the model, wait for the new listing that follows the
    // purge, and then find the model gone, giving {true, false}. Kept apart, it starts after the
    // first load is done: relisting is already set, the wait ends at once and both looks find the
    // file.
    std::string second = load([&] {
        seen.push_back(fs::exists(folder / model / "coremldata.bin"));
        testing::pollUntil([&] { return relisting.load(); }, std::chrono::milliseconds(150));
        seen.push_back(fs::exists(folder / model / "coremldata.bin"));
        secondLooked = true;
        return loadFromDisk();
    });
    EXPECT_EQ(first.wait(), patternBytes(64, 7));
    EXPECT_EQ(firstCalls, 2);
    EXPECT_EQ(second, patternBytes(64, 7));
    EXPECT_EQ(seen, (std::vector<bool>{true, true}));
}

TEST_F(LoadRecoveryTest, ALoadMayDownloadItsOwnRepositoryAgain) {
    // The body runs while the load holds the repository folder; fetching into
    // that folder from the body must not wait for itself.
    auto result = load([&] {
        ModelHub::download(context, Repo::vad, root, std::nullopt, {}, config);
        return loadFromDisk();
    });
    EXPECT_EQ(result, patternBytes(64, 7));
}

TEST_F(LoadRecoveryTest, LoadModelsReportsCompilationAndKeepsTheCacheOnA404) {
    const std::string other = "extra.mlmodelc";
    hub.addFile(vadRemote, "main", other + "/coremldata.bin", patternFile(32, 11));
    auto loader = [](const fs::path& modelFolder) { return testing::readAll(modelFolder / "coremldata.bin"); };
    // Fills the cache with both models, so the second call has nothing to fetch and its download
    // report reads 0 of 0 files.
    ModelHub::loadModels(context, Repo::vad, {model, other}, root, loader, std::nullopt, config);

    std::vector<DownloadProgress> progress;
    auto models = ModelHub::loadModels(context, Repo::vad, {model, other, model}, root, loader, std::nullopt, config,
                                       [&](const DownloadProgress& p) { progress.push_back(p); });
    EXPECT_EQ(models.size(), 2u);
    EXPECT_EQ(models.at(other), patternBytes(32, 11));
    // One report for the download, one before each of the three requested names and one at the
    // end. The repeated name yields no third model but does count as a step: the upper half is
    // split in three, giving 0.5, 0.667, 0.833 and finally 1.0.
    ASSERT_EQ(progress.size(), 5u);
    EXPECT_EQ(progress[0], (DownloadProgress{0.5, DownloadPhase::downloading(0, 0)}));
    EXPECT_EQ(progress[1], (DownloadProgress{0.5, DownloadPhase::compiling(model)}));
    EXPECT_NEAR(progress[2].fractionCompleted, 0.5 + 0.5 / 3, 1e-12);
    EXPECT_EQ(progress[2].phase, DownloadPhase::compiling(other));
    EXPECT_NEAR(progress[3].fractionCompleted, 0.5 + 1.0 / 3, 1e-12);
    EXPECT_EQ(progress[4], (DownloadProgress{1.0, DownloadPhase::compiling("")}));

    // A model the hub answers with 404: the error comes back, the cache stays.
    const std::string gone = "gone.mlmodelc";
    hub.addFile(vadRemote, "main", gone + "/coremldata.bin", patternFile(32, 12));
    hub.addFault(HubServer::resolvePath(vadRemote, "main", gone + "/coremldata.bin"),
                 Fault::withStatus(404).repeating());
    // gone.mlmodelc is not cached, so the failure arises while fetching, before any model is
    // loaded. The check below on the other model, which this call did not ask for, shows that the
    // folder was not wiped as a whole.
    try {
        ModelHub::loadModels(context, Repo::vad, {model, gone}, root, loader, std::nullopt, config);
        ADD_FAILURE();
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.kind(), DownloadError::Kind::downloadFailed);
    }
    EXPECT_TRUE(fs::exists(folder / model / "weights/weight.bin"));
    EXPECT_TRUE(fs::exists(folder / other / "coremldata.bin"));
    EXPECT_FALSE(log->contains("Deleting cache and re-downloading"));
}

TEST_F(LoadRecoveryTest, TheModelRuntimeLoadsWhatWasDownloadedAndRecoversFromACorruptProgram) {
    const std::string good = mlrt::testing::program("tensor<fp32, [2]> x", "tensor<fp32, [2]> y = relu(x = x);", "y");
    std::string corrupt = good;
    // Both words have four letters, so the file keeps its published size and no size check can
    // reject it; the fault comes to light only when the runtime loads the program.
    corrupt.replace(corrupt.find("relu"), 4, "frob");  // same size, an operation nobody knows
    mlrt::testing::TempDir fixture;
    // Supplies the program for the runtime. The coremldata.bin without which the folder would
    // count as incomplete is already served by SetUp.
    mlrt::testing::writeModelFolder(fixture.path() / model, good);
    ASSERT_EQ(hub.addLocalFolder(vadRemote, "main", "", fixture.path().string()), 1u);
    // Without repeating() the fault is used up by the first request: the first download stores the
    // corrupt text with status 200, and the one after the purge gets the good file. Hence the two
    // requests expected for model.mil.
    hub.addFault(HubServer::resolvePath(vadRemote, "main", model + "/model.mil"),
                 Fault::withStatus(200, corrupt, "", "application/octet-stream"));

    auto models = loadMlrtModels(context, Repo::vad, {model}, root, mlrt::ComputeUnits::cpuOnly, std::nullopt, config);

    ASSERT_EQ(models.size(), 1u);
    const auto& loaded = models.at(model);
    EXPECT_EQ(loaded->configuration().computeUnits, mlrt::ComputeUnits::cpuOnly);
    EXPECT_TRUE(loaded->configuration().allowLowPrecisionAccumulationOnGPU);
    // relu turns negative values into zero, so -1.5 and 2.0 give 0.0 and 2.0. This shows that the
    // good program is the one that was loaded.
    auto out = loaded->prediction(mlrt::DictionaryFeatureProvider{{"x", mlrt::testing::makeArray({2}, {-1.5, 2.0})}});
    EXPECT_EQ(mlrt::testing::values(out->multiArray("y")), (std::vector<double>{0.0, 2.0}));
    EXPECT_TRUE(log->contains("First load failed: "));
    EXPECT_EQ(hub.requestsFor(HubServer::resolvePath(vadRemote, "main", model + "/model.mil")).size(), 2u);
    const auto messages = log->messages();
    // The load time in the middle of the line varies, so only its beginning and a fixed piece
    // after the number are matched.
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [&](const std::string& m) {
        return m.starts_with("Compiled model " + model + " in ") && m.find(" ms :: Linux ") != std::string::npos;
    }));
}

// downloadRepository on the CAM++ repository (two compiled model folders)
// served by the loopback hub.
class DownloadRepositoryTest : public testing::HubTest {
protected:
    const Repo repo = Repo::campPlus;
    const std::vector<std::string> models{"CamPlusPreprocessor.mlmodelc", "CamPlusPlus.mlmodelc"};
    // Initialised from models, so the order of these two declarations matters.
    const std::set<std::string> required{models.begin(), models.end()};

    // Worked out at each call, because SetUp sets context.modelsRoot only after the fixture has
    // been constructed.
    fs::path folder() const { return context.modelsRoot / folderName(repo); }

    // Serves both models with `weights` as their weight file.
    void serve(const std::string& weights) {
        for (const auto& model : models)
            for (const auto& [file, content] :
                 {std::pair<std::string, std::string>{"coremldata.bin", "compiled"}, {"weights/weight.bin", weights}})
                hub.replaceFile(remotePath(repo), revision(repo), model + "/" + file, test_support::bytesFile(content));
    }

    // A complete local copy with `weights`, as an earlier download left it.
    void writeLocal(const std::string& weights) {
        for (const auto& model : models) {
            testing::writeAll(folder() / model / "coremldata.bin", "compiled");
            testing::writeAll(folder() / model / "weights/weight.bin", weights);
        }
    }

    // The weight text tells the copies apart: the tests write "old" locally and serve "new". The
    // second model stands for both.
    std::string localWeights() const { return testing::readAll(folder() / models[1] / "weights/weight.bin"); }

    fs::path download(bool force) {
        return ModelHub::downloadRepository(
            context, {.repo = repo, .requiredFiles = required, .family = "CAM++", .logCategory = "CampPlus"}, force);
    }

    // Entries of the models root other than the repository folder: a staging
    // or retired folder left behind.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(context.modelsRoot))
            if (entry.path().filename() != folderName(repo)) names.push_back(entry.path().filename().string());
        return names;
    }
};

TEST_F(DownloadRepositoryTest, ACompleteFolderIsUsedWithoutARequestAndAnIncompleteOneIsFetched) {
    serve("new");
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> damage;  // applied to a complete local copy
        bool fetched;
    };
    const Case cases[] = {
        {"complete", [](const fs::path&) {}, false},
        {"a model folder missing", [&](const fs::path& f) { fs::remove_all(f / models[0]); }, true},
        // Present but not complete: the names exist, yet a file is absent or
        // still being written.
        {"a model without its description", [&](const fs::path& f) { fs::remove(f / models[1] / "coremldata.bin"); },
         true},
        {"a file cut short by an interrupted download",
         [&](const fs::path& f) {
             fs::remove(f / models[1] / "weights/weight.bin");
             testing::writeAll(f / models[1] / "weights/weight.bin.partial", "ne");
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The damage is applied to a fresh complete copy each time, so the cases do not build on
        // one another.
        fs::remove_all(folder());
        writeLocal("old");
        c.damage(folder());
        hub.clearRequests();
        log->clear();
        EXPECT_EQ(download(false), folder());
        if (c.fetched) {
            EXPECT_GT(hub.requestCount(), 0u);
            EXPECT_TRUE(log->contains("Downloading CAM++ models from the model hub..."));
            EXPECT_TRUE(log->contains("Successfully downloaded CAM++ models"));
            EXPECT_TRUE(ModelCache::incompleteFiles(context, folder(), required).empty());
        } else {
            EXPECT_EQ(hub.requestCount(), 0u);
            EXPECT_TRUE(log->contains("CAM++ models already present at: " + folder().string()));
            // The hub serves "new", yet "old" stays: without force, a complete folder is used as
            // it is and not compared with the hub.
            EXPECT_EQ(localWeights(), "old");
        }
    }
}

TEST_F(DownloadRepositoryTest, AFailedForcedDownloadKeepsTheOldModelsAndLeavesNothingBehind) {
    writeLocal("old");
    // A file unknown to the hub. It must outlive the failed attempt and vanish with the successful
    // one, which tells a replaced folder from a merged one.
    testing::writeAll(folder() / "stale.txt", "x");
    serve("new");
    // The fault answers one request only. The first forced download therefore fails, which also
    // shows that a 404 is not tried again, and the next one finds the hub in order.
    hub.addFault(HubServer::resolvePath(remotePath(repo), revision(repo), models[1] + "/weights/weight.bin"),
                 Fault::withStatus(404));
    EXPECT_ANY_THROW(download(true));
    EXPECT_EQ(localWeights(), "old");
    EXPECT_TRUE(fs::exists(folder() / "stale.txt"));
    // The streamed message is evaluated only when the expectation fails, so front() is not called
    // on an empty list.
    EXPECT_TRUE(leftovers().empty()) << leftovers().front();

    // Once the hub serves every file, the forced download replaces the folder
    // whole: the new weights, nothing of the old folder.
    EXPECT_EQ(download(true), folder());
    EXPECT_EQ(localWeights(), "new");
    EXPECT_FALSE(fs::exists(folder() / "stale.txt"));
    EXPECT_TRUE(leftovers().empty()) << leftovers().front();
}

// A load holds the folder's lock while a forced download runs on another
// thread: the download completes beside the folder, and the old folder is
// swapped out only once the load has let go of it.
TEST_F(DownloadRepositoryTest, AForcedDownloadReplacesTheFolderOnlyUnderItsLock) {
    writeLocal("old");
    serve("new");
    // Held in an optional so that the lock can be released in the middle of the test by reset()
    // and not only at the end of the scope.
    std::optional<FolderLock> load(std::in_place, folder());
    std::exception_ptr failure;
    std::thread forced([&] {
        try {
            download(true);
        } catch (...) {
            // An exception leaving a thread's function would end the process, so it is stored. It
            // is read only after join(), which makes the access from the test's thread well
            // ordered.
            failure = std::current_exception();
        }
    });
    // This line is logged when the files have arrived, before the swap. From here on only the lock
    // held above keeps the old folder in place.
    ASSERT_TRUE(testing::pollUntil([&] { return log->contains("Downloaded all required models for campplus"); }));
    // Time for a swap that did not wait for the lock to happen.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Both models must still be whole, not just present: the waiting download may not have touched
    // the folder a load is reading from.
    EXPECT_TRUE(ModelCache::incompleteFiles(context, folder(), required).empty());
    EXPECT_EQ(localWeights(), "old");
    load.reset();
    forced.join();
    EXPECT_FALSE(failure);
    EXPECT_EQ(localWeights(), "new");
    EXPECT_TRUE(leftovers().empty()) << leftovers().front();
}

}  // namespace
}  // namespace ossavin
