// Variant folders of the multilingual repository: the family a language
// code picks, the tokenizer corruption rule, and the download into the
// family folder from a loopback hub serving a tiny variant written as real
// ML programs, with the reuse of a sound folder and the tokenizer repair.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "../download/hub_fixture.h"
#include "ossavin/asr/streaming/nemotron/nemotron_multilingual_variant.h"
#include "ossavin/asr/streaming/nemotron/nemotron_shared_models.h"
#include "ossavin/asr/streaming/nemotron/streaming_nemotron_multilingual_asr_manager.h"
#include "ossavin/download/download_types.h"
#include "streaming_fixture.h"
#include "support/mlrt/model_folder.h"

namespace ossavin {
namespace {

TEST(NemotronVariantFolders, TheFamilyIsAPlainPrefixTestOnTheLowerCasedCode) {
    // The code needs no region part to match: "english" lands in the Latin family just as "en"
    // does, because the comparison stops at the prefix. "EN-us" covers the lower-casing, and
    // "es_MX" shows that an underscore serves as well as a hyphen.
    for (const char* code : {"en", "EN-us", "es-ES", "es_MX", "fr", "it", "pt-BR", "de", "english"})
        EXPECT_EQ(nemotronLanguageDirectory(code), "latin") << code;
    // What matches no prefix falls through to the multilingual family. That covers "auto", a
    // language such as "nl" that is written in Latin letters but not listed, and the empty code,
    // which has nothing to compare.
    for (const char* code : {"auto", "ja", "zh-CN", "nl", ""})
        EXPECT_EQ(nemotronLanguageDirectory(code), "multilingual") << code;
}

TEST(NemotronVariantFolders, ATokenizerIsCorruptOnlyWithAnotherDecimalIdSpelledBlank) {
    mlrt::testing::TempDir dir;
    const auto metadata = dir.path() / "metadata.json";
    // The fixture's metadata: vocabulary of 6, so the blank is 6.
    testing::writeAll(metadata, testing::multilingualMetadataJson({}));
    // A tokenizer is corrupt when a key that reads as an integer other than 6 maps to exactly
    // "<blank>". Signs are accepted, so "+5" and "-1" count as ids. A trailing space makes another
    // piece. The rule gives up on the whole file when it is an array, does not parse or holds one
    // value that is no string, so {"5": "<blank>", "6": 7} is not corrupt in spite of its key 5.
    struct Case {
        const char* name;
        std::string tokenizer;
        bool corrupt;
    } cases[] = {
        {"only the blank id", R"({"6": "<blank>", "1": "a"})", false},
        {"a second id", R"({"6": "<blank>", "5": "<blank>"})", true},
        {"a signed id", R"({"+5": "<blank>"})", true},
        {"a negative id", R"({"-1": "<blank>"})", true},
        {"a key that is no id", R"({"blank": "<blank>"})", false},
        {"a piece with a space", R"({"5": "<blank> "})", false},
        {"an array", R"(["<blank>", "<blank>"])", false},
        {"a value that is no string", R"({"5": "<blank>", "6": 7})", false},
        {"not JSON", R"({"5": "<blank>")", false},
    };
    // The metadata stays as it is through the loop, so the cases differ in nothing but the
    // tokenizer text.
    for (const auto& c : cases) {
        testing::writeAll(dir.path() / "tokenizer.json", c.tokenizer);
        EXPECT_EQ(nemotronTokenizerHasCorruptBlankEntry(dir.path() / "tokenizer.json", metadata), c.corrupt) << c.name;
    }
    // This tokenizer would be corrupt against a blank of 6. With metadata that does not parse
    // there is no blank id to compare with, and the answer must be false, or a sound file could be
    // fetched again for no reason.
    testing::writeAll(dir.path() / "tokenizer.json", R"({"5": "<blank>"})");
    testing::writeAll(dir.path() / "bad.json", "{");
    EXPECT_FALSE(nemotronTokenizerHasCorruptBlankEntry(dir.path() / "tokenizer.json", dir.path() / "bad.json"));
}

// Publishes a variant on the loopback hub, downloads it through the real entry point and decodes
// with the result. The hub and the download context come from the base fixture.
class NemotronVariantDownload : public testing::HubTest {
protected:
    // Must equal the repository name the downloader asks for, since the hub answers by repository,
    // revision and path.
    const std::string repo = "Corvenel/Nemotron-3.5-ASR-Streaming-Multilingual-0.6b-CoreML";
    mlrt::testing::TempDir source;

