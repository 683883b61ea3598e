/*
 * Runs AssetDownloader against a local hub server in its two transfer modes, one handing the
 * received bytes to a writer and one moving a received file into place. The fixture supplies the
 * hub, the context, the log and a root folder, and the descriptors built here all name the same
 * destination, cache/lexicon.json. Tests therefore put known content there, or clear it, before
 * they judge what a download did to it. Refused downloads are checked from both sides: the error
 * that comes out, and the old file that must still be there.
 */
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

    // The base SetUp has to come first, since the hub and the context are used right after it. The
    // temporary folder is created here because is_empty throws on a path that does not exist.
    void SetUp() override {
        HubTest::SetUp();
        fs::create_directories(context.temporaryDirectory);
        hub.setRoute("/lexicon.json", [](const RecordedRequest&) { return RawResponse{200, {}, "{\"a\":\"b\"}"}; });
        hub.setRoute("/nothing", [](const RecordedRequest&) { return RawResponse{204, {}, ""}; });
    }

    // The first field is the name that appears in log lines and error texts; it need not match the
    // address. Both modes share the destination, so one set of checks serves both.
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
        // The loop runs twice, and requests from the data round would otherwise be counted in the
        // file round.
        hub.clearRequests();
        log->clear();
        // The destination is returned even when nothing was fetched, so callers need not tell the
        // two cases apart.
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
    // The error_code overload keeps a system without this folder from failing the test; it ends in
    // the skip below instead.
    std::error_code ec;
    fs::create_directories(tmp, ec);
    struct stat a {
    }, b{};
    // Equal device numbers mean one file system, where a rename would work and the test would
    // prove nothing. The stat calls run only after the folder was created without error.
    if (ec || ::stat(tmp.c_str(), &a) != 0 || ::stat(root.c_str(), &b) != 0 || a.st_dev == b.st_dev) {
        fs::remove_all(tmp, ec);
        GTEST_SKIP() << "no second file system to receive into";
    }
    // The receiving folder comes from the context, not from the descriptor, so it is switched here
    // before the call.
    context.temporaryDirectory = tmp;
    // The error is caught and kept so that the folder outside the test root is still removed at
    // the end.
    std::exception_ptr error;
    try {
        AssetDownloader::ensure(context, descriptor("/lexicon.json", false, false), logger);
    } catch (...) {
        error = std::current_exception();
    }
    EXPECT_FALSE(error) << base::describe(error);
    EXPECT_EQ(testing::readAll(root / "cache/lexicon.json"), "{\"a\":\"b\"}");
    EXPECT_TRUE(fs::is_empty(tmp));  // the temporary file is gone
    // The one entry is lexicon.json itself.
    EXPECT_EQ(std::distance(fs::directory_iterator(root / "cache"), fs::directory_iterator()),
              1);  // nothing staged is left
    fs::remove_all(tmp, ec);
}

TEST_F(AssetDownloaderTest, BothModesStopAtTheFetchLimit) {
    // Bodies are received only up to the context's limit, announced or not:
    // a file of exactly the limit arrives, one byte more is refused before it
    // lands anywhere.
    constexpr std::size_t kLimit = 4096;
    const std::string repo = "owner/assets";
    hub.addFile(repo, "main", "fits.bin", test_support::patternFile(kLimit));
    hub.addFile(repo, "main", "over.bin", test_support::patternFile(kLimit + 1));
    const DownloadContext capped = context.withFetchLimit(kLimit);
    struct Case {
        bool dataMode;
        bool chunked;  // no Content-Length: the cap must hold while the body streams
    };
    // The four cases cross both modes with both ways of framing a body.
    for (const Case c : {Case{true, false}, Case{true, true}, Case{false, false}, Case{false, true}}) {
        SCOPED_TRACE(std::string(c.dataMode ? "data" : "file") + (c.chunked ? ", chunked" : ", with length"));
        testing::writeAll(root / "cache/lexicon.json", "old");
        // A fault is used up by one request, so it is queued anew for each fetch.
        auto fetch = [&](const std::string& file) {
            const std::string path = test_support::HubServer::resolvePath(repo, "main", file);
            if (c.chunked) hub.addFault(path, test_support::Fault::chunkedBody());
            auto d = descriptor(path, false, c.dataMode);
            return AssetDownloader::ensure(capped, d, logger);
        };
        fetch("fits.bin");
        EXPECT_EQ(testing::readAll(root / "cache/lexicon.json"), test_support::patternBytes(kLimit));
        // The fitting file has just replaced the content, so "old" is put back to show that the
        // refused one leaves it alone.
        testing::writeAll(root / "cache/lexicon.json", "old");
        try {
            fetch("over.bin");
            ADD_FAILURE() << "an oversize body was accepted";
        } catch (const DownloadError& e) {
            // Too large a body is a DownloadError, while a refused status is an
            // AssetDownloaderError.
            EXPECT_EQ(e.kind(), DownloadError::Kind::invalidArtifact);
            EXPECT_EQ(e.detail(), "larger than 4096 bytes");
        }
        EXPECT_EQ(testing::readAll(root / "cache/lexicon.json"), "old");
        EXPECT_TRUE(fs::is_empty(context.temporaryDirectory));
    }
}

TEST_F(AssetDownloaderTest, RejectedResponsesLeaveTheDestinationAlone) {
    testing::writeAll(root / "cache/lexicon.json", "old");
    for (bool dataMode : {true, false}) {
        try {
            // No route serves this path, so the hub answers 404.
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
        // A file address yields no HTTP status, and the error carries -1 in its place.
        EXPECT_EQ(e.statusCode(), -1);
    }
    auto body = AssetDownloader::fetchData(context, hub.baseUrl() + "/lexicon.json", "lexicon", logger);
    EXPECT_EQ(std::string(body.begin(), body.end()), "{\"a\":\"b\"}");
}

}  // namespace
}  // namespace ossavin
