/*
 * Drives FileDownloader, and the streaming transfer beneath it, against a local hub server that
 * serves generated pattern files and can spoil single responses with queued faults. Bytes gather
 * in a partial file, and a validator file beside it records which version they belong to. A later
 * attempt sends both as Range and If-Range, and the tests read the recorded requests to see
 * whether it resumed or started over. Retry waits are recorded rather than slept, and the stall
 * tests move a manual clock. Only ensure puts a finished file at its final place; download ends
 * with the partial.
 */
#include "ossavin/download/file_downloader.h"
#include "ossavin/download/streaming_transfer.h"

#include "hub_fixture.h"

#include "base/concurrency/task.h"
#include "base/time/manual_clock.h"
#include "platform/http/http_error.h"

#include <chrono>
#include <limits>
#include <thread>

namespace ossavin {
namespace {

namespace fs = std::filesystem;
using test_support::Fault;
using test_support::HubServer;
using test_support::patternBytes;
using test_support::patternFile;

const std::string kRepo = "Corvenel/test-coreml";
const std::string kPath = "weights/f.bin";

// Sets up one file on one repository, with the paths of its destination, its partial and its
// validator. Tests shape the starting state on disk and the hub's faults, then call download().
class FileDownloaderTest : public testing::HubTest {
protected:
    DownloadConfig config;
    fs::path destination;
    // A finished download is still at this path, and moving it to the destination is the caller's
    // part.
    fs::path partial;
    // Holds the strong ETag or the Last-Modified date the partial was started under. An unfinished
    // partial without it is not resumed.
    fs::path validator;

    // Order matters: the root folder exists only after the base SetUp, and each path is derived
    // from the one before it. The parent folder is made here because tests write the partial
    // directly.
    void SetUp() override {
        HubTest::SetUp();
        config.timeout = 10;
        destination = root / "repo" / kPath;
        partial = FileDownloader::partialFileFor(destination);
        validator = FileDownloader::validatorFileFor(partial);
        fs::create_directories(destination.parent_path());
    }

    // Faults and recorded requests are looked up by this path, so it has to agree with the address
    // request() builds.
    std::string filePath() const { return HubServer::resolvePath(kRepo, "main", kPath); }

    platform::HttpRequest request() const {
        platform::HttpRequest r;
        r.url = FileDownloader::resolveAddress(context, kRepo, "main", kPath);
        r.timeout = config.timeout;
        return r;
    }

    // Retries start with a wait of 1.0 s. An expected size of -1 means the size is unknown.
    // Passing 1 for attempts lets the first failure out even when its kind would be retried.
    fs::path download(std::int64_t expectedSize, int attempts = 4, const ByteProgressCallback& onBytes = {}) {
        return FileDownloader::download(context, request(), kPath, expectedSize, partial, onBytes, attempts, 1.0,
                                        config, std::nullopt);
    }

    // A partial file holding the first `bytes` of the file with seed 1, started under `etag`.
    void leavePartial(std::size_t bytes, const std::string& etag = "\"v1\"") {
        testing::writeAll(partial, patternBytes(1000, 1).substr(0, bytes));
        testing::writeAll(validator, etag + "\n");
    }

    // Returns a copy of the error so that its fields can be checked outside the handler. When
    // nothing is thrown, the failure is recorded and a placeholder returned, because ADD_FAILURE
    // does not leave the function. Exceptions of other types pass through and fail the test.
    template <class F>
    DownloadError expectDownloadError(F&& f) {
        try {
            f();
        } catch (const DownloadError& e) {
            return e;
        }
        ADD_FAILURE() << "no DownloadError";
        return DownloadError::invalidResponse();
    }
};

// With 400 of 1000 bytes on disk, the request asks for byte 400 onwards, and the 600 bytes of the
// 206 are added to what is there.
TEST_F(FileDownloaderTest, ResumesWithRangeAndIfRangeAndAppendsOn206) {
    hub.addFile(kRepo, "main", kPath, patternFile(1000, 1, "\"v1\""));
    leavePartial(400);
    std::vector<std::int64_t> reported;
    auto done = download(1000, 4, [&](std::int64_t written, std::int64_t total) {
        reported.push_back(written);
        EXPECT_EQ(total, 1000);
    });

    EXPECT_EQ(done, partial);
    EXPECT_EQ(testing::readAll(partial), patternBytes(1000, 1));
    // The validator serves only unfinished files and is removed once the file is complete.
    EXPECT_FALSE(fs::exists(validator));
    auto reqs = hub.requestsFor(filePath());
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].header("Range"), std::optional<std::string>("bytes=400-"));
    EXPECT_EQ(reqs[0].header("If-Range"), std::optional<std::string>("\"v1\""));
    ASSERT_FALSE(reported.empty());
    // Progress counts the whole file, including the resumed 400 bytes, so the first report already
    // lies above them.
    EXPECT_GT(reported.front(), 400);
    EXPECT_EQ(reported.back(), 1000);
    EXPECT_TRUE(log->contains("Resuming " + kPath + " from byte 400 (attempt 1)"));
}