    // The tiny variant on the hub below `prefix`, with a package form that
    // must not be fetched.
    void publish(const std::string& prefix) {
        // The local tree repeats the hub prefix, so a test may publish any family and chunk size
        // without paths colliding.
        testing::writeMultilingualModelSet(source.path() / prefix);
        hub.addLocalFolder(repo, "main", prefix, source.path() / prefix);
        // The decoy holds just a manifest, which is enough to show whether the download filters
        // out package forms.
        hub.addFile(repo, "main", prefix + "/encoder.mlpackage/Manifest.json", test_support::bytesFile("{}"));
    }
    // One download with its progress gathered on request. Calls running at the same time must not
    // share a progress vector, because the mutex belongs to the single call.
    std::filesystem::path fetch(const std::string& code, int chunkMs,
                                std::vector<DownloadProgress>* progress = nullptr) {
        std::mutex mutex;
        return downloadNemotronMultilingualVariant(context, code, chunkMs, std::nullopt,
                                                   [&](const DownloadProgress& p) {
                                                       // Reports may come from more than one thread, and an
                                                       // unguarded push_back would then be a data race.
                                                       std::lock_guard lock(mutex);
                                                       if (progress) progress->push_back(p);
                                                   });
    }
    // Loads the folder and decodes one tone burst, for which the tiny model answers "word". This
    // proves that the files are usable together, which a check for their existence would not.
    static std::string decode(const std::filesystem::path& folder) {
        StreamingNemotronMultilingualAsrManager manager(std::nullopt, NemotronSilenceGateSettings{},
                                                        NemotronChunkSwitches{false, true});
        manager.loadModels(folder);
        manager.process(testing::toneBursts(0.2, {{0.3, 0.6}}));
        return manager.finish();
    }
};

TEST_F(NemotronVariantDownload, AVariantArrivesInItsFamilyFolderAndIsThenReusedOffline) {
    publish("latin/1120ms");
    std::vector<DownloadProgress> progress;
    const std::filesystem::path folder = fetch("es-ES", 1120, &progress);
    EXPECT_EQ(folder, context.modelsRoot / "nemotron-multilingual" / "latin" / "1120ms");
    EXPECT_FALSE(progress.empty());
    EXPECT_FALSE(std::filesystem::exists(folder / "encoder.mlpackage"));
    EXPECT_TRUE(nemotronVariantFolderComplete(folder));
    EXPECT_EQ(decode(folder), "word");

    // Both records are emptied so that the zero counts below speak for the second call alone.
    hub.clearRequests();
    progress.clear();
    // "pt" picks the same family as "es-ES", so it resolves to the folder that is already there
    // and needs neither the hub nor a progress report.
    EXPECT_EQ(fetch("pt", 1120, &progress), folder);
    EXPECT_EQ(hub.requestCount(), 0u);
    EXPECT_TRUE(progress.empty());

    // Metadata alone is not a variant: the missing models are fetched.
    std::filesystem::remove_all(folder / "encoder.mlmodelc");
    // The metadata and the other models are still in place, so completeness has to look at the
    // encoder too. Otherwise the next call would reuse a folder that cannot load.
    EXPECT_FALSE(nemotronVariantFolderComplete(folder));
    fetch("en", 1120);
    EXPECT_TRUE(std::filesystem::exists(folder / "encoder.mlmodelc"));
    EXPECT_EQ(decode(folder), "word");
}

TEST_F(NemotronVariantDownload, AFailedFreshDownloadFailsAndLeavesNoVariant) {
    try {
        fetch("auto", 2240);
        ADD_FAILURE() << "nothing is published";
    } catch (const DownloadError&) {}
    // Asks for completeness and not for absence: a failed download may leave a directory behind,
    // as long as no later call would take it for a variant.
    EXPECT_FALSE(nemotronVariantFolderComplete(context.modelsRoot / "nemotron-multilingual/multilingual/2240ms"));
}

TEST_F(NemotronVariantDownload, ATokenizerWithASecondBlankIsFetchedAgainOrKeptWhenThatFails) {
    publish("multilingual/2240ms");
    const std::filesystem::path folder = fetch("ja", 2240);
    // The text as the hub serves it, kept to tell a repaired file from the planted one.
    const std::string sound = testing::readAll(folder / "tokenizer.json");
    // Id 1 is spelled as the blank although it is not the blank id of the variant. The models stay
    // complete, so a renewed fetch is due to the tokenizer alone.
    const std::string corrupt = R"({"1": "<blank>", "2": "ord", "3": "<es>", "4": "<en>", "5": "x"})";

    // Fetched again; a stale aside file from an interrupted repair goes.
    testing::writeAll(folder / "tokenizer.json", corrupt);
    testing::writeAll(folder / "tokenizer.json.corrupt", "stale");
    EXPECT_EQ(fetch("ja", 2240), folder);
    EXPECT_EQ(testing::readAll(folder / "tokenizer.json"), sound);
    EXPECT_FALSE(std::filesystem::exists(folder / "tokenizer.json.corrupt"));
    EXPECT_EQ(decode(folder), "word");

    // The hub cannot serve it: the cached copy stays, without an aside file.
    testing::writeAll(folder / "tokenizer.json", corrupt);
    // The fault repeats so that a retry cannot succeed, and it covers the tokenizer path alone.
    hub.addFault(test_support::HubServer::resolvePath(repo, "main", "multilingual/2240ms/tokenizer.json"),
                 test_support::Fault::withStatus(404).repeating());
    // A failed repair is no error for the caller, unlike a failed fresh download: the folder is
    // returned and the old tokenizer is back under its own name.
    EXPECT_EQ(fetch("ja", 2240), folder);
    EXPECT_EQ(testing::readAll(folder / "tokenizer.json"), corrupt);
    EXPECT_FALSE(std::filesystem::exists(folder / "tokenizer.json.corrupt"));
}

TEST_F(NemotronVariantDownload, CallersRepairingOneFolderTakeTurns) {
    publish("latin/1120ms");
    // Fetched once before the threads start, so they meet in the repair and not in a first
    // download.
    const std::filesystem::path folder = fetch("it", 1120);
    const std::string sound = testing::readAll(folder / "tokenizer.json");
    testing::writeAll(folder / "tokenizer.json", R"({"1": "<blank>", "6": "<blank>"})");
    // Each caller either repairs the file or finds it repaired; none may
    // move the file another is moving.
    std::vector<std::thread> callers;
    // Atomic because several callers may fail at the same moment.
    std::atomic<int> failures{0};
    for (int i = 0; i < 6; ++i)
        callers.emplace_back([&] {
            // An exception that leaves a thread function ends the whole program, so it is counted
            // here and checked after the joins.
            try {
                fetch("it", 1120);
            } catch (const std::exception&) {
                ++failures;
            }
        });
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(testing::readAll(folder / "tokenizer.json"), sound);
    EXPECT_FALSE(std::filesystem::exists(folder / "tokenizer.json.corrupt"));
}

TEST_F(NemotronVariantDownload, ASharedSetComesFromTheDownloadedFolderAndLaterFromTheCacheAlone) {
    publish("latin/2240ms");
    std::vector<DownloadProgress> progress;
    auto report = [&](const DownloadProgress& p) { progress.push_back(p); };
    // Downloads the variant and loads it into a set in one call. The set remembers its folder,
    // which shows that "de" chose the Latin family.
    const auto first =
        downloadAndPreloadSharedNemotronMultilingualModels(context, "de", 2240, std::nullopt, std::nullopt, report);
    EXPECT_EQ(first->folder, context.modelsRoot / "nemotron-multilingual/latin/2240ms");
    EXPECT_FALSE(progress.empty());

    progress.clear();
    hub.clearRequests();
    // The same arguments again: the set is loaded from the folder on disk, without a request or a
    // progress report.
    const auto again =
        downloadAndPreloadSharedNemotronMultilingualModels(context, "de", 2240, std::nullopt, std::nullopt, report);
    EXPECT_TRUE(progress.empty());
    EXPECT_EQ(hub.requestCount(), 0u);
    StreamingNemotronMultilingualAsrManager manager(std::nullopt, NemotronSilenceGateSettings{},
                                                    NemotronChunkSwitches{false, true});
    // The manager is given the set and no folder, so the decoded word shows that a set built from
    // the cache is complete.
    manager.loadFromShared(*again);
    manager.process(testing::toneBursts(0.2, {{0.3, 0.6}}));
    EXPECT_EQ(manager.finish(), "word");
}

}  // namespace
}  // namespace ossavin
