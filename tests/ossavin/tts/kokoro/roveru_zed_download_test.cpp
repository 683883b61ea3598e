// Downloads from a loopback model hub: the repository of a variant, voice
// packs with the JSON fallback, and the repair of legacy stage bundles.

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/log/capture_log_sink.h"
#include "kokoro_fixture.h"
#include "ossavin/download/model_cache.h"
#include "ossavin/download/model_names.h"
#include "ossavin/tts/kokoro/engine/roveru_zed_cache_migration.h"
#include "ossavin/tts/kokoro/engine/roveru_zed_resource_downloader.h"
#include "ossavin/tts/kokoro/roveru_zed_error.h"
#include "support/common/temp_dir.h"
#include "support/hub_server/hub_server.h"

namespace ossavin {
namespace {

namespace fs = std::filesystem;
using test_support::Fault;
using test_support::HubServer;

// A hub serving an English repository under "ANE" and a models folder to
// download into.
struct KokoroHub : testing::KokoroCache {
    // The constructor body reads hub.baseUrl(), so the server has to be a fully built member by
    // then; member order and the body's late assignment of context together guarantee that.
    HubServer hub;
    DownloadContext context;
    // Valid as a default initializer because the KokoroCache base is built before the members.
    // Tests for Spanish and French use this path too, since those variants resolve to the same
    // folder as English.
    fs::path repo = repoOf(RoveruZedVariant::english);

    // The files are put on the hub before the context exists, so a test can download as soon as
    // the fixture is built. The models folder starts without a repository unless the test writes
    // one.
    explicit KokoroHub(const testing::KokoroScript& served = {}) {
        serve(served);
        context = testing::loopbackContext(hub.baseUrl(), dir.path(), log);
    }

    // Replaces what the hub serves.
    void serve(const testing::KokoroScript& script) {
        // The counter is raised before use, so the first call writes to "source1", the next to
        // "source2". A fresh folder per call keeps files of an earlier script out of the new
        // upload.
        const fs::path source = dir.path() / ("source" + std::to_string(++served_));
        testing::writeKokoroRepository(source, script);
        // Takes each path about to be uploaded off the hub first, so the new file replaces the old
        // one. For example, source1/KokoroTail_v2.mlmodelc/model.mil becomes
        // ANE/KokoroTail_v2.mlmodelc/model.mil. Hub files that the new script does not write stay
        // as they are.
        for (const auto& entry : fs::recursive_directory_iterator(source))
            if (entry.is_regular_file())
                hub.removeFile(testing::kKokoroHubRepo, "main",
                               "ANE/" + fs::relative(entry.path(), source).generic_string());
        hub.addLocalFolder(testing::kKokoroHubRepo, "main", "ANE", source.string());
    }

    fs::path ensure() { return RoveruZedResourceDownloader::ensureModels(context, RoveruZedVariant::english, models); }