TEST_F(FileDownloaderTest, ChangedValidatorRestartsFromByteZeroAndRecordsTheNewOne) {
    // The hub now serves another version: If-Range no longer matches, so it answers 200.
    hub.addFile(kRepo, "main", kPath, patternFile(1000, 2, "\"v2\""));
    leavePartial(400, "\"v1\"");
    // Cut the fresh body so the next attempt shows which validator was kept.
    hub.addFault(filePath(), Fault::cutAfter(500));

    // Attempt 1 drops the 400 old bytes, writes 500 new ones and is cut. Attempt 2 resumes at 500
    // under "v2"; with "v1" still recorded, the hub would have had to send the whole file again.
    download(1000);

    EXPECT_EQ(testing::readAll(partial), patternBytes(1000, 2));
    auto reqs = hub.requestsFor(filePath());
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].header("If-Range"), std::optional<std::string>("\"v1\""));
    EXPECT_EQ(reqs[1].header("Range"), std::optional<std::string>("bytes=500-"));
    EXPECT_EQ(reqs[1].header("If-Range"), std::optional<std::string>("\"v2\""));
    EXPECT_EQ(recordedWaits(), std::vector<double>{1.0});
}

// A weak ETag does not promise identical bytes, so HTTP does not allow it in If-Range; the date is
// the fallback.
TEST_F(FileDownloaderTest, WeakEtagIsNotKeptAndLastModifiedIsUsedInstead) {
    auto file = patternFile(1000, 1, "W/\"weak\"");
    file.lastModified = "Wed, 21 Oct 2026 07:28:00 GMT";
    hub.addFile(kRepo, "main", kPath, file);
    // The cut forces a second request, the only place where the recorded validator becomes
    // visible.
    hub.addFault(filePath(), Fault::cutAfter(100));
    download(1000);
    auto reqs = hub.requestsFor(filePath());
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].header("If-Range"), std::optional<std::string>("Wed, 21 Oct 2026 07:28:00 GMT"));
}

// A 416 says that the requested range cannot be served, so asking for it again would not help. The
// partial is dropped, and the retry goes out without a Range.
TEST_F(FileDownloaderTest, Status416ClearsThePartialAndTheNextAttemptStartsFresh) {
    hub.addFile(kRepo, "main", kPath, patternFile(1000, 1, "\"v1\""));
    leavePartial(400);
    hub.addFault(filePath(), Fault::withStatus(416));

    download(1000);

    EXPECT_EQ(testing::readAll(partial), patternBytes(1000, 1));
    auto reqs = hub.requestsFor(filePath());
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_TRUE(reqs[0].header("Range"));
    EXPECT_FALSE(reqs[1].header("Range"));
    EXPECT_EQ(recordedWaits(), std::vector<double>{1.0});
}

TEST_F(FileDownloaderTest, BodyCutOffPartWayIsResumedNotDiscarded) {
    // With a Content-Length the transport reports the cut; without one the
    // body simply ends early. Either way the bytes so far are kept and resumed.
    for (bool withLength : {true, false}) {
        SCOPED_TRACE(withLength ? "with Content-Length" : "without Content-Length");
        hub.clearRequests();
        // The first round leaves a finished partial, and the second must begin without one for its
        // first request to carry no Range.
        fs::remove(partial);
        waits.clear();
        hub.addFile(kRepo, "main", kPath, patternFile(100000, 1, "\"v1\""));
        // Without a length, the cut shows only when the 60000 bytes received are compared with the
        // 100000 expected.
        hub.addFault(filePath(), Fault::cutAfter(60000, withLength));

        download(100000);

        EXPECT_EQ(testing::readAll(partial), patternBytes(100000, 1));
        auto reqs = hub.requestsFor(filePath());
        ASSERT_EQ(reqs.size(), 2u);
        EXPECT_FALSE(reqs[0].header("Range"));
        EXPECT_EQ(reqs[1].header("Range"), std::optional<std::string>("bytes=60000-"));
        EXPECT_EQ(recordedWaits(), std::vector<double>{1.0});
    }
}

// Appending a body that starts at another offset than 400 would give a file with shifted content,
// perhaps even of a plausible size. The answer is refused and the partial cleared, which is why
// the retry has no Range.
TEST_F(FileDownloaderTest, ARangeThatStartsElsewhereIsRefused) {
    hub.addFile(kRepo, "main", kPath, patternFile(1000, 1, "\"v1\""));
    leavePartial(400);
    hub.addFault(filePath(), Fault::shiftedRange(-100));

    download(1000);

    EXPECT_EQ(testing::readAll(partial), patternBytes(1000, 1));
    auto reqs = hub.requestsFor(filePath());
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_FALSE(reqs[1].header("Range"));
}

