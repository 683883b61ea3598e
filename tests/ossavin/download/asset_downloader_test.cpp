#include "ossavin/download/asset_downloader.h"

#include "hub_fixture.h"

#include <sys/stat.h>

#include <cstdlib>
#include <iterator>
#include <optional>

namespace ossavin {
namespace {

namespace fs = std::filesystem;
using test_support::RawResponse;
using test_support::RecordedRequest;

class AssetDownloaderTest : public testing::HubTest {
protected:
    const AppLogger logger{"AssetDownloader"};

    void SetUp() override {
        HubTest::SetUp();
        fs::create_directories(context.temporaryDirectory);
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
        // skipIfExists: nothing requested, even for an empty existing file.
        testing::writeAll(root / "cache/lexicon.json", "");
        hub.clearRequests();
        log->clear();
        EXPECT_EQ(AssetDownloader::ensure(context, descriptor("/lexicon.json", true, dataMode), logger),
                  root / "cache/lexicon.json");
        EXPECT_EQ(hub.requestCount(), 0u);
        EXPECT_EQ(fs::file_size(root / "cache/lexicon.json"), 0u);
        EXPECT_TRUE(log->records().empty());
        // Otherwise fetched again and replaced.
        AssetDownloader::ensure(context, descriptor("/lexicon.json", false, dataMode), logger);
        EXPECT_EQ(testing::readAll(root / "cache/lexicon.json"), "{\"a\":\"b\"}");
        EXPECT_TRUE(log->contains("Downloading lexicon\u2026"));
        EXPECT_TRUE(log->contains("Cached lexicon to " + (root / "cache/lexicon.json").string()));
    }
    // A 204 in data mode writes an empty file.
    AssetDownloader::ensure(context, descriptor("/nothing", false, true), logger);
    EXPECT_EQ(fs::file_size(root / "cache/lexicon.json"), 0u);
}

TEST_F(AssetDownloaderTest, FileModeMovesTheBodyAcrossFileSystems) {
    // The body is received in the temporary folder; on many systems that is
    // another file system than the cache, where a plain rename cannot work.
    const fs::path tmp = fs::path("/dev/shm") / ("ossavin-asset-" + std::to_string(::getpid()));
    std::error_code ec;
    fs::create_directories(tmp, ec);
    struct stat a {
    }, b{};
    if (ec || ::stat(tmp.c_str(), &a) != 0 || ::stat(root.c_str(), &b) != 0 || a.st_dev == b.st_dev) {
        fs::remove_all(tmp, ec);
        GTEST_SKIP() << "no second file system to receive into";
    }
    context.temporaryDirectory = tmp;
    std::exception_ptr error;
    try {
        AssetDownloader::ensure(context, descriptor("/lexicon.json", false, false), logger);
    } catch (...) {
        error = std::current_exception();
    }
    EXPECT_FALSE(error) << base::describe(error);
    EXPECT_EQ(testing::readAll(root / "cache/lexicon.json"), "{\"a\":\"b\"}");
    EXPECT_TRUE(fs::is_empty(tmp));  // the temporary file is gone
    EXPECT_EQ(std::distance(fs::directory_iterator(root / "cache"), fs::directory_iterator()),
              1);  // nothing staged is left
    fs::remove_all(tmp, ec);
}

TEST_F(AssetDownloaderTest, RejectedResponsesLeaveTheDestinationAlone) {
    testing::writeAll(root / "cache/lexicon.json", "old");
    for (bool dataMode : {true, false}) {
        try {
            AssetDownloader::ensure(context, descriptor("/missing", false, dataMode), logger);
            ADD_FAILURE();
        } catch (const AssetDownloaderError& e) {
            EXPECT_EQ(e.statusCode(), 404);
            EXPECT_STREQ(e.what(), "Unexpected response (status 404) while downloading lexicon");
        }
        EXPECT_EQ(testing::readAll(root / "cache/lexicon.json"), "old");
    }
    try {
        AssetDownloader::fetchData(context, "file:///etc/hostname", "local", logger);
        ADD_FAILURE();
    } catch (const AssetDownloaderError& e) {
        EXPECT_EQ(e.statusCode(), -1);
    }
    auto body = AssetDownloader::fetchData(context, hub.baseUrl() + "/lexicon.json", "lexicon", logger);
    EXPECT_EQ(std::string(body.begin(), body.end()), "{\"a\":\"b\"}");
}

}  // namespace
}  // namespace ossavin
