/*
 * Tests sending diagnostic events over HTTP and the queue that feeds it. The transport tests check
 * how an answer becomes accepted, rejected or retry, and which addresses and redirects are
 * refused. The service tests record numbered events, flush them to a local CloudServer and read
 * back what arrived, while an outbox file keeps unsent events across restarts. Time for the
 * service comes from a ManualClock, so delays pass only when a test advances it. Tests with a send
 * in flight hold the server's answer with promises to fix the order of threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "app/diagnostics/diagnostic_upload_service.h"
#include "base/json/json.h"
#include "core/diagnostics/diagnostic_fixtures.h"
#include "core/diagnostics/diagnostic_json.h"
#include "support/cloud_server/cloud_server.h"
#include "support/common/poll.h"
#include "support/common/temp_dir.h"

namespace {

using namespace vantoril::app;
using namespace diagnostics_test;
using test_support::CloudReply;
using test_support::CloudRequest;
using test_support::CloudServer;
namespace fs = std::filesystem;
namespace ev = vantoril::core::diagnostic_events;

const std::string kKey = "ingest-key-123";
const std::string kSupport = "AB12CD34-0000-4000-8000-000000000001";

// The number serves as payload value and as sequence number, and the time is the same for each
// event, so tests tell events apart by seq alone.
DiagnosticEnvelope numbered(std::int64_t seq) {
    return envelope(ev::AppExited::make(true, seq), at("2025-03-01T09:00:00Z"), seq);
}

// Decodes the body as a batch, so it suits POST requests only; a deletion has an empty body.
std::vector<std::int64_t> seqsOf(const CloudRequest& request) {
    const auto batch = vantoril::core::DiagnosticJSON::decode<DiagnosticBatch>(request.body);
    std::vector<std::int64_t> seqs;
    for (const auto& e : batch.events) seqs.push_back(e.seq);
    return seqs;
}

// Leaves deletions out, so that counting the result counts batches sent.
std::vector<CloudRequest> posts(const CloudServer& server) {
    std::vector<CloudRequest> out;
    for (const auto& r : server.requests())
        if (r.method == "POST") out.push_back(r);
    return out;
}

// make gives null for an endpoint or key it refuses, and that null passes through here unchanged.
std::shared_ptr<HttpDiagnosticTransport> transportTo(const CloudServer& server,
                                                     HttpDiagnosticTransport::Timeouts timeouts = {}) {
    return std::shared_ptr<HttpDiagnosticTransport>(
        HttpDiagnosticTransport::make(server.baseUrl() + "/v1/events", kKey, timeouts));
}

// A steady clock the test moves by hand.
struct ManualClock {
    // Shared, so the function handed to the service reads the same counter that advance changes.
    // Atomic, because the service may read it on another thread while the test moves it.
    std::shared_ptr<std::atomic<std::int64_t>> ms = std::make_shared<std::atomic<std::int64_t>>(1'000'000);
    // Captures the shared pointer and not this struct, so the function stays valid even if the
    // clock object goes away first.
    std::function<DiagnosticUploadService::Clock::time_point()> function() const {
        auto shared = ms;
        return
            [shared] { return DiagnosticUploadService::Clock::time_point(std::chrono::milliseconds(shared->load())); };
    }
    void advance(std::chrono::milliseconds by) { *ms += by.count(); }
};

// Everything except the clock keeps its default. Tests that use these options unchanged therefore
// depend on the default batch size, queue limit and flush delay.
DiagnosticUploadService::Options manualOptions(const ManualClock& clock) {
    DiagnosticUploadService::Options options;
    options.now = clock.function();
    return options;
}

TEST(HttpDiagnosticTransport, StatusClassesHeadersAndBody) {
    CloudServer server;
    std::atomic<int> status{200};
    // Reads the status anew for each request, so the loop below can change the answer without
    // another server.
    server.setResponder([&](const CloudRequest&) { return CloudReply::json("{}", status.load()); });
    auto transport = transportTo(server);
    ASSERT_TRUE(transport);
    const DiagnosticBatch batch{kSupport, {numbered(0), numbered(1)}};

    struct Case {
        int status;
        DiagnosticTransportResult result;
    };
    // Rejected means the batch will not be offered again, and that covers 429 as well as 400.
    // Retry covers server errors and also 304, which is neither a success nor a client error.
    for (const Case c : {Case{200, DiagnosticTransportResult::accepted}, Case{204, DiagnosticTransportResult::accepted},
                         Case{400, DiagnosticTransportResult::rejected}, Case{429, DiagnosticTransportResult::rejected},
                         Case{500, DiagnosticTransportResult::retry}, Case{503, DiagnosticTransportResult::retry},
                         Case{304, DiagnosticTransportResult::retry}}) {
        status = c.status;
        EXPECT_EQ(transport->send(batch), c.result) << c.status;
    }
    const auto request = server.requests().front();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/v1/events");
    EXPECT_EQ(request.header("x-vantoril-key"), kKey);
    EXPECT_EQ(request.header("content-type"), "application/json");
    EXPECT_EQ(vantoril::core::DiagnosticJSON::decode<DiagnosticBatch>(request.body), batch);
    // Keys are sorted, so "events" precedes the support id, and the body is one compact line.
    EXPECT_TRUE(request.body.starts_with(R"({"events":[{"app":)")) << request.body.substr(0, 40);
    EXPECT_EQ(request.body.find('\n'), std::string::npos);
}

TEST(HttpDiagnosticTransport, NoServerAndSlowAnswersAreRetried) {
    CloudServer server;
    server.setResponder([](const CloudRequest&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        return CloudReply::json("{}", 200);
    });
    // The answer takes 1500 ms, longer than both limits of 300 and 800 ms, so the send has to give
    // up first.
    auto slow = transportTo(server, {std::chrono::milliseconds(300), std::chrono::milliseconds(800)});
    EXPECT_EQ(slow->send(DiagnosticBatch{kSupport, {numbered(0)}}), DiagnosticTransportResult::retry);

    std::string closedURL;
    {
        // Starting a server and letting it go out of scope yields a well-formed address where
        // nothing listens any more.
        CloudServer gone;
        closedURL = gone.baseUrl() + "/v1/events";
    }
    auto offline = HttpDiagnosticTransport::make(closedURL, kKey);
    EXPECT_EQ(offline->send(DiagnosticBatch{kSupport, {numbered(0)}}), DiagnosticTransportResult::retry);
}

TEST(HttpDiagnosticTransport, RedirectToAnotherOriginNeverCarriesTheKey) {
    CloudServer elsewhere;
    elsewhere.setResponder([](const CloudRequest&) { return CloudReply::json("{}", 200); });
    CloudServer server;
    server.setResponder([&](const CloudRequest&) {
        // A 307 asks the client to repeat the same method and body elsewhere, so a client that
        // followed it would send the batch on to the other server.
        CloudReply reply = CloudReply::json("", 307);
        reply.headers["Location"] = elsewhere.baseUrl() + "/collect";
        return reply;
    });
    auto transport = transportTo(server);
    // An unfollowed redirect counts as retry for a batch and as failure for a deletion. The first
    // server sees both requests, the second none.
    EXPECT_EQ(transport->send(DiagnosticBatch{kSupport, {numbered(0)}}), DiagnosticTransportResult::retry);
    EXPECT_FALSE(transport->deleteSupportID(kSupport));
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_TRUE(elsewhere.requests().empty());
}

TEST(HttpDiagnosticTransport, DeletionRequestAndEndpointRules) {
    CloudServer server;
    server.setResponder([](const CloudRequest& r) { return CloudReply::json("", r.method == "DELETE" ? 204 : 404); });
    auto transport = transportTo(server);
    EXPECT_TRUE(transport->deleteSupportID(kSupport));
    // An id that is not a UUID is refused before anything is sent, hence the single request
    // counted below.
    EXPECT_FALSE(transport->deleteSupportID("not-a-uuid"));
    ASSERT_EQ(server.requests().size(), 1u);
    const auto request = server.requests()[0];
    EXPECT_EQ(request.method, "DELETE");
    EXPECT_EQ(request.path, "/v1/support/" + kSupport);
    EXPECT_EQ(request.header("x-vantoril-key"), kKey);
    EXPECT_TRUE(request.body.empty());

    // The last path segment and the query give way to "support/ID", while the leading "/api/v1"
    // stays. An address without a path gets "/support/ID".
    EXPECT_EQ(HttpDiagnosticTransport::deletionURL("https://h.example/api/v1/events?x=1", "ID"),
              "https://h.example/api/v1/support/ID");
    EXPECT_EQ(HttpDiagnosticTransport::deletionURL("https://h.example", "ID"), "https://h.example/support/ID");
    // make refuses plain http to this host, ftp even to a loopback address, and an empty key. The
    // last line differs from the first only in its scheme, so the scheme alone decides there.
    EXPECT_FALSE(HttpDiagnosticTransport::make("http://diagnostics.example/v1/events", kKey));
    EXPECT_FALSE(HttpDiagnosticTransport::make("ftp://127.0.0.1/v1/events", kKey));
    EXPECT_FALSE(HttpDiagnosticTransport::make("https://diagnostics.example/v1/events", ""));
    EXPECT_TRUE(HttpDiagnosticTransport::make("https://diagnostics.example/v1/events", kKey));
}

TEST(DiagnosticUploadService, SendsBatchesOf50AndRemovesTheOutbox) {
    CloudServer server;
    server.setResponder([](const CloudRequest&) { return CloudReply::json("{}", 200); });
    test_support::TempDir dir;
    const auto outbox = dir.path() / "Diagnostics" / "outbox.jsonl";
    ManualClock clock;
    DiagnosticUploadService service(transportTo(server), outbox, kSupport, true, manualOptions(clock));
    // The clock stands still during this loop, so the delayed send cannot come due and all 120
    // events wait for the explicit flush.
    for (int i = 0; i < 120; ++i) service.record(numbered(i));
    // The outbox is on disk before any send, and its parent folder, which did not exist, has been
    // created along the way.
    EXPECT_TRUE(fs::exists(outbox));
    EXPECT_EQ(fs::status(outbox).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(service.timerPending());
    // Keeps sending until the queue is empty: 120 events become batches of 50, 50 and 20.
    service.flushNow();
    const auto sent = posts(server);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(seqsOf(sent[0]).size(), 50u);
    EXPECT_EQ(seqsOf(sent[1]).front(), 50);
    EXPECT_EQ(seqsOf(sent[2]).size(), 20u);
    EXPECT_FALSE(fs::exists(outbox));
    EXPECT_EQ(service.queuedCount(), 0u);
}

TEST(DiagnosticUploadService, TimerSendsAfterTheDelayFromTheFirstEvent) {
    CloudServer server;
    server.setResponder([](const CloudRequest&) { return CloudReply::json("{}", 200); });
    test_support::TempDir dir;
    ManualClock clock;
    DiagnosticUploadService service(transportTo(server), dir.path() / "outbox.jsonl", kSupport, true,
                                    manualOptions(clock));
    service.record(numbered(0));
    // The default delay has passed 20 seconds after the first event. Were it restarted by the
    // second event at 15 seconds, the send would not yet be due at 20, and as the clock stops
    // there the poll below would fail.
    clock.advance(std::chrono::seconds(15));
    service.record(numbered(1));  // does not postpone the send
    clock.advance(std::chrono::seconds(5));
    // The timer sends on its own, outside this thread, so the arrival has to be polled for.
    ASSERT_TRUE(test_support::pollUntil([&] { return posts(server).size() == 1; }));
    EXPECT_EQ(seqsOf(posts(server)[0]), (std::vector<std::int64_t>{0, 1}));
}

TEST(DiagnosticUploadService, FailuresBackOffAndRejectionsDrop) {
    CloudServer server;
    std::atomic<int> status{503};
    server.setResponder([&](const CloudRequest&) { return CloudReply::json("{}", status.load()); });
    test_support::TempDir dir;
    ManualClock clock;
    auto options = manualOptions(clock);
    options.flushDelay = std::chrono::hours(1);  // only explicit flushes send here
    DiagnosticUploadService service(transportTo(server), dir.path() / "outbox.jsonl", kSupport, true, options);
    for (int i = 0; i < 60; ++i) service.record(numbered(i));

    std::vector<std::int64_t> delays;
    for (int attempt = 0; attempt < 7; ++attempt) {
        service.flushNow();
        // Read right after the failed send, since each failure lengthens the delay.
        delays.push_back(std::chrono::duration_cast<std::chrono::seconds>(service.backoff()).count());
        // A flush during the back-off sends nothing.
        const auto before = posts(server).size();
        service.flushNow();
        EXPECT_EQ(posts(server).size(), before);
        // Moves on by exactly the current delay, after which the next flush must be allowed to
        // send.
        clock.advance(service.backoff());
    }
    // The delay doubles from 30 seconds and stops at 600, where doubling 480 would give 960.
    EXPECT_EQ(delays, (std::vector<std::int64_t>{30, 60, 120, 240, 480, 600, 600}));
    // Seven failed attempts have cost no event.
    EXPECT_EQ(service.queuedCount(), 60u);

    status = 400;  // the first batch is dropped, the next sent at once, the delay kept
    server.clearRequests();
    service.flushNow();
    // The 60 queued events go out as batches of 50 and 10 within one flush. A rejection does not
    // hold up the following batch the way a retry does.
    EXPECT_EQ(posts(server).size(), 2u);
    EXPECT_EQ(service.queuedCount(), 0u);
    // A rejected batch leaves the delay as it was; the accepted one below brings it back to zero.
    EXPECT_EQ(service.backoff(), std::chrono::seconds(600));

    status = 200;
    clock.advance(std::chrono::seconds(600));
    service.record(numbered(99));
    service.flushNow();
    EXPECT_EQ(service.backoff(), std::chrono::seconds(0));
}

TEST(DiagnosticUploadService, EventsQueuedDuringASendAreNeitherLostNorSentTwice) {
    CloudServer server;
    std::promise<void> entered;
    std::shared_future<void> release = std::promise<void>().get_future().share();
    std::promise<void> releaser;
    release = releaser.get_future().share();
    std::atomic<int> calls{0};
    server.setResponder([&](const CloudRequest&) {
        // Only the first request waits for the test; any later one is answered at once. This also
        // keeps set_value from being called twice, which would throw.
        if (calls++ == 0) {
            entered.set_value();
            release.wait();
        }
        return CloudReply::json("{}", 200);
    });
    test_support::TempDir dir;
    ManualClock clock;
    auto options = manualOptions(clock);
    // Three events in flight plus four new ones make seven, so a limit of four pushes 0, 1 and 2
    // out of the queue while they are being sent.
    options.maximumQueued = 4;
    DiagnosticUploadService service(transportTo(server), dir.path() / "outbox.jsonl", kSupport, true, options);
    for (int i = 0; i < 3; ++i) service.record(numbered(i));
    std::thread sender([&] { service.flushNow(); });
    // Returns once the server has the first batch, so the events recorded next surely arrive
    // during the send.
    entered.get_future().wait();
    // While 0..2 are in flight: four more arrive and the cap trims 0..2.
    for (int i = 3; i < 7; ++i) service.record(numbered(i));
    releaser.set_value();
    sender.join();
    // The first flush may already have sent the second batch after its release; then this one
    // finds an empty queue. Either way two requests are expected.
    service.flushNow();
    const auto sent = posts(server);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(seqsOf(sent[0]), (std::vector<std::int64_t>{0, 1, 2}));
    // Sent events must be removed by identity, not by number. Taking three off the front after the
    // send would lose 3, 4 and 5, because 0 to 2 were trimmed already.
    EXPECT_EQ(seqsOf(sent[1]), (std::vector<std::int64_t>{3, 4, 5, 6}));
}

TEST(DiagnosticUploadService, ShutdownFlushSendsOneBatchAndTheOutboxKeepsTheRest) {
    CloudServer server;
    server.setResponder([](const CloudRequest&) { return CloudReply::json("{}", 200); });
    test_support::TempDir dir;
    const auto outbox = dir.path() / "outbox.jsonl";
    ManualClock clock;
    {
        // The inner scope destroys the service before the outbox is read, as at the end of a run.
        DiagnosticUploadService service(transportTo(server), outbox, kSupport, true, manualOptions(clock));
        for (int i = 0; i < 120; ++i) service.record(numbered(i));
        // Unlike flushNow, this sends a single batch and returns, so 70 of the 120 events remain.
        service.flush();
        EXPECT_EQ(posts(server).size(), 1u);
    }
    auto left = DiagnosticUploadService::loadOutbox(outbox, 2000);
    ASSERT_EQ(left.size(), 70u);
    EXPECT_EQ(left.front().seq, 50);

    // The next launch sends what was left.
    DiagnosticUploadService next(transportTo(server), outbox, kSupport, true, manualOptions(clock));
    // The constructor loads the outbox, so the events are queued before anything new is recorded.
    EXPECT_EQ(next.queuedCount(), 70u);
    next.flushNow();
    // One batch from the first service and two from this one, of 50 and 20 events.
    EXPECT_EQ(posts(server).size(), 3u);
}

TEST(DiagnosticUploadService, OutboxLoadingKeepsTheNewest2000ReadableLines) {
    test_support::TempDir dir;
    const auto outbox = dir.path() / "outbox.jsonl";
    {
        std::ofstream out(outbox, std::ios::binary);
        out << "garbage\n\n";
        for (int i = 0; i < 2500; ++i) {
            out << vantoril::core::DiagnosticJSON::encode(numbered(i)) << "\n";
            // A line that is valid JSON but no envelope, placed among the newest so that it falls
            // within the range to be kept.
            if (i == 2200) out << "{\"v\":2}\n";
        }
    }
    auto loaded = DiagnosticUploadService::loadOutbox(outbox, 2000);
    ASSERT_EQ(loaded.size(), 2000u);
    // Unreadable lines do not use up a place: of 2500 readable events the last 2000 start at 500.
    // Had the bad line been counted, the first would be 501.
    EXPECT_EQ(loaded.front().seq, 500);
    EXPECT_EQ(loaded.back().seq, 2499);

    // A huge file someone else wrote is read from its end only.
    {
        std::ofstream out(outbox, std::ios::binary);
        // One line of 20 MiB without a break, followed by one good event. Starting to read in the
        // middle of the long line must not spoil the line after it.
        out << std::string(20 << 20, 'x') << "\n" << vantoril::core::DiagnosticJSON::encode(numbered(7)) << "\n";
    }
    loaded = DiagnosticUploadService::loadOutbox(outbox, 2000);
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].seq, 7);

    // A link at the outbox name is not read.
    fs::remove(outbox);
    fs::create_symlink(dir.path() / "elsewhere", outbox);
    EXPECT_TRUE(DiagnosticUploadService::loadOutbox(outbox, 2000).empty());
}

TEST(DiagnosticUploadService, SharingOffIgnoresEventsAndDeletesTheOutbox) {
    CloudServer server;
    server.setResponder([](const CloudRequest&) { return CloudReply::json("{}", 200); });
    test_support::TempDir dir;
    const auto outbox = dir.path() / "outbox.jsonl";
    { std::ofstream(outbox) << vantoril::core::DiagnosticJSON::encode(numbered(1)) << "\n"; }
    ManualClock clock;
    // Creating the service with sharing off is enough to delete an outbox left by an earlier run.
    DiagnosticUploadService service(transportTo(server), outbox, kSupport, false, manualOptions(clock));
    EXPECT_FALSE(fs::exists(outbox));
    service.record(numbered(2));
    EXPECT_EQ(service.queuedCount(), 0u);
    EXPECT_FALSE(fs::exists(outbox));

    // Turning sharing on brings nothing back: neither the event from the deleted file nor the one
    // recorded while it was off is sent.
    service.setEnabled(true);
    service.flushNow();
    EXPECT_TRUE(server.requests().empty());
    service.record(numbered(3));
    EXPECT_TRUE(fs::exists(outbox));
    // Switching off clears the file, the queue and the pending timer together, so nothing recorded
    // before can still go out.
    service.setEnabled(false);
    EXPECT_FALSE(fs::exists(outbox));
    EXPECT_FALSE(service.timerPending());
    EXPECT_EQ(service.queuedCount(), 0u);
}

TEST(DiagnosticUploadService, ReplacingTheSupportIdDeletesAfterTheSendInFlight) {
    CloudServer server;
    std::promise<void> entered;
    std::promise<void> releaser;
    std::shared_future<void> release = releaser.get_future().share();
    std::mutex orderMutex;
    std::vector<std::string> order;
    server.setResponder([&](const CloudRequest& r) {
        // Only the batch that starts with event 0 is held back. The method is tested first because
        // a DELETE has no body to decode.
        if (r.method == "POST" && seqsOf(r).front() == 0) {
            entered.set_value();
            release.wait();
        }
        // Noted after the wait, so the list shows the order in which requests finish. A deletion
        // that overtook the held batch would come first.
        std::lock_guard lock(orderMutex);
        order.push_back(r.method);
        return CloudReply::json("{}", 200);
    });
    test_support::TempDir dir;
    ManualClock clock;
    const std::string next = "FFFFFFFF-0000-4000-8000-000000000002";
    DiagnosticUploadService service(transportTo(server), dir.path() / "outbox.jsonl", kSupport, true,
                                    manualOptions(clock));
    service.record(numbered(0));
    std::thread sender([&] { service.flushNow(); });
    entered.get_future().wait();
    service.record(numbered(1));  // queued under the old id: never sent
    std::thread replacer([&] { service.replaceSupportID(kSupport, next); });
    // Gives the replacement time to reach the server if it does not wait for the send. On a slow
    // machine this pause could hide such a mistake, but it cannot make correct behaviour fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    releaser.set_value();
    sender.join();
    replacer.join();
    // Exactly two requests: event 1 has been discarded with the old id and not sent under either
    // one.
    EXPECT_EQ(order, (std::vector<std::string>{"POST", "DELETE"}));

    service.record(numbered(2));
    service.flushNow();
    const auto last = posts(server).back();
    // The id is read from the body, which shows that batches built after the replacement carry the
    // new one.
    EXPECT_EQ(vantoril::core::DiagnosticJSON::decode<DiagnosticBatch>(last.body).support, next);
    EXPECT_EQ(seqsOf(last), (std::vector<std::int64_t>{2}));

    // With sharing off the deletion is still asked for.
    service.setEnabled(false);
    service.replaceSupportID(next, kSupport);
    // The request is already there when replaceSupportID returns, so no polling is needed. Its
    // path names the id being replaced, not the new one.
    EXPECT_EQ(server.requests().back().path, "/v1/support/" + next);
}

}  // namespace