TEST_F(FileDownloaderTest, RetryWaitsDoubleAndHonourRetryAfterUpToThirtySeconds) {
    struct Case {
        const char* name;
        std::vector<Fault> faults;
        std::vector<double> waits;
        const char* logTail;  // end of the first retry line, or nullptr
    };
    // The wait is the larger of the back-off and the server's hint, with the hint capped at 30 s.
    // A hint of 10 beats the first back-off of 1, and 45 becomes 30. In the fourth row the third
    // failure has a back-off of 4, so a hint of 0.5 changes nothing.
    const Case cases[] = {
        {"three 503s",
         {Fault::withStatus(503), Fault::withStatus(503), Fault::withStatus(503)},
         {1, 2, 4},
         ". Retrying in 1.0s."},
        {"server asks for 10 s", {Fault::withStatus(503, "", "10")}, {10}, ". Retrying in 10.0s (server Retry-After)."},
        {"server asks for 45 s", {Fault::withStatus(429, "", "45")}, {30}, ". Retrying in 30.0s (server Retry-After)."},
        {"hint below the back-off",
         {Fault::withStatus(500), Fault::withStatus(500), Fault::withStatus(503, "", "0.5")},
         {1, 2, 4},
         nullptr},
        {"server error then success", {Fault::withStatus(502)}, {1}, nullptr},
    };
    hub.addFile(kRepo, "main", kPath, patternFile(1000, 1, "\"v1\""));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        waits.clear();
        log->clear();
        fs::remove(partial);
        // Queued faults are served one per request in this order; after the last one the hub
        // serves the real file.
        for (const auto& f : c.faults) hub.addFault(filePath(), f);
        download(1000);
        EXPECT_EQ(recordedWaits(), c.waits);
        EXPECT_EQ(testing::readAll(partial), patternBytes(1000, 1));
        if (c.logTail) {
            auto warnings = log->messages(base::LogLevel::warning);
            ASSERT_FALSE(warnings.empty());
            // A 503 is reported as rate limiting, just as a 429 is.
            EXPECT_TRUE(warnings[0].starts_with(
                "Download attempt 1 for " + kPath +
                " failed: Hugging Face rate limit encountered: Rate limited while downloading " + kPath))
                << warnings[0];
            EXPECT_TRUE(warnings[0].ends_with(c.logTail)) << warnings[0];
        }
    }
}

// The fault repeats, so all four attempts fail. That makes three waits, each the hint of 45 s
// capped at 30, and the caller gets the DownloadError from inside the hint with its status 503
// intact.
TEST_F(FileDownloaderTest, TheLastFailureReachesTheCallerUnwrapped) {
    hub.addFile(kRepo, "main", kPath, patternFile(1000, 1, "\"v1\""));
    hub.addFault(filePath(), Fault::withStatus(503, "", "45").repeating());
    auto e = expectDownloadError([&] { download(1000); });
    EXPECT_EQ(e.kind(), DownloadError::Kind::rateLimited);
    EXPECT_EQ(e.statusCode(), 503);
    EXPECT_STREQ(
        e.what(),
        ("Hugging Face rate limit encountered: Rate limited while downloading " + kPath + " (HTTP 503)").c_str());
    EXPECT_EQ(recordedWaits(), (std::vector<double>{30, 30, 30}));
}

// A 404 says nothing about the bytes already on disk, so they stay and can be resumed later.
TEST_F(FileDownloaderTest, ClientErrorsFailAtOnceAndKeepThePartial) {
    leavePartial(400);
    auto e = expectDownloadError([&] { download(1000); });  // nothing served: 404
    EXPECT_EQ(e.kind(), DownloadError::Kind::downloadFailed);
    EXPECT_EQ(std::string(e.what()),
              "Failed to download " + kPath + ": The operation couldn\u2019t be completed. (HTTP error 404.)");
    // The copied error still carries the status inside it, so an outer caller that asks again gets
    // the same answer.
    EXPECT_FALSE(RetryPolicy::isRetryable(std::make_exception_ptr(e)));
    EXPECT_TRUE(recordedWaits().empty());
    EXPECT_EQ(fs::file_size(partial), 400u);
    EXPECT_EQ(hub.requestCount(), 1u);
}

