#include "ossavin/download/asset_downloader.h"

#include "hub_fixture.h"

namespace ossavin {
namespace {

namespace fs = std::filesystem;
using test_support::RawResponse;
using test_support::RecordedRequest;

class AssetDownloaderTest : public testing::HubTest {
protected:
    const AppLogger logger{"AssetDownloader"};
    platform::HttpSessionConfig session;

    void SetUp() override {
        HubTest::SetUp();
        hub.setRoute("/lexicon.json", [](const RecordedRequest&) { return RawResponse{200, {}, "{\"a\":\"b\"}"}; });
        hub.setRoute("/nothing", [](const RecordedRequest&) { return RawResponse{204, {}, ""}; });
    }

    AssetDownloader::Descriptor descriptor(const std::string& path, bool skip, bool dataMode) {
        return {"lexicon", hub.baseUrl() + path, root / "cache/lexicon.json", skip,
                dataMode ? AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter)
                         : AssetDownloader::TransferMode::file(AssetDownloader::defaultFileMover)};
    }
};

TEST_F(AssetDownloaderTest, FetchesInBothModesAndSkipsWhatIsThere) {
    for (bool dataMode : {true, false}) {
        SCOPED_TRACE(dataMode ? "data" : "file");
        fs::remove_all(root / "cache");
        testing::writeAll(root / "cache/lexicon.json", "old");
        // skipIfExists: nothing requested, even for an empty existing file.
        hub.clearRequests();
        EXPECT_EQ(AssetDownloader::ensure(descriptor("/lexicon.json", true, dataMode), session, logger),
                  root / "cache/lexicon.json");
        EXPECT_EQ(hub.requestCount(), 0u);
        EXPECT_EQ(testing::readAll(root / "cache/lexicon.json"), "old");
        // Otherwise fetched again and replaced.
        AssetDownloader::ensure(descriptor("/lexicon.json", false, dataMode), session, logger);
        EXPECT_EQ(testing::readAll(root / "cache/lexicon.json"), "{\"a\":\"b\"}");
        EXPECT_TRUE(log->contains("Downloading lexicon\u2026"));
        EXPECT_TRUE(log->contains("Cached lexicon to " + (root / "cache/lexicon.json").string()));
    }
    // A 204 in data mode writes an empty file.
    AssetDownloader::ensure(descriptor("/nothing", false, true), session, logger);
    EXPECT_EQ(fs::file_size(root / "cache/lexicon.json"), 0u);
}

TEST_F(AssetDownloaderTest, RejectedResponsesLeaveTheDestinationAlone) {
    testing::writeAll(root / "cache/lexicon.json", "old");
    for (bool dataMode : {true, false}) {
        try {
            AssetDownloader::ensure(descriptor("/missing", false, dataMode), session, logger);
            ADD_FAILURE();
        } catch (const AssetDownloaderError& e) {
            EXPECT_EQ(e.statusCode(), 404);
            EXPECT_STREQ(e.what(), "Unexpected response (status 404) while downloading lexicon");
        }
        EXPECT_EQ(testing::readAll(root / "cache/lexicon.json"), "old");
    }
    try {
        AssetDownloader::fetchData("file:///etc/hostname", "local", session, logger);
        ADD_FAILURE();
    } catch (const AssetDownloaderError& e) {
        EXPECT_EQ(e.statusCode(), -1);
    }
    auto body = AssetDownloader::fetchData(hub.baseUrl() + "/lexicon.json", "lexicon", session, logger);
    EXPECT_EQ(std::string(body.begin(), body.end()), "{\"a\":\"b\"}");
}

}  // namespace
}  // namespace ossavin