    // Counts the requests the hub logged for one file. The path is relative to the hub repository,
    // so it includes the "ANE/" prefix. Zero means the file was taken from the cache or not wanted
    // at all.
    std::size_t fetchesOf(const std::string& hubPath) const {
        return hub.requestsFor(HubServer::resolvePath(testing::kKokoroHubRepo, "main", hubPath)).size();
    }

private:
    int served_ = 0;
};

// A bundle counts as migrated when its program text contains the marker anywhere; nothing else in
// the bundle is looked at.
bool hasMarker(const fs::path& bundle) {
    return testing::readText(bundle / "model.mil").find(RoveruZedModelCacheMigration::kMarker) != std::string::npos;
}

// Looks only at the direct children of the folder, which is where a bundle is moved aside, and
// adds each suffix comparison as 0 or 1.
std::size_t backupsIn(const fs::path& folder) {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(folder))
        n += entry.path().filename().string().ends_with(RoveruZedModelCacheMigration::kBackupSuffix);
    return n;
}

// Downloads as Spanish and asks again as French. The second call must be answered from disk
// because both variants share one repository folder, although the variant name differs.
TEST(RoveruZedDownloads, ARepositoryIsFetchedOnceThenFoundInTheCache) {
    KokoroHub h;
    int progressCalls = 0;
    const fs::path folder = RoveruZedResourceDownloader::ensureModels(
        h.context, RoveruZedVariant::spanish, h.models, [&](const DownloadProgress&) { ++progressCalls; });
    EXPECT_EQ(folder, h.repo);
    for (const auto stage : allRoveruZedStages) EXPECT_TRUE(hasMarker(folder / bundleName(stage)));
    EXPECT_TRUE(fs::exists(folder / "af_heart.bin"));
    EXPECT_GT(progressCalls, 0);

    // Clearing both the request log and the counter makes the zeros below speak for the second
    // call alone.
    h.hub.clearRequests();
    progressCalls = 0;
    EXPECT_EQ(RoveruZedResourceDownloader::ensureModels(h.context, RoveruZedVariant::french, h.models,
                                                        [&](const DownloadProgress&) { ++progressCalls; }),
              h.repo);
    EXPECT_EQ(h.hub.requestCount(), 0u);
    EXPECT_EQ(progressCalls, 0);
    EXPECT_TRUE(h.log->contains("tremvold Kokoro models (french) found in cache at "));
}

// A folder of the right name is not enough: a bundle without its compiled
// description, a bundle with a file still being received, or a missing
// plain file sends the repository to the download layer again.
TEST(RoveruZedDownloads, AnIncompleteRepositoryIsFetchedAgain) {
    // Each case damages a complete cached repository in one place and names the hub path that must
    // then be requested.
    struct Case {
        const char* name;
        std::function<void(const fs::path& repo)> damage;
        std::string refetched;
    };
    const Case cases[] = {
        {"bundle without coremldata.bin",
         [](const fs::path& repo) { fs::remove(repo / "KokoroVocoder.mlmodelc" / "coremldata.bin"); },
         "ANE/KokoroVocoder.mlmodelc/coremldata.bin"},
        {"bundle with a file still being received",
         [](const fs::path& repo) {
             // The text is read before the file is removed, since half of it becomes the
             // ".partial" file. The temporary stream closes at the end of its statement, so the
             // data is on disk before the download starts.
             const fs::path program = repo / "KokoroTail_v2.mlmodelc" / "model.mil";
             const std::string text = testing::readText(program);
             fs::remove(program);
             std::ofstream(program.string() + ".partial") << text.substr(0, text.size() / 2);
         },
         "ANE/KokoroTail_v2.mlmodelc/model.mil"},
        {"empty folder of a bundle",
         [](const fs::path& repo) {
             // Removing and recreating the folder leaves the bundle's name in place with nothing
             // inside, so a check for the folder alone would be satisfied.
             fs::remove_all(repo / "KokoroAlbert.mlmodelc");
             fs::create_directory(repo / "KokoroAlbert.mlmodelc");
         },
         "ANE/KokoroAlbert.mlmodelc/model.mil"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KokoroHub h;
        // The cache gets the same default script that the hub serves, so the repository is
        // complete until damage() runs and that damage is the only reason to fetch.
        testing::writeKokoroRepository(h.repo);
        c.damage(h.repo);
        h.ensure();
        EXPECT_GE(h.fetchesOf(c.refetched), 1u);
        // A request alone does not prove the repair, so the cache's own completeness check has to
        // find nothing left to fetch, the ".partial" case included.
        EXPECT_TRUE(ModelCache::incompleteFiles(h.context, h.repo,
                                                ModelNames::getRequiredModelNames(Repo::roveruZed, std::nullopt))
                        .empty());
    }
}

// Four starting points must end in the same bytes on disk. They differ in whether the JSON form is
// needed: a bad binary on the hub leads to it, while a bad binary in the cache only leads to a new
// download of the binary.
TEST(RoveruZedDownloads, VoicePacksComeAsBinaryOrFromTheJSONForm) {
    const auto pack = testing::voicePackBytes();
    const std::string good(pack.begin(), pack.end());
    const std::string json = testing::voicePackJson();
    struct Case {
        const char* name;
        std::function<void(KokoroHub&)> setUp;
        // True when the hub's binary is unusable, so that the pack has to be built from
        // voices/af_bella.json.
        bool jsonFetched;
    };
    const Case cases[] = {
        {"binary served", [](KokoroHub&) {}, false},
        {"binary missing (404)",
         [](KokoroHub& h) {
             h.hub.addFault(HubServer::resolvePath(testing::kKokoroHubRepo, "main", "ANE/af_bella.bin"),
                            Fault::withStatus(404));
         },
         true},
        {"binary of the wrong size",
         [](KokoroHub& h) {
             // 522236 is four bytes less than 510 * 1024 = 522240, the size behind the "510 KB" in
             // the log check below. The download itself succeeds here, so only a check of the size
             // can reject the pack.
             h.hub.replaceFile(testing::kKokoroHubRepo, "main", "ANE/af_bella.bin",
                               test_support::bytesFile(std::string(522236, 'x')));
         },
         true},
        {"cached pack of the wrong size is fetched again",
         [](KokoroHub& h) {
             // Nothing has been downloaded yet in this test, so the repository folder must be
             // created before the short pack can be planted in it.
             fs::create_directories(h.repo);
             std::ofstream(h.repo / "af_bella.bin") << std::string(522236, 'x');
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KokoroHub h;
        // The binary lies under "ANE/", the JSON form under the top-level "voices/" folder of the
        // same hub repository.
        h.hub.addFile(testing::kKokoroHubRepo, "main", "ANE/af_bella.bin", test_support::bytesFile(good));
        h.hub.addFile(testing::kKokoroHubRepo, "main", "voices/af_bella.json", test_support::bytesFile(json));
        // Runs after both files are on the hub, because the cases replace or block what has just
        // been added.
        c.setUp(h);
        const fs::path file =
            RoveruZedResourceDownloader::ensureVoicePack(h.context, "af_bella", h.repo, RoveruZedVariant::english);
        EXPECT_EQ(file, h.repo / "af_bella.bin");
        // Holds for the JSON cases as well: the converted pack must equal the binary one byte for
        // byte.
        EXPECT_EQ(testing::readText(file), good);
        EXPECT_EQ(h.fetchesOf("voices/af_bella.json"), c.jsonFetched ? 1u : 0u);
        if (c.jsonFetched) EXPECT_TRUE(h.log->contains("KB \u2192 510 KB)"));
    }
}

// Characters such as "-" are dropped from a voice name before it is used as a file name:
// "af-heart" becomes "afheart", while "---" leaves nothing and is refused.
TEST(RoveruZedDownloads, VoicePackNamesAndMissingVoices) {
    KokoroHub h;
    const auto pack = testing::voicePackBytes();
    // Only this spelling gives the expected file; the repository's regular pack is named
    // af_heart.bin, with an underscore.
    h.hub.addFile(testing::kKokoroHubRepo, "main", "ANE/afheart.bin",
                  test_support::bytesFile(std::string(pack.begin(), pack.end())));
    EXPECT_EQ(RoveruZedResourceDownloader::ensureVoicePack(h.context, "af-heart", h.repo, RoveruZedVariant::english),
              h.repo / "afheart.bin");
    try {
        RoveruZedResourceDownloader::ensureVoicePack(h.context, "---", h.repo, RoveruZedVariant::english);
        ADD_FAILURE() << "no error";
    } catch (const RoveruZedError& error) {
        EXPECT_EQ(error.kind(), RoveruZedError::Kind::downloadFailed);
        EXPECT_STREQ(error.what(), "RoveruZed download failed: Invalid voice name: ---");
    }
    // Mandarin voices live in voices/ and have no JSON form.
    const fs::path zh = h.models / "kokoro-82m-coreml" / "ANE-zh";
    // Starts the count afresh, so that the single request expected below shows that no JSON form
    // was tried after the missing binary.
    h.hub.clearRequests();
    try {
        RoveruZedResourceDownloader::ensureVoicePack(h.context, "zf_002", zh, RoveruZedVariant::mandarin);
        ADD_FAILURE() << "no error";
    } catch (const RoveruZedError& error) {
        EXPECT_EQ(error.kind(), RoveruZedError::Kind::voiceNotFound);
        // The error lists the voices to choose from. As the only request is the one for
        // zf_002.bin, the list is made without asking the hub for it.
        EXPECT_NE(std::string(error.what()).find("Available: af_maple, af_sol, bf_vale, zf_001"), std::string::npos);
    }
    // An ASSERT, because the next check indexes the first request.
    ASSERT_EQ(h.hub.requestCount(), 1u);
    EXPECT_EQ(h.hub.requests()[0].path,
              HubServer::resolvePath(testing::kKokoroHubRepo, "main", "ANE-zh/voices/zf_002.bin"));
}

// The cache holds complete bundles that lack the marker, while the hub serves ones that have it.
// Completeness alone would leave them in place, so it is the migration that replaces them.
TEST(RoveruZedMigration, LegacyBundlesAreReplacedAndBackupsRemoved) {
    KokoroHub h;
    testing::KokoroScript legacy;
    legacy.legacy = true;
    testing::writeKokoroRepository(h.repo, legacy);
    h.ensure();
    for (const auto stage : allRoveruZedStages) EXPECT_TRUE(hasMarker(h.repo / bundleName(stage)));
    EXPECT_EQ(backupsIn(h.repo), 0u);
    EXPECT_TRUE(
        h.log->contains("Replacing legacy Kokoro bundles without flexible-shape metadata: "
                        "KokoroAlbert.mlmodelc, KokoroAlignment.mlmodelc"));
    EXPECT_TRUE(h.log->contains("Kokoro flexible-shape cache migration completed"));
}

// Both sides are legacy, so the downloaded replacements fail the same check as the cached bundles.
// The cache must then be exactly as before: old bundles back under their names and no backup left
// over.
TEST(RoveruZedMigration, ReplacementsStillLegacyAreRolledBack) {
    testing::KokoroScript legacy;
    legacy.legacy = true;
    KokoroHub h(legacy);
    testing::KokoroScript cached = legacy;
    cached.durations[1] = 7.0f;  // tells the cached bundles from the served ones
    testing::writeKokoroRepository(h.repo, cached);
    // Kept for a comparison after the rollback. It can tell old from new only because the cached
    // script differs from the served one in a duration.
    const std::string before = testing::readText(h.repo / "KokoroPostAlbert.mlmodelc" / "model.mil");
    try {
        h.ensure();
        // FAIL leaves the test at once, so the rollback checks below run only after an error was
        // really thrown.
        FAIL() << "no error";
    } catch (const RoveruZedError& error) {
        EXPECT_EQ(error.kind(), RoveruZedError::Kind::downloadFailed);
        EXPECT_STREQ(error.what(),
                     "RoveruZed download failed: Replacement bundles still lack FlexibleShapeInformation: "
                     "KokoroAlbert.mlmodelc, KokoroAlignment.mlmodelc, KokoroNoise_v2.mlmodelc, "
                     "KokoroPostAlbert.mlmodelc, KokoroProsody.mlmodelc, KokoroTail_v2.mlmodelc, "
                     "KokoroVocoder.mlmodelc");
    }
    EXPECT_EQ(testing::readText(h.repo / "KokoroPostAlbert.mlmodelc" / "model.mil"), before);
    EXPECT_EQ(backupsIn(h.repo), 0u);
}

// A model.mil that exists but cannot be read is no proof of an old bundle:
// nothing is moved aside or fetched for it.
TEST(RoveruZedMigration, AnUnreadableProgramIsNotTakenForLegacy) {
    KokoroHub h;
    testing::writeKokoroRepository(h.repo);
    const fs::path program = h.repo / "KokoroProsody.mlmodelc" / "model.mil";
    // The real program, marker included, is moved out of the repository and a link takes its
    // place. Its contents are therefore fine, and only the way it is reached differs.
    fs::rename(program, h.dir.path() / "elsewhere.mil");
    fs::create_symlink(h.dir.path() / "elsewhere.mil", program);
    // KokoroAlbert is an ordinary bundle with a marker and serves as the control; neither of the
    // two may be reported.
    EXPECT_TRUE(RoveruZedModelCacheMigration::existingBundlesRequiringMigration(
                    h.context, h.repo, {"KokoroProsody.mlmodelc", "KokoroAlbert.mlmodelc"})
                    .empty());
    h.ensure();
    EXPECT_EQ(h.hub.requestCount(), 0u);
    EXPECT_TRUE(fs::is_symlink(program));
    EXPECT_TRUE(h.log->contains("cannot be read"));
    // A bundle folder without any model.mil is legacy.
    fs::remove(h.repo / "KokoroTail_v2.mlmodelc" / "model.mil");
    // Asks the migration directly instead of calling ensure(), which would fetch the missing file
    // and so change what is being tested.
    EXPECT_EQ(
        RoveruZedModelCacheMigration::existingBundlesRequiringMigration(h.context, h.repo, {"KokoroTail_v2.mlmodelc"}),
        std::vector<std::string>{"KokoroTail_v2.mlmodelc"});
}

TEST(RoveruZedMigration, LeftoverBackupsAreResolved) {
    KokoroHub h;
    testing::writeKokoroRepository(h.repo);
    testing::KokoroScript legacy;
    legacy.legacy = true;
    // The legacy bundles are written outside the repository and then renamed into it one at a
    // time, so only the two chosen stages have leftovers.
    const fs::path old = h.dir.path() / "old";
    testing::writeKokoroStages(old, legacy);
    const std::string suffix = RoveruZedModelCacheMigration::kBackupSuffix;
    // Albert: a good replacement is in place, the backup is stale.
    fs::rename(old / "KokoroAlbert.mlmodelc", h.repo / ("KokoroAlbert.mlmodelc" + suffix));
    // Noise: the run stopped after moving the bundle aside.
    fs::remove_all(h.repo / "KokoroNoise_v2.mlmodelc");
    // With the bundle gone, the backup is the only copy. The repair first restores it, then finds
    // it legacy and replaces it from the hub, hence both the recovery message and the fetch below.
    fs::rename(old / "KokoroNoise_v2.mlmodelc", h.repo / ("KokoroNoise_v2.mlmodelc" + suffix));
    h.ensure();
    EXPECT_EQ(backupsIn(h.repo), 0u);
    EXPECT_TRUE(hasMarker(h.repo / "KokoroAlbert.mlmodelc"));
    EXPECT_TRUE(hasMarker(h.repo / "KokoroNoise_v2.mlmodelc"));
    EXPECT_TRUE(h.log->contains("Recovered interrupted Kokoro cache migration for KokoroNoise_v2.mlmodelc"));
    EXPECT_GE(h.fetchesOf("ANE/KokoroNoise_v2.mlmodelc/model.mil"), 1u);
    // The replacement already in place is kept; its stale backup is deleted without any download.
    EXPECT_EQ(h.fetchesOf("ANE/KokoroAlbert.mlmodelc/model.mil"), 0u);
}

// Two repairs of one repository take turns, download included: the second
// finds the first one's result and fetches nothing.
TEST(RoveruZedMigration, TwoRepairsOfOneRepositoryExcludeEachOther) {
    KokoroHub h;
    testing::KokoroScript legacy;
    legacy.legacy = true;
    testing::writeKokoroRepository(h.repo, legacy);
    // The first repair's download takes a while.
    h.hub.addFault(HubServer::resolvePath(testing::kKokoroHubRepo, "main", "ANE/KokoroVocoder.mlmodelc/model.mil"),
                   Fault::trickle(64, std::chrono::milliseconds(25)));
    // Atomic because both threads may raise it.
    std::atomic<int> failures = 0;
    // Catches everything inside the thread, since an exception leaving a std::thread function
    // would end the whole test program.
    const auto repair = [&] {
        try {
            h.ensure();
        } catch (const std::exception& error) {
            ADD_FAILURE() << error.what();
            ++failures;
        }
    };
    std::thread first(repair);
    // The second repair starts once the first one is downloading.
    for (int i = 0; i < 2000 && h.hub.requestCount() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The wait above ends after at most 2000 rounds of 5 ms, about 10 seconds, so a first repair
    // that never reaches the hub cannot hang the test.
    std::thread second(repair);
    first.join();
    second.join();
    EXPECT_EQ(failures, 0);
    // The second never saw the first one's backups as an interrupted run.
    EXPECT_FALSE(h.log->contains("Recovered interrupted"));
    // One warning for two repairs shows that the second one found nothing to warn about.
    EXPECT_EQ(h.log->messages(base::LogLevel::warning).size(), 1u);
    for (const auto stage : allRoveruZedStages) {
        EXPECT_TRUE(hasMarker(h.repo / bundleName(stage)));
        // An exact count: a second repair working from its own view of the folder would bring it
        // to 2.
        EXPECT_EQ(h.fetchesOf("ANE/" + std::string(bundleName(stage)) + "/model.mil"), 1u) << bundleName(stage);
    }
    EXPECT_EQ(backupsIn(h.repo), 0u);
}

}  // namespace
}  // namespace ossavin