TEST_F(FileDownloaderTest, InvalidArtifactsAreClearedWithTheirReason) {
    struct Case {
        const char* name;
        std::optional<Fault> fault;
        std::int64_t expectedSize;
        std::string reason;
    };
    // The content type is quoted in lower case and is judged before the size, since the two-byte
    // body of the first row would not be 1000 bytes either. The HTML body is recognised after
    // leading blanks and in any case of letters; its size is left unknown so that only the markup
    // can reject it.
    const Case cases[] = {
        {"html content type", Fault::withStatus(200, "{}", "", "Text/HTML; Charset=UTF-8"), 1000,
         "server returned Content-Type: text/html; charset=utf-8"},
        {"html body", Fault::withStatus(200, "  \n<!DOCTYPE HTML><html></html>", "", "application/octet-stream"), -1,
         "response body begins with HTML markup"},
        {"size mismatch", std::nullopt, 1001, "size mismatch (expected 1001 bytes, got 1000)"},
    };
    hub.addFile(kRepo, "main", kPath, patternFile(1000, 1, "\"v1\""));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.fault) hub.addFault(filePath(), *c.fault);
        // One attempt only: an invalid artifact is retryable, and a second try would fetch the
        // good file and hide the error of the first two rows.
        auto e = expectDownloadError([&] { download(c.expectedSize, 1); });
        EXPECT_EQ(e.kind(), DownloadError::Kind::invalidArtifact);
        EXPECT_EQ(e.detail(), c.reason);
        EXPECT_EQ(std::string(e.what()),
                  "Downloaded artifact for " + kPath + " is invalid (" + c.reason + "); refusing to cache it.");
        // Bad bytes must go together with their validator, or the next attempt would resume them.
        EXPECT_FALSE(fs::exists(partial));
        EXPECT_FALSE(fs::exists(validator));
    }
}

TEST_F(FileDownloaderTest, ACompletePartialIsValidatedWithoutARequest) {
    hub.addFile(kRepo, "main", kPath, patternFile(1000, 1, "\"v1\""));
    leavePartial(1000);
    download(1000);
    // All 1000 expected bytes are present, so there is nothing left to ask for.
    EXPECT_EQ(hub.requestCount(), 0u);
    EXPECT_FALSE(fs::exists(validator));

    // One that turns out to be an HTML page is cleared and fetched again.
    std::string html = "<html><body>busy</body></html>";
    // Padded to exactly the expected 1000 bytes, so the size check passes and only the content can
    // give it away.
    html.resize(1000, ' ');
    testing::writeAll(partial, html);
    testing::writeAll(validator, "\"v1\"");
    download(1000);
    EXPECT_EQ(hub.requestCount(), 1u);
    EXPECT_EQ(testing::readAll(partial), patternBytes(1000, 1));
}

TEST_F(FileDownloaderTest, APartialWithoutAUsableValidatorIsDiscarded) {
    hub.addFile(kRepo, "main", kPath, patternFile(1000, 1, "\"v1\""));
    // The validator is missing, empty, or not valid UTF-8. None of these can be sent as If-Range,
    // and a Range without it could join two versions of the file.
    for (const std::optional<std::string>& stored :
         {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("\xff\"v1\"")}) {
        SCOPED_TRACE(stored ? "validator " + *stored : "no validator");
        hub.clearRequests();
        // The filler differs from the served pattern, so any of it that survived would show in the
        // comparison below.
        testing::writeAll(partial, std::string(400, 'x'));
        // The first row needs no validator on disk: none has been written yet, and each finished
        // download removes its own.
        if (stored) testing::writeAll(validator, *stored);
        download(1000);
        ASSERT_EQ(hub.requestCount(), 1u);
        EXPECT_FALSE(hub.requests()[0].header("Range"));
        EXPECT_EQ(testing::readAll(partial), patternBytes(1000, 1));
    }
}

TEST_F(FileDownloaderTest, ATricklingTransferIsDeclaredStalled) {
    // With the default window and minimum, a transfer that has moved a few
    // hundred bytes when the first 120 s are over is cancelled for retry.
    hub.addFile(kRepo, "main", kPath, patternFile(200000, 1, "\"v1\""));
    hub.addFault(filePath(), Fault::trickle(200, std::chrono::milliseconds(50)));
    base::ManualClock clock;
    context.clock = &clock;
    // Back to the defaults, which include the 120 s window and the 1048576 byte minimum that the
    // messages below quote.
    config = DownloadConfig{};

    // The download runs in a task because this thread has to move the clock while the transfer is
    // under way.
    base::Task<fs::path> task([&] { return download(200000, 1); });
    // Bytes on disk show that the transfer is running. If the clock jumped earlier, the window
    // might open only after the jump and then never end, since a manual clock stands still.
    ASSERT_TRUE(testing::pollUntil([&] { return testing::hasBytes(partial); }));
    clock.advance(std::chrono::seconds(120));
    auto e = expectDownloadError([&] { task.wait(); });
    EXPECT_EQ(e.kind(), DownloadError::Kind::stalled);
    EXPECT_STREQ(e.what(),
                 ("Download of " + kPath + " stalled (no meaningful progress for 120s); cancelled for retry.").c_str());
    // The single attempt only kept the loop from trying again here; the error itself invites a
    // retry.
    EXPECT_TRUE(RetryPolicy::isRetryable(std::make_exception_ptr(e)));
    EXPECT_TRUE(log->contains("Download of " + kPath + " stalled (<1048576 bytes in 120s); cancelling for retry."));
    // What arrived stays for the next attempt.
    EXPECT_TRUE(testing::hasBytes(partial));
    EXPECT_TRUE(fs::exists(validator));
}

