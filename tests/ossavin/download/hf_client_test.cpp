/*
 * Exercises the static response helpers of HFClient on hand-made heads and bodies, then runs
 * HFTreeLister against a local test hub. The listing tests put files, faults or hand-written pages
 * on the hub, adjust the shared context, and call one of the fixture's two wrappers. They then
 * compare the files returned, or the error thrown, with the requests the hub recorded and the
 * messages logged. Hub and context must be set up before the wrapper is called, because the
 * wrapper builds its fetcher and runs the listing in one go.
 */
#include "ossavin/download/hf_client.h"
#include "ossavin/download/hf_tree_lister.h"

#include "hub_fixture.h"

#include "base/concurrency/task.h"
#include "base/time/manual_clock.h"
#include "ossavin/download/download_types.h"

namespace ossavin {
namespace {

using test_support::Fault;
using test_support::HubServer;
using test_support::RawResponse;
using test_support::RecordedRequest;

// Builds a successful head with a single header, so header parsing can be checked without a
// server.
platform::HttpResponseHead withHeader(const std::string& name, const std::string& value) {
    platform::HttpResponseHead head;
    head.status = 200;
    head.headers.add(name, value);
    return head;
}

TEST(HFClient, TokenComesFromTheFirstVariableThatIsSet) {
    using base::fs::Environment;
    EXPECT_EQ(HFClient::huggingFaceToken(
                  Environment::fromMap({{"HUGGING_FACE_HUB_TOKEN", "b"}, {"HUGGINGFACEHUB_API_TOKEN", "c"}})),
              std::optional<std::string>("b"));
    // Being set is what counts, not being non-empty: an empty HF_TOKEN still wins over a filled
    // variable after it, and the result is an engaged optional holding "". Only an environment
    // with none of the variables gives nullopt.
    EXPECT_EQ(HFClient::huggingFaceToken(Environment::fromMap({{"HF_TOKEN", ""}, {"HUGGING_FACE_HUB_TOKEN", "b"}})),
              std::optional<std::string>(""));
    EXPECT_FALSE(HFClient::huggingFaceToken(Environment::fromMap({})));
}

TEST(HFClient, NextPageFromTheLinkHeader) {
    struct Case {
        const char* link;
        std::optional<std::string> next;
    };
    // The address is whatever stands between the angle brackets, so the comma in "a,b" does not
    // split the header. The rel value is matched without regard to case, with or without quotes,
    // and may be one of several words, as in "prev next". A missing bracket or a target that is no
    // URL gives no next page rather than an error.
    const Case cases[] = {
        {"<https://h.example/p1>; rel=\"prev\", <https://h.example/p3>; rel=\"next\"", "https://h.example/p3"},
        {"<https://h.example/p2>; REL=\"Next\"", "https://h.example/p2"},
        {"<https://h.example/p2>; rel=\"prev next\"", "https://h.example/p2"},
        {"<https://h.example/a,b>; rel=next", "https://h.example/a,b"},
        {"<https://h.example/last>; rel=\"last\"", std::nullopt},
        {"https://h.example/p2; rel=next", std::nullopt},
        {"<https://h.example/p2; rel=next", std::nullopt},
        {"<not a url>; rel=next", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(HFClient::nextPageURL(withHeader("Link", c.link)), c.next) << c.link;
    EXPECT_FALSE(HFClient::nextPageURL(platform::HttpResponseHead{}));
}

TEST(HFClient, HtmlSniffingAndJsonValidation) {
    struct Case {
        std::string body;
        bool html;
    };
    // Leading whitespace is skipped and case ignored before the start of the body is compared. In
    // the last case 600 spaces push the tag out of the inspected window, so the body counts as not
    // HTML.
    const Case cases[] = {
        {"\n\n<!DOCTYPE HTML><html>", true},
        {"  <?xml version=\"1.0\"?>", true},
        {"<HTML lang=en>", true},
        {"[{\"type\":\"file\"}]", false},
        {"", false},
        {std::string(600, ' ') + "<html>", false},  // beyond the first 512 bytes
    };
    for (const auto& c : cases) EXPECT_EQ(HFClient::looksLikeHTML(bytesOf(c.body)), c.html) << c.body;

    EXPECT_NO_THROW(HFClient::validateJSONResponse(bytesOf("[]"), "p"));
    try {
        // The snippet kept in the error starts at the first visible character: the three leading
        // spaces are gone from detail().
        HFClient::validateJSONResponse(bytesOf("   <error>busy</error>"), "d/e");
        ADD_FAILURE();
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.kind(), DownloadError::Kind::htmlErrorResponse);
        EXPECT_EQ(e.detail(), "<error>busy</error>");
    }
    try {
        // The marker is 15 characters, so the body has 15 + 285 = 300 and the expected snippet 15
        // + 85 = 100: a long body is cut to its first 100 characters.
        HFClient::validateJSONResponse(bytesOf("<!DOCTYPE html>" + std::string(285, 'x')), "p");
        ADD_FAILURE();
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.detail(), "<!DOCTYPE html>" + std::string(85, 'x'));
    }
    // Not UTF-8: rejected only when it still looks like HTML, with an empty snippet.
    EXPECT_NO_THROW(HFClient::validateJSONResponse(bytesOf("\xff\xfe[1]"), "p"));
    try {
        HFClient::validateJSONResponse(bytesOf("<html>\xff"), "p");
        ADD_FAILURE();
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.detail(), "");
    }
}

TEST(HFClient, RetryAfterAsSecondsOrDate) {
    const auto now = std::chrono::system_clock::from_time_t(784111777);  // Sun, 06 Nov 1994 08:49:37 GMT
    struct Case {
        const char* value;
        std::optional<double> seconds;
    };
    // A number is taken as seconds and may have a fraction; a date is turned into its distance
    // from now, so 08:49:47 gives 10. Anything in the past, "-5" or 08:49:27, is raised to 0 so
    // that a caller never gets a negative wait. A leading space, free text or a zone other than
    // GMT gives nullopt.
    const Case cases[] = {
        {"120", 120.0},
        {"-5", 0.0},
        {"1.5", 1.5},
        {" 7", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:47 GMT", 10.0},
        {"Sun, 06 Nov 1994 08:49:27 GMT", 0.0},
        {"soon", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:47 PST", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = HFClient::retryAfter(withHeader("Retry-After", c.value), now);
        EXPECT_EQ(got.has_value(), c.seconds.has_value()) << c.value;
        // The expectation above does not stop the test on a mismatch, so both optionals are
        // checked before either is dereferenced.
        if (got && c.seconds) {
            EXPECT_NEAR(*got, *c.seconds, 1e-6) << c.value;
        }
    }
    EXPECT_FALSE(HFClient::retryAfter(platform::HttpResponseHead{}, now));
}

// Wraps the lister's entry points with a fixed repository and revision, so that a test states just
// the folder and the rules it cares about.
class TreeListingTest : public testing::HubTest {
protected:
    const std::string repo = "Corvenel/lister-coreml";

    // Returns the whole result, including refused entries and the repeated page. The default
    // include accepts every path; storable decides separately which names may be stored, and what
    // it turns down ends up in refused.
    HFTreeLister::Listing listing(
        const std::string& from = "", HFTreeLister::Include include = [](const std::string&, bool) { return true; },
        const HFTreeLister::PathRule& storable = isSafeRepoPath) {
        return HFTreeLister::listing(context, repo, "main", from, include,
                                     HFTreeLister::fetch(context, platform::HttpSessionConfig{}), storable);
    }
    // Returns the files alone, for tests that need neither the refused entries nor the repeated
    // page. It passes no storable rule, so listTree applies its own.
    std::vector<RemoteFile> list(
        const std::string& from = "", HFTreeLister::Include include = [](const std::string&, bool) { return true; }) {
        return HFTreeLister::listTree(context, repo, "main", from, include,
                                      HFTreeLister::fetch(context, platform::HttpSessionConfig{}));
    }
};

TEST_F(TreeListingTest, PagesAndDirectoriesDepthFirstInListingOrder) {
    hub.addFile(repo, "main", "a", test_support::bytesFile("1"));
    hub.addFile(repo, "main", "d/c", test_support::bytesFile("22"));
    hub.addFile(repo, "main", "d/e/f", test_support::bytesFile("333"));
    hub.addFile(repo, "main", "e", test_support::bytesFile("4444"));
    hub.addFile(repo, "main", "x/y", test_support::bytesFile("5"));
    // With one entry per page, the root needs four pages (a, d, e, x). The expected order puts d/c
    // and d/e/f before e, which shows that a folder is descended into before the rest of its
    // parent is listed.
    hub.setPageSize(1);
    const auto whole = listing();
    EXPECT_EQ(whole.files, (std::vector<RemoteFile>{{"a", 1}, {"d/c", 2}, {"d/e/f", 3}, {"e", 4}, {"x/y", 1}}));
    // The dereference is evaluated only when the expectation fails, and then the optional does
    // hold a value.
    EXPECT_FALSE(whole.repeatedPage) << *whole.repeatedPage;

    // The full listing above has already asked for "d"; without this the check for no requests
    // would fail.
    hub.clearRequests();
    // Refusing a folder prunes everything below it: d/c and d/e/f vanish and the folder's page is
    // not even requested.
    auto files = list("", [](const std::string& p, bool dir) { return !(dir && p == "d"); });
    EXPECT_EQ(files, (std::vector<RemoteFile>{{"a", 1}, {"e", 4}, {"x/y", 1}}));
    EXPECT_TRUE(hub.requestsFor(HubServer::treePath(repo, "main", "d")).empty());
}

TEST_F(TreeListingTest, FoldersAreAskedForByTheirOwnNamesAndTheCallersRuleDecidesWhatIsStored) {
    // "%41" in a folder's name must not reach the hub as "A", nor a space end
    // the address.
    hub.addFile(repo, "main", "my dir/50%41/f", test_support::bytesFile("1"));
    hub.addFile(repo, "main", "back\\slash", test_support::bytesFile("22"));
    const auto listed = listing();
    EXPECT_EQ(listed.files, (std::vector<RemoteFile>{{"my dir/50%41/f", 1}}));
    EXPECT_EQ(listed.refused, (std::vector<HFTreeLister::RefusedEntry>{{"back\\slash", "unsafe to store"}}));
    // This count has to be taken before the second listing, which asks for the same folder again.
    EXPECT_EQ(hub.requestsFor(HubServer::treePath(repo, "main", "my dir/50%41")).size(), 1u);

    // Same hub, looser rule: the name with a backslash moves from refused to files, so the lister
    // adds no check of its own against it.
    const auto anyName = listing(
        "", [](const std::string&, bool) { return true; }, [](std::string_view path) { return !path.empty(); });
    EXPECT_EQ(anyName.files, (std::vector<RemoteFile>{{"back\\slash", 2}, {"my dir/50%41/f", 1}}));
    EXPECT_TRUE(anyName.refused.empty());
}

TEST_F(TreeListingTest, EntriesWithoutIntegerSizeOrOfOtherTypes) {
    hub.setRoute(HubServer::treePath(repo, "main"), [](const RecordedRequest&) {
        return RawResponse{200,
                           {},
                           R"([{"type":"file","path":"a"},{"type":"file","path":"b","size":"12"},)"
                           R"({"type":"symlink","path":"c"},{"path":"d"},{"type":"file","path":"e","size":7}])"};
    });
    // A file whose size is missing or is a string stays in the list with -1, meaning the size is
    // unknown. The symlink "c" and the entry "d" without a type are dropped, leaving three of
    // five.
    EXPECT_EQ(list(), (std::vector<RemoteFile>{{"a", -1}, {"b", -1}, {"e", 7}}));
}

TEST_F(TreeListingTest, APageThatLinksToItselfEndsTheListingAndSaysSo) {
    hub.addFile(repo, "main", "a", test_support::bytesFile("1"));
    hub.setListingSelfLink(true);
    const auto cut = listing();
    EXPECT_EQ(cut.files, (std::vector<RemoteFile>{{"a", 1}}));
    EXPECT_EQ(cut.repeatedPage, hub.baseUrl() + HubServer::treePath(repo, "main"));
    // One request shows that the repeat is noticed from the link itself, before the page is
    // fetched a second time.
    EXPECT_EQ(hub.requestCount(), 1u);
    auto warnings = log->messages(base::LogLevel::warning);
    // Must stop the test on failure, since the next lines index the first warning. They check its
    // start and end separately because the port in the address varies.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("Pagination cursor for repo root repeats http://127.0.0.1:")) << warnings[0];
    EXPECT_TRUE(warnings[0].ends_with("; stopping after 1 page(s).")) << warnings[0];
}

TEST_F(TreeListingTest, AFailingPageReportsItsStatusAndIsAskedForAgainOnlyWhenThatMayHelp) {
    struct Case {
        const char* name;
        Fault fault;
        std::size_t pageRequests;                 // attempts at the failing page
        std::optional<DownloadError::Kind> kind;  // none: the listing succeeds
        int status = 0;
    };
    // A fault without repeating() hits one request, so the second attempt finds the real page and
    // the listing succeeds after 2. For 500, 408 and 503 the lister gives up after 4 attempts, and
    // a lasting 503 is reported as rateLimited instead of downloadFailed. The 404, the 401 and a
    // 200 with an unusable body would not improve by asking again, so they get a single request.
    const Case cases[] = {
        {"500 once", Fault::withStatus(500, "Internal Server Error"), 2, std::nullopt},
        {"408 once", Fault::withStatus(408, "Request Timeout"), 2, std::nullopt},
        {"503 once", Fault::withStatus(503, "busy", "2"), 2, std::nullopt},
        {"500 always", Fault::withStatus(500, "Internal Server Error").repeating(), 4,
         DownloadError::Kind::downloadFailed, 500},
        {"408 always", Fault::withStatus(408, "Request Timeout").repeating(), 4, DownloadError::Kind::downloadFailed,
         408},
        {"503 always", Fault::withStatus(503).repeating(), 4, DownloadError::Kind::rateLimited, 503},
        {"404 with a JSON body", Fault::withStatus(404, R"({"error":"Repository not found"})", "", "application/json"),
         1, DownloadError::Kind::downloadFailed, 404},
        {"401", Fault::withStatus(401, "Unauthorized"), 1, DownloadError::Kind::downloadFailed, 401},
        {"HTML with 200", Fault::html(200), 1, DownloadError::Kind::htmlErrorResponse},
        {"JSON that is no list", Fault::withStatus(200, "{\"error\":1}"), 1, DownloadError::Kind::invalidResponse},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case lists a folder of its own: a repeating fault stays on its page.
        const std::string folder = "case" + std::to_string(index++);
        const std::string page = HubServer::treePath(repo, "main", folder);
        hub.addFile(repo, "main", folder + "/f", test_support::bytesFile("1"));
        {
            // Emptied for each case, under its lock, so that the size checked below counts the
            // pauses of this case alone.
            std::lock_guard lock(waitsMutex);
            waits.clear();
        }
        hub.addFault(page, c.fault);
        // Copied out of the handler so that the request and wait counts are checked on success and
        // failure alike.
        std::optional<DownloadError> error;
        try {
            EXPECT_EQ(list(folder), (std::vector<RemoteFile>{{folder + "/f", 1}}));
        } catch (const DownloadError& e) {
            error = e;
        }
        EXPECT_EQ(hub.requestsFor(page).size(), c.pageRequests);
        // There is one pause between two attempts and none after the last: 4 requests give 3
        // waits, 1 request gives 0.
        EXPECT_EQ(waits.size(), c.pageRequests - 1);
        // Has to be an ASSERT: past it, an error implies that c.kind holds a value, which the code
        // below dereferences.
        ASSERT_EQ(error.has_value(), c.kind.has_value()) << (error ? error->what() : "listed");
        if (!error) continue;
        EXPECT_EQ(error->kind(), *c.kind);
        if (c.kind == DownloadError::Kind::downloadFailed) {
            EXPECT_EQ(error->httpStatus(), c.status);
            EXPECT_EQ(std::string(error->what()), "Failed to download the file list of " + folder +
                                                      ": The operation couldn\u2019t be completed. (HTTP error " +
                                                      std::to_string(c.status) + ".)");
        } else if (c.kind == DownloadError::Kind::rateLimited) {
            // The status is read through statusCode() for this kind, but through httpStatus() for
            // downloadFailed.
            EXPECT_EQ(error->statusCode(), c.status);
            EXPECT_EQ(error->detail(), "Rate limited while listing files in " + folder + " (HTTP 503)");
        }
    }
}

TEST_F(TreeListingTest, TheTokenGoesOnlyToTheHubOrigin) {
    context.token = "secret";
    hub.addFile(repo, "main", "a", test_support::bytesFile("1"));
    hub.addFile(repo, "main", "b", test_support::bytesFile("2"));
    hub.setPageSize(1);
    hub.setListingLinkBase(hub.otherOriginBaseUrl());  // the next page lives on another host
    // Both files arrive, so the link to the other origin is followed; what changes is that its
    // request carries no Authorization header.
    EXPECT_EQ(list().size(), 2u);
    auto reqs = hub.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].header("Authorization"), std::optional<std::string>("Bearer secret"));
    EXPECT_FALSE(reqs[1].header("Authorization"));
}

TEST_F(TreeListingTest, OfflineModeMakesNoRequest) {
    context.offline = true;
    try {
        list("d/e");
        ADD_FAILURE();
    } catch (const DownloadError& e) {
        EXPECT_STREQ(e.what(),
                     ("Ossavin offline mode: listTree(/api/models/" + repo + "/tree/main/d/e) blocked").c_str());
    }
    // The error comes before anything is sent, and its text names the API path that would have
    // been asked for.
    EXPECT_EQ(hub.requestCount(), 0u);
}

TEST_F(TreeListingTest, ListingsBeyondTheirLimitsAreRefused) {
    // Six folders deep, six files at the root, one page per entry.
    hub.addFile(repo, "main", "a/b/c/d/e/f/deep.bin", test_support::bytesFile("1"));
    for (int i = 0; i < 6; ++i) hub.addFile(repo, "main", "r" + std::to_string(i), test_support::bytesFile("1"));
    hub.setPageSize(1);
    struct Case {
        const char* name;
        std::function<void(DownloadLimits&)> limit;
        std::string message;
    };
    // Each limit is well below what the tree needs: six nested folders, seven files, and 13 pages
    // (seven for the root's entries and one for each of the six folders). The messages name the
    // root where the listing began, not the folder in which the limit was hit.
    const Case cases[] = {
        {"depth", [](DownloadLimits& l) { l.maxListingDepth = 4; },
         "Listing of repo root refused: folders nested deeper than 4"},
        {"pages", [](DownloadLimits& l) { l.maxListingPages = 5; }, "Listing of repo root refused: more than 5 pages"},
        {"entries", [](DownloadLimits& l) { l.maxListingEntries = 3; },
         "Listing of repo root refused: more than 3 entries"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Start from the defaults each time, so that just one limit is lowered per case.
        context.limits = DownloadLimits{};
        c.limit(context.limits);
        try {
            list();
            ADD_FAILURE() << "listed";
        } catch (const ListingLimitError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    // Within the limits the same tree lists whole.
    context.limits = DownloadLimits{};
    // Six files at the root plus deep.bin; folders are not part of the result.
    EXPECT_EQ(list().size(), 7u);

    // A page larger than allowed is refused by the transport.
    hub.setPageSize(0);
    context.limits.maxListingPageBytes = 100;
    try {
        list();
        ADD_FAILURE() << "listed";
    } catch (const platform::HttpError& e) {
        EXPECT_EQ(e.kind(), platform::HttpError::Code::dataLengthExceedsMaximum);
    }
}

TEST_F(TreeListingTest, APaginationLoopThroughFreshCursorsListsEachEntryOnce) {
    // Every page names the same two files and a "next" page with a new
    // cursor, five times over.
    hub.setRoute(HubServer::treePath(repo, "main"), [this](const RecordedRequest& r) {
        // Skips the seven characters of "cursor=", so "cursor=3" gives 3. The first request has no
        // query and counts as cursor 0.
        const int cursor = r.query.empty() ? 0 : std::stoi(r.query.substr(7));
        RawResponse response{200,
                             {{"Content-Type", "application/json"}},
                             R"([{"type":"file","path":"a","size":1},{"type":"file","path":"b","size":2}])"};
        // Cursors 0 to 3 link onwards and 4 does not, which makes five pages. As no address occurs
        // twice, the check for a repeated page cannot end this loop.
        if (cursor < 4)
            response.headers.emplace_back("Link", "<" + hub.baseUrl() + HubServer::treePath(repo, "main") +
                                                      "?cursor=" + std::to_string(cursor + 1) + ">; rel=\"next\"");
        return response;
    });
    EXPECT_EQ(list(), (std::vector<RemoteFile>{{"a", 1}, {"b", 2}}));
    // All five pages are fetched although four bring nothing new: entries are told apart by path,
    // and repeats do not stop the paging.
    EXPECT_EQ(hub.requestCount(), 5u);
}

TEST_F(TreeListingTest, AStallingListingIsCancelled) {
    hub.addFile(repo, "main", "a", test_support::bytesFile("1"));
    // One byte of the page every 50 ms, far below the minimum per window.
    hub.addFault(HubServer::treePath(repo, "main"), Fault::trickle(1, std::chrono::milliseconds(50)));
    // The stall window is measured on this clock, so 120 seconds can pass at once instead of in
    // real time.
    base::ManualClock clock;
    context.clock = &clock;
    context.limits.listingPageAttempts = 1;  // the stalled attempt is the last
    // Runs as a task because list() blocks until it fails, while this thread has to move the
    // clock.
    base::Task<std::vector<RemoteFile>> task([&] { return list(); });
    // The clock may move only once the hub has the request; advanced earlier, the time could pass
    // before the listing is under way.
    ASSERT_TRUE(testing::pollUntil([&] { return hub.requestCount() == 1; }));
    clock.advance(std::chrono::seconds(120));
    try {
        // The exception thrown inside the task comes out here, on the test's own thread.
        task.wait();
        ADD_FAILURE() << "listed";
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.kind(), DownloadError::Kind::stalled);
    }
    EXPECT_TRUE(
        log->contains("Listing /api/models/" + repo + "/tree/main stalled (<1048576 bytes in 120s); cancelling."));
}

TEST_F(TreeListingTest, OddEntriesAreSkippedWithAnEscapedWarning) {
    const std::string longName(300, 'n');
    hub.setRoute(HubServer::treePath(repo, "main"), [&](const RecordedRequest&) {
        return RawResponse{200,
                           {{"Content-Type", "application/json"}},
                           R"([{"type":"file","path":"a.json","size":1},)"
                           R"({"type":"file","path":")" +
                               longName +
                               R"(","size":1},)"
                               R"({"type":"file","path":"huge.bin","size":9223372036854775807},)"
                               R"({"type":"file","path":"../\u001b[2J\nfake line","size":1},)"
                               R"({"type":"file","path":"a.json","size":1}])"};
    });
    EXPECT_EQ(list(), (std::vector<RemoteFile>{{"a.json", 1}}));
    // The listing names what it skipped for a caller that needs every file.
    EXPECT_EQ(listing().refused, (std::vector<HFTreeLister::RefusedEntry>{
                                     {longName, "name too long"},
                                     {"huge.bin", "size 9223372036854775807 beyond 1099511627776 bytes"},
                                     {"../\x1b[2J\nfake line", "unsafe to store"}}));
    EXPECT_TRUE(log->contains("Skipping listed path (name too long): " + longName));
    EXPECT_TRUE(log->contains("Skipping listed path (size 9223372036854775807 beyond 1099511627776 bytes): huge.bin"));
    EXPECT_TRUE(log->contains("Skipping listed path (unsafe to store): ../\\x1b[2J\\x0afake line"));
    EXPECT_TRUE(log->contains("Skipping path listed twice: a.json"));
    // With no raw escape or newline in the log, a listed name cannot start a line of its own or
    // drive a terminal.
    for (const auto& m : log->messages()) EXPECT_EQ(m.find_first_of("\x1b\n"), std::string::npos) << m;
}

TEST(RepoPaths, OnlyPlainRelativePathsAreSafe) {
    // Dots matter only when they make up a whole component, so "..a" and "a..b" pass.
    for (const char* p : {"a", "a/b.json", "Encoder.mlmodelc/weights/weight.bin", "..a/b", "a..b"})
        EXPECT_TRUE(isSafeRepoPath(p)) << p;
    // Empty components are refused wherever they occur: at the start ("/etc/passwd"), in the
    // middle ("a//b") and at the end ("a/").
    for (const char* p : {"", "/etc/passwd", "../x", "a/../../x", "a/./b", "a//b", "a\\b", "a/", "."})
        EXPECT_FALSE(isSafeRepoPath(p)) << p;
    // The explicit length keeps the NUL in the string. Without it the string would end at "a",
    // which is a safe path.
    EXPECT_FALSE(isSafeRepoPath(std::string("a\0b", 3)));
}

}  // namespace
}  // namespace ossavin
