// Front-end asset downloads from a loopback hub: required assets fail their
// caller, optional ones degrade to none, and only what is missing is fetched.

#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/log/capture_log_sink.h"
#include "../g2p_fixture.h"
#include "kokoro_fixture.h"
#include "model_folder_links.h"
#include "ossavin/tts/kokoro/engine/roveru_zed_resource_downloader.h"
#include "support/common/temp_dir.h"
#include "support/hub_server/hub_server.h"

namespace ossavin {
namespace {

namespace fs = std::filesystem;
using test_support::bytesFile;
using test_support::Fault;
using test_support::HubServer;

// A cache folder paired with a local hub that starts out empty, so a test can tell a cached file
// from a fetched one by its content and by the recorded requests. The base is constructed first,
// which is why `zh` can be derived from its models path.
struct AssetHub : testing::KokoroCache {
    HubServer hub;
    DownloadContext context;
    // Only a path: each test creates the folders it wants to find in place.
    fs::path zh = repoOf(RoveruZedVariant::mandarin);

    // The context needs the address of the running hub and the folder and log of the base, all of
    // which exist once the members are built.
    AssetHub() { context = testing::loopbackContext(hub.baseUrl(), dir.path(), log); }
    void serve(const std::string& path, const std::string& body) {
        hub.addFile(testing::kKokoroHubRepo, "main", path, bytesFile(body));
    }
    // Paths in the order recorded, going back to the start of the test or the last clearRequests.
    std::vector<std::string> fetched() const {
        std::vector<std::string> paths;
        for (const auto& r : hub.requests()) paths.push_back(r.path);
        return paths;
    }
    // Turns a repository path into the form in which the hub records it, for comparison with
    // fetched().
    static std::string resolve(const std::string& path) {
        return HubServer::resolvePath(testing::kKokoroHubRepo, "main", path);
    }
};

void writeFile(const fs::path& file, const std::string& bytes) {
    // An output stream does not create missing folders.
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
}

TEST(RoveruZedAssetDownloads, MandarinTablesFetchOnlyWhatIsMissing) {
    AssetHub h;
    h.serve("ANE-zh/assets/pinyin_single.bin", "singles");
    fs::create_directories(h.zh / "g2p");
    // The text is no real table and the hub does not serve this file: its presence alone must
    // satisfy the call.
    std::ofstream(h.zh / "g2p" / "pinyin_phrases.bin") << "cached";
    EXPECT_EQ(RoveruZedResourceDownloader::ensureMandarinG2P(h.context, h.zh), h.zh / "g2p");
    // Remote files lie under ANE-zh/assets but land in the local g2p folder. Exactly one request
    // shows that the cached table was not asked for.
    EXPECT_EQ(h.fetched(), std::vector<std::string>{AssetHub::resolve("ANE-zh/assets/pinyin_single.bin")});
    EXPECT_EQ(testing::readText(h.zh / "g2p" / "pinyin_single.bin"), "singles");
    // A required table the hub lacks fails the call.
    fs::remove(h.zh / "g2p" / "pinyin_phrases.bin");
    EXPECT_THROW(RoveruZedResourceDownloader::ensureMandarinG2P(h.context, h.zh), std::exception);
}

// Covers two ways an optional asset can be absent: a table the hub lacks, and a model that is not
// installed.
TEST(RoveruZedAssetDownloads, OptionalMandarinAssetsDegradeToNone) {
    AssetHub h;
    h.serve("ANE-zh/assets/jieba_hmm_start.bin", "start");
    h.serve("ANE-zh/assets/jieba_hmm_emit.bin", "emit");
    // The transition table is not served yet, so the set is incomplete and the call yields none.
    // What arrived before the failure stays on disk.
    EXPECT_FALSE(RoveruZedResourceDownloader::ensureMandarinJiebaHmm(h.context, h.zh));
    EXPECT_TRUE(h.log->contains("Jieba HMM asset 'jieba_hmm_trans.bin' unavailable ("));
    EXPECT_TRUE(fs::exists(h.zh / "g2p" / "jieba_hmm_start.bin"));
    h.serve("ANE-zh/assets/jieba_hmm_trans.bin", "trans");
    h.hub.clearRequests();
    EXPECT_EQ(RoveruZedResourceDownloader::ensureMandarinJiebaHmm(h.context, h.zh), h.zh / "g2p");
    // The start table is reused. That emit is still needed shows that the first call stopped at
    // trans, before reaching it.
    EXPECT_EQ(h.hub.requestCount(), 2u);  // trans and emit only

    // Both g2pW tables present and no compiled model: none, and nothing fetched.
    fs::create_directories(h.zh / "g2pw");
    std::ofstream(h.zh / "g2pw" / "vocab.txt") << "[PAD]";
    std::ofstream(h.zh / "g2pw" / "POLYPHONIC_CHARS.txt") << "x";
    h.hub.clearRequests();
    // Here the tables are complete and only the model is missing, which no download is attempted
    // for; the log names the folder.
    EXPECT_FALSE(RoveruZedResourceDownloader::ensureMandarinG2pw(h.context, h.zh));
    EXPECT_EQ(h.hub.requestCount(), 0u);
    EXPECT_TRUE(h.log->contains("g2pW compiled bundle missing at "));
}

TEST(RoveruZedAssetDownloads, AssetFoldersAreUsedThroughLinksOnlyInsideTheRepository) {
    // Everything in place: the hub serves nothing.
    AssetHub h;
    for (const auto file : {RoveruZedConstants::g2pPinyinPhrasesFile, RoveruZedConstants::g2pPinyinSingleFile})
        writeFile(h.zh / "g2p" / file, "table");
    for (const auto file : {RoveruZedConstants::g2pwVocabFile, RoveruZedConstants::g2pwPolyphonicCharsFile})
        writeFile(h.zh / "g2pw" / file, "table");
    // A full-sized pack is needed, since the binary reader refuses other sizes.
    writeFile(h.zh / "voices" / "zf_001.bin", std::string(RoveruZedConstants::voicePackBytes, '\0'));
    struct Case {
        const char* folder;
        std::function<void()> use;
    };
    // The lambdas borrow `h`, which outlives them. Each one makes the call that uses the folder
    // named beside it.
    const std::vector<Case> cases{
        {"g2p", [&] { RoveruZedResourceDownloader::ensureMandarinG2P(h.context, h.zh); }},
        {"g2pw", [&] { RoveruZedResourceDownloader::ensureMandarinG2pw(h.context, h.zh); }},
        {"voices",
         [&] { RoveruZedResourceDownloader::ensureVoicePack(h.context, "zf_001", h.zh, RoveruZedVariant::mandarin); }},
    };
    // The outside target sits in the same temporary directory but not under the repository folder,
    // so it is removed with the rest while still counting as outside.
    for (const auto& c : cases) tts_testing::expectLinksOnlyInside(h.zh, c.folder, h.dir.path() / "elsewhere", c.use);
    // Neither an accepted nor a refused link may lead to a download.
    EXPECT_TRUE(h.fetched().empty());
}

TEST(RoveruZedAssetDownloads, RejectedJapaneseFilesAreFetchedAgain) {
    AssetHub h;
    const fs::path ja = h.models / "kokoro-82m-coreml" / "ANE-ja";
    // All five files are served, so a single request at the end proves that the accepted ones were
    // left alone rather than being unavailable.
    for (const char* name : {"sys.dic", "unk.dic", "char.bin", "matrix.bin", "ja_words.txt"})
        h.serve(std::string("ANE-ja/assets/") + name, std::string("served ") + name);
    fs::create_directories(ja / "g2p");
    for (const char* name : {"sys.dic", "unk.dic", "char.bin", "matrix.bin"})
        std::ofstream(ja / "g2p" / name) << "cached";
    // Opening the stream without writing leaves a file of zero bytes.
    std::ofstream(ja / "g2p" / "ja_words.txt");  // empty: rejected
    std::vector<std::string> validated;
    // Rejects by throwing; the downloader turns that into a warning and a new download instead of
    // passing it on.
    const auto validate = [&](const std::string& name, const fs::path& file) {
        validated.push_back(name);
        if (fs::file_size(file) == 0) throw std::runtime_error("Japanese G2P asset " + name + " is empty");
    };
    EXPECT_EQ(RoveruZedResourceDownloader::ensureJapaneseG2P(h.context, ja, validate), ja / "g2p");
    // Five cached files account for five calls, so the downloaded replacement is not validated
    // again.
    EXPECT_EQ(validated.size(), 5u);
    EXPECT_EQ(h.fetched(), std::vector<std::string>{AssetHub::resolve("ANE-ja/assets/ja_words.txt")});
    EXPECT_EQ(testing::readText(ja / "g2p" / "ja_words.txt"), "served ja_words.txt");
    EXPECT_TRUE(h.log->contains("Cached Japanese G2P asset 'ja_words.txt' rejected ("));
}

TEST(RoveruZedAssetDownloads, LexiconsAndG2PBundles) {
    AssetHub h;
    // A lexicon lands in the given folder + "kokoro", nothing appended.
    h.serve("es_lexicon_cache.json", "{}");
    const fs::path mine = h.dir.path() / "mine";
    // This download also creates the kokoro folder into which the test later writes the English
    // lexicon by hand.
    EXPECT_EQ(RoveruZedResourceDownloader::ensureLexiconCache(h.context, "es_lexicon_cache.json", mine),
              mine / "kokoro" / "es_lexicon_cache.json");
    // The English lexicon is optional: none with a warning when the hub lacks it.
    EXPECT_FALSE(RoveruZedResourceDownloader::ensureEnglishLexicon(h.context, mine));
    EXPECT_TRUE(h.log->contains("English lexicon cache unavailable ("));
    std::ofstream(mine / "kokoro" / "us_lexicon_cache.json") << "{}";
    h.hub.clearRequests();
    // Once the file exists, the same call succeeds and returns the folder, not the file, without
    // asking the hub.
    EXPECT_EQ(RoveruZedResourceDownloader::ensureEnglishLexicon(h.context, mine), mine / "kokoro");
    EXPECT_EQ(h.hub.requestCount(), 0u);

    // A multilingual bundle missing one of its files is fetched as a folder;
    // the complete one is left alone.
    const char* files[] = {"coremldata.bin", "model.mil", "metadata.json", "weights/weight.bin",
                           "analytics/coremldata.bin"};
    for (const char* bundle : {"MultilingualG2PDecoder.mlmodelc", "MultilingualG2PEncoder.mlmodelc"})
        for (const char* file : files) {
            // The served body is the bundle name followed directly by the file name, so it can
            // never be mistaken for the local "cached".
            h.serve(std::string(bundle) + "/" + file, std::string(bundle) + file);
            // Leaves exactly one hole: the encoder has no weights locally, while the decoder is
            // complete.
            if (std::string(bundle) == "MultilingualG2PEncoder.mlmodelc" && std::string(file) == "weights/weight.bin")
                continue;
            fs::create_directories((mine / "kokoro" / bundle / file).parent_path());
            std::ofstream(mine / "kokoro" / bundle / file) << "cached";
        }
    h.hub.clearRequests();
    RoveruZedResourceDownloader::ensureMultilingualG2PAssets(h.context, mine);
    EXPECT_EQ(testing::readText(mine / "kokoro" / "MultilingualG2PEncoder.mlmodelc" / "weights" / "weight.bin"),
              "MultilingualG2PEncoder.mlmodelcweights/weight.bin");
    // The hub would have delivered another text for this file, so "cached" shows that the decoder
    // was not replaced.
    EXPECT_EQ(testing::readText(mine / "kokoro" / "MultilingualG2PDecoder.mlmodelc" / "model.mil"), "cached");
    EXPECT_TRUE(h.log->contains("Downloading MultilingualG2PEncoder.mlmodelc from HuggingFace..."));
    EXPECT_FALSE(h.log->contains("Downloading MultilingualG2PDecoder.mlmodelc"));
}

// The English G2P model counts as present only when its bundles are
// complete; a bundle folder without its compiled description is fetched.
TEST(RoveruZedAssetDownloads, AnIncompleteEnglishG2PModelIsFetchedAgain) {
    AssetHub h;
    const fs::path source = h.dir.path() / "source";
    testing::writeG2PFolder(source);
    // Both bundles get their description in the source, so the served and the copied model start
    // out complete.
    for (const char* bundle : {"G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc"})
        std::ofstream(source / bundle / "coremldata.bin") << "description";
    h.hub.addLocalFolder(testing::kKokoroHubRepo, "main", "", source.string());
    fs::create_directories(h.models / "kokoro");
    // The target exists already, so the contents of `source` are copied into it rather than the
    // folder itself.
    fs::copy(source, h.models / "kokoro", fs::copy_options::recursive);
    // One missing file in one bundle is the whole difference from a complete model.
    fs::remove(h.models / "kokoro" / "G2PDecoder.mlmodelc" / "coremldata.bin");

    EXPECT_EQ(RoveruZedResourceDownloader::ensureG2PAssets(h.context, h.models), h.models / "kokoro");
    EXPECT_TRUE(fs::exists(h.models / "kokoro" / "G2PDecoder.mlmodelc" / "coremldata.bin"));
    h.hub.clearRequests();
    RoveruZedResourceDownloader::ensureG2PAssets(h.context, h.models);
    // The repaired model must now pass the completeness check; otherwise every start would
    // download it again.
    EXPECT_EQ(h.hub.requestCount(), 0u);
}

}  // namespace
}  // namespace ossavin