TEST_F(FileDownloaderTest, WindowsTooShortToMeasureOrEndlessNeitherHangNorStallAtOnce) {
    hub.addFile(kRepo, "main", kPath, patternFile(1000, 1, "\"v1\""));
    struct Case {
        const char* name;
        double window;
        std::int64_t minStallBytes;
    };
    // 1e-12 s comes to less than one step of the clock, so a window of that length could end again
    // and again without time passing. Infinity and 1e30 s do not fit the clock's integer count,
    // and converting them unchecked is undefined in C++. Their minimum of 2^40 bytes is far above
    // the file's 1000, so a window that did end would be seen as a stall.
    const Case cases[] = {
        {"shorter than one clock step", 1e-12, 1},
        {"endless", std::numeric_limits<double>::infinity(), std::int64_t{1} << 40},
        {"longer than the clock counts", 1e30, std::int64_t{1} << 40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(partial);
        hub.addFault(filePath(), Fault::trickle(100, std::chrono::milliseconds(5)));
        base::ManualClock clock(base::Clock::Instant(std::chrono::hours(1)));
        StreamTransferRequest transfer;
        transfer.request = request();
        transfer.destination = partial;
        transfer.path = kPath;
        transfer.minStallBytes = c.minStallBytes;
        transfer.stallWindow = c.window;
        transfer.configuration = platform::HttpSessionConfig{};
        // The context keeps a plain pointer to a clock that lives for one round. The task is
        // waited for inside the same round, so the clock outlasts its use.
        context.clock = &clock;

        base::Task<StreamTransferResult> task([&] { return streamDownload(context, transfer); });
        ASSERT_TRUE(testing::pollUntil([&] { return testing::hasBytes(partial); }));
        clock.advance(std::chrono::hours(24 * 365));  // bytes have arrived in this window
        EXPECT_EQ(task.wait().response.status, 200);
        EXPECT_EQ(testing::readAll(partial), patternBytes(1000, 1));
    }
}

TEST_F(FileDownloaderTest, AResumedTransferIsWatchedInItsFirstWindow) {
    // The resumed prefix (300000 bytes) is more than a window's minimum; it
    // must not count as progress made in the first window.
    hub.addFile(kRepo, "main", kPath, patternFile(400000, 1, "\"v1\""));
    hub.addFault(filePath(), Fault::trickle(100, std::chrono::milliseconds(50)));
    testing::writeAll(partial, patternBytes(300000, 1));

    base::ManualClock clock;
    StreamTransferRequest transfer;
    transfer.request = request();
    // The transfer does not take its range from the resume offset alone: the request headers are
    // set here by hand, and offset and validator must match the transfer's own fields and the
    // bytes on disk.
    transfer.request.headers.set("Range", "bytes=300000-");
    transfer.request.headers.set("If-Range", "\"v1\"");
    transfer.destination = partial;
    transfer.resumeOffset = 300000;
    transfer.path = kPath;
    // Counting the 300000 resumed bytes would clear this minimum three times over and let the
    // first window pass.
    transfer.minStallBytes = 100000;
    transfer.stallWindow = 120;
    transfer.ifRange = "\"v1\"";
    transfer.configuration = platform::HttpSessionConfig{};
    context.clock = &clock;
    // Atomic because the transfer sets it while this thread polls it.
    std::atomic<bool> responded{false};
    transfer.onResponse = [&](const platform::HttpResponseHead&) { responded = true; };

    base::Task<StreamTransferResult> task([&] { return streamDownload(context, transfer); });
    // Polling for bytes in the partial would succeed at once here, since the prefix is already on
    // disk. The response head is the first sign that the transfer has begun.
    ASSERT_TRUE(testing::pollUntil([&] { return responded.load(); }));
    clock.advance(std::chrono::seconds(120));  // one window later, a few hundred bytes have arrived
    // A stall that is missed fails here with a message instead of blocking in wait() while the
    // rest of the body trickles in.
    ASSERT_TRUE(testing::pollUntil([&] { return task.isDone(); })) << "not stalled after the first window";
    try {
        task.wait();
        ADD_FAILURE();
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.kind(), DownloadError::Kind::stalled);
        EXPECT_EQ(e.window(), 120);
    }
}

TEST_F(FileDownloaderTest, CancellationStopsATransferPromptly) {
    hub.addFile(kRepo, "main", kPath, patternFile(1000000, 1, "\"v1\""));
    // At 1000 bytes every 50 ms the full body would take about 50 s, so ending within 2 s can only
    // come from the cancellation. The fault repeats so that a wrongly started retry would be just
    // as slow.
    hub.addFault(filePath(), Fault::trickle(1000, std::chrono::milliseconds(50)).repeating());
    base::Task<fs::path> task([&] { return download(1000000); });
    ASSERT_TRUE(testing::pollUntil([&] { return testing::hasBytes(partial); }));
    const auto cancelled = std::chrono::steady_clock::now();
    task.cancel();
    std::exception_ptr error;
    try {
        task.wait();
    } catch (...) {
        error = std::current_exception();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, std::chrono::seconds(2));
    ASSERT_TRUE(error);
    // Both tests for a cancellation have to agree, whichever of them a caller uses.
    EXPECT_TRUE(RetryPolicy::isCancellation(error));
    EXPECT_TRUE(base::isCancellation(error));
    EXPECT_TRUE(recordedWaits().empty());   // a cancellation is never retried
    EXPECT_GT(fs::file_size(partial), 0u);  // and what arrived is kept for later
}

TEST_F(FileDownloaderTest, TheTokenIsNotForwardedToARedirectOnAnotherHost) {
    context.token = "secret";
    hub.addFile(kRepo, "main", kPath, patternFile(1000, 1, "\"v1\""));
    // The same file under another revision gives the redirect a target that exists on the second
    // origin.
    hub.addFile(kRepo, "cdn", kPath, patternFile(1000, 1, "\"v1\""));
    hub.addFault(filePath(), Fault::redirect(hub.otherOriginBaseUrl() + HubServer::resolvePath(kRepo, "cdn", kPath)));
    platform::HttpRequest r = request();
    HFClient::authorize(context, r);
    // Called directly because the download() helper builds its own request, without the
    // Authorization header added above.
    FileDownloader::download(context, r, kPath, 1000, partial, {}, 1, 1.0, config, std::nullopt);
    EXPECT_EQ(testing::readAll(partial), patternBytes(1000, 1));
    auto reqs = hub.requests();
    // The redirect is followed within the single attempt, so two requests do not mean a retry.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].header("Authorization"), std::optional<std::string>("Bearer secret"));
    EXPECT_FALSE(reqs[1].header("Authorization"));
}

TEST_F(FileDownloaderTest, OfflineModeMakesNoRequest) {
    hub.addFile(kRepo, "main", kPath, patternFile(1000));
    context.offline = true;
    auto e = expectDownloadError([&] { download(1000); });
    EXPECT_EQ(e.kind(), DownloadError::Kind::networkDisabled);
    EXPECT_STREQ(e.what(), ("Ossavin offline mode: download(" + kPath + ") blocked").c_str());
    // The message names the blocked operation, fetchFile with the caller's label here and download
    // with the path above. Offline errors are not retried, so the second attempt allowed here is
    // not used.
    auto f =
        expectDownloadError([&] { FileDownloader::fetchData(context, request().url, "vocab", 2, 1.0, std::nullopt); });
    EXPECT_STREQ(f.what(), "Ossavin offline mode: fetchFile(vocab) blocked");
    EXPECT_EQ(hub.requestCount(), 0u);
}

TEST_F(FileDownloaderTest, EnsureSkipsPresentFilesCreatesEmptyOnesAndEncodesPaths) {
    hub.addFile(kRepo, "main", "my dir/\u00fc file.bin", patternFile(5000, 3));
    const fs::path repoFolder = root / "repo2";

    // Present (even truncated): nothing is fetched.
    testing::writeAll(repoFolder / "present.bin", "x");
    EXPECT_EQ(FileDownloader::ensure(context, {"present.bin", 9999}, kRepo, repoFolder / "present.bin", "main", false,
                                     config, std::nullopt, {}),
              FileDownloader::Outcome::alreadyPresent);
    // Listed with size 0: an empty file, no request.
    EXPECT_EQ(FileDownloader::ensure(context, {"sub/empty.txt", 0}, kRepo, repoFolder / "sub/empty.txt", "main", false,
                                     config, std::nullopt, {}),
              FileDownloader::Outcome::createdEmpty);
    EXPECT_EQ(fs::file_size(repoFolder / "sub/empty.txt"), 0u);
    EXPECT_EQ(hub.requestCount(), 0u);

    EXPECT_EQ(FileDownloader::ensure(context, {"my dir/\u00fc file.bin", 5000}, kRepo,
                                     repoFolder / "my dir/\u00fc file.bin", "main", true, config, std::nullopt, {}),
              FileDownloader::Outcome::downloaded);
    EXPECT_EQ(testing::readAll(repoFolder / "my dir/\u00fc file.bin"), patternBytes(5000, 3));
    ASSERT_EQ(hub.requestCount(), 1u);
    // The blank becomes %20 and the umlaut its two UTF-8 bytes, while the slash between the
    // folders stays a slash.
    EXPECT_EQ(hub.requests()[0].target, "/" + kRepo + "/resolve/main/my%20dir/%C3%BC%20file.bin");
    // The finished partial was moved to the destination, not copied.
    EXPECT_FALSE(fs::exists(FileDownloader::partialFileFor(repoFolder / "my dir/\u00fc file.bin")));

    // Recovering blocked paths replaces a file that blocks a folder of the
    // listed path, but nothing above the folder that path is relative to.
    hub.addFile(kRepo, "main", "blocked/f.bin", patternFile(10, 4));
    testing::writeAll(repoFolder / "blocked", "x");
    EXPECT_EQ(FileDownloader::ensure(context, {"blocked/f.bin", 10}, kRepo, repoFolder / "blocked/f.bin", "main", true,
                                     config, std::nullopt, {}),
              FileDownloader::Outcome::downloaded);
    EXPECT_EQ(testing::readAll(repoFolder / "blocked/f.bin"), patternBytes(10, 4));
    testing::writeAll(root / "above", "keep");
    // The listed path is relative to above/repo, so only a blocking file named "blocked" beneath
    // it may be replaced. The file "above" lies higher up and stays, which leaves the folder
    // impossible to create.
    EXPECT_THROW(FileDownloader::ensure(context, {"blocked/f.bin", 10}, kRepo, root / "above/repo/blocked/f.bin",
                                        "main", true, config, std::nullopt, {}),
                 fs::filesystem_error);
    EXPECT_EQ(testing::readAll(root / "above"), "keep");
}

TEST_F(FileDownloaderTest, FetchDataRetriesAndChecksTheBody) {
    hub.setRoute("/small.json", [](const test_support::RecordedRequest&) {
        return test_support::RawResponse{200, {{"Content-Type", "application/json"}}, "{\"a\":1}"};
    });
    hub.setRoute("/empty", [](const test_support::RecordedRequest&) { return test_support::RawResponse{200, {}, ""}; });
    hub.addFault("/small.json", Fault::withStatus(503));
    auto body = FileDownloader::fetchData(context, hub.baseUrl() + "/small.json", "small", 3, 1.0, std::nullopt);
    EXPECT_EQ(std::string(body.begin(), body.end()), "{\"a\":1}");
    EXPECT_EQ(recordedWaits(), std::vector<double>{1.0});

    waits.clear();
    // An empty 200 counts as an invalid artifact and is retried: three requests, with waits of 1 s
    // and 2 s between them.
    auto e = expectDownloadError(
        [&] { FileDownloader::fetchData(context, hub.baseUrl() + "/empty", "empty", 3, 1.0, std::nullopt); });
    EXPECT_EQ(e.kind(), DownloadError::Kind::invalidArtifact);
    EXPECT_EQ(e.detail(), "empty file");
    EXPECT_EQ(recordedWaits(), (std::vector<double>{1, 2}));
    EXPECT_EQ(hub.requestsFor("/empty").size(), 3u);
}

TEST_F(FileDownloaderTest, NothingBeyondTheExpectedSizeIsKept) {
    // The hub holds 100000 bytes where the listing promised 1000.
    hub.addFile(kRepo, "main", kPath, patternFile(100000, 1, "\"v1\""));
    struct Case {
        const char* name;
        std::optional<Fault> fault;
        std::string reasonStart;
    };
    // The first row is refused on the announced length. The other two announce none, so the
    // surplus is noticed only when the body runs past byte 1000, and the reason can say no more
    // than "got more".
    const Case cases[] = {
        {"a longer length announced", std::nullopt, "size mismatch (expected 1000 bytes, server announced 100000)"},
        {"a body without length that runs on", Fault::cutAfter(100000, false),
         "size mismatch (expected 1000 bytes, got more)"},
        {"a chunked body that runs on", Fault::chunkedBody(), "size mismatch (expected 1000 bytes, got more)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.fault) hub.addFault(filePath(), *c.fault);
        std::int64_t most = 0;
        auto e = expectDownloadError(
            [&] { download(1000, 1, [&](std::int64_t written, std::int64_t) { most = std::max(most, written); }); });
        EXPECT_EQ(e.kind(), DownloadError::Kind::invalidArtifact);
        EXPECT_EQ(e.detail(), c.reasonStart);
        // The surplus is not reported as progress either, so a caller's fraction cannot pass 1.
        EXPECT_LE(most, 1000);
        EXPECT_FALSE(fs::exists(partial));
    }
}

TEST_F(FileDownloaderTest, WithoutAnySizeOnlyABodyWithAMarkedEndIsComplete) {
    hub.addFile(kRepo, "main", kPath, patternFile(100000, 1, "\"v1\""));
    // Closed after 60000 bytes with no length anywhere: it may have been cut,
    // so the next attempt resumes it (and learns the total from the 206).
    hub.addFault(filePath(), Fault::cutAfter(60000, false));
    download(-1);
    EXPECT_EQ(testing::readAll(partial), patternBytes(100000, 1));
    auto reqs = hub.requestsFor(filePath());
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].header("Range"), std::optional<std::string>("bytes=60000-"));

    // A chunked body ends with its last chunk: whole in one request.
    hub.clearRequests();
    fs::remove(partial);
    hub.addFault(filePath(), Fault::chunkedBody());
    download(-1);
    EXPECT_EQ(testing::readAll(partial), patternBytes(100000, 1));
    // The end mark of the chunked body is proof enough, although no length was ever given.
    EXPECT_EQ(hub.requestsFor(filePath()).size(), 1u);
}

TEST_F(FileDownloaderTest, ALinkWhereThePartialFileBelongsIsNeverFollowed) {
    hub.addFile(kRepo, "main", kPath, patternFile(1000, 1, "\"v1\""));
    const fs::path outside = root / "outside.bin";
    struct Case {
        const char* name;
        std::optional<std::string> outsideContent;  // none: the link dangles
        bool validator;
    };
    // Followed, the first link would look like a 400 byte partial ready to resume, and new bytes
    // would be added to the outside file. Writing through the dangling link would create that
    // file.
    const Case cases[] = {
        {"link to a file, with a validator to resume", std::string(400, 'o'), true},
        {"dangling link, no validator", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing a link deletes the link and not its target, so the outside file needs its own
        // removal.
        fs::remove(partial);
        fs::remove(validator);
        fs::remove(outside);
        if (c.outsideContent) testing::writeAll(outside, *c.outsideContent);
        fs::create_symlink(outside, partial);
        if (c.validator) testing::writeAll(validator, "\"v1\"");

        download(1000);

        // symlink_status does not follow links, so this sees whether the path itself has become a
        // regular file.
        EXPECT_EQ(fs::symlink_status(partial).type(), fs::file_type::regular);
        EXPECT_EQ(testing::readAll(partial), patternBytes(1000, 1));
        if (c.outsideContent)
            EXPECT_EQ(testing::readAll(outside), *c.outsideContent);
        else
            EXPECT_FALSE(fs::exists(outside));
    }
}

TEST_F(FileDownloaderTest, A206OfAnotherVersionIsRefusedAndTheFileStartsOver) {
    // The hub moved to v2 but ignores If-Range: it answers the resumed
    // request with the tail of v2, which must not be spliced onto v1.
    hub.addFile(kRepo, "main", kPath, patternFile(1000, 2, "\"v2\""));
    leavePartial(400, "\"v1\"");
    hub.addFault(filePath(), Fault::ignoringIfRange());

    download(1000);

    EXPECT_EQ(testing::readAll(partial), patternBytes(1000, 2));
    auto reqs = hub.requestsFor(filePath());
    ASSERT_EQ(reqs.size(), 2u);
    // The first request asked correctly. The refusal rests on comparing the ETag of the 206 with
    // the recorded one, and clearing the partial makes the retry start at byte 0.
    EXPECT_EQ(reqs[0].header("If-Range"), std::optional<std::string>("\"v1\""));
    EXPECT_FALSE(reqs[1].header("Range"));
    EXPECT_TRUE(log->contains("server resumed another version (\"v2\" instead of \"v1\")"));
}

TEST_F(FileDownloaderTest, AValidatorThatCannotBeRecordedIsLogged) {
    hub.addFile(kRepo, "main", kPath, patternFile(1000, 1, "\"v1\""));
    // A folder in the validator's place makes the write fail whatever rights the test runs with.
    fs::create_directories(validator);  // nothing can be written there
    download(1000);
    EXPECT_EQ(testing::readAll(partial), patternBytes(1000, 1));
    auto warnings = log->messages(base::LogLevel::warning);
    // Losing the validator costs only the chance to resume, so the download completes with this
    // single warning and no retry line.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("Could not record the resume validator of " + kPath + ": ")) << warnings[0];
}

}  // namespace
}  // namespace ossavin
