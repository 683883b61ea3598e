#include "ossavin/download/hf_client.h"
#include "ossavin/download/hf_tree_lister.h"

#include "hub_fixture.h"

#include "ossavin/download/download_types.h"

namespace ossavin {
namespace {

using test_support::Fault;
using test_support::HubServer;
using test_support::RawResponse;
using test_support::RecordedRequest;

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
    EXPECT_EQ(HFClient::huggingFaceToken(Environment::fromMap({{"HF_TOKEN", ""}, {"HUGGING_FACE_HUB_TOKEN", "b"}})),
              std::optional<std::string>(""));
    EXPECT_FALSE(HFClient::huggingFaceToken(Environment::fromMap({})));
}

TEST(HFClient, NextPageFromTheLinkHeader) {
    struct Case {
        const char* link;
        std::optional<std::string> next;
    };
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
        HFClient::validateJSONResponse(bytesOf("   <error>busy</error>"), "d/e");
        ADD_FAILURE();
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.kind(), DownloadError::Kind::htmlErrorResponse);
        EXPECT_EQ(e.detail(), "<error>busy</error>");
    }
    try {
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
        if (got && c.seconds) {
            EXPECT_NEAR(*got, *c.seconds, 1e-6) << c.value;
        }
    }
    EXPECT_FALSE(HFClient::retryAfter(platform::HttpResponseHead{}, now));
}

class TreeListingTest : public testing::HubTest {
protected:
    const std::string repo = "Corvenel/lister-coreml";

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
    hub.setPageSize(1);
    EXPECT_EQ(list(), (std::vector<RemoteFile>{{"a", 1}, {"d/c", 2}, {"d/e/f", 3}, {"e", 4}, {"x/y", 1}}));

    hub.clearRequests();
    auto files = list("", [](const std::string& p, bool dir) { return !(dir && p == "d"); });
    EXPECT_EQ(files, (std::vector<RemoteFile>{{"a", 1}, {"e", 4}, {"x/y", 1}}));
    EXPECT_TRUE(hub.requestsFor(HubServer::treePath(repo, "main", "d")).empty());
}

TEST_F(TreeListingTest, EntriesWithoutIntegerSizeOrOfOtherTypes) {
    hub.setRoute(HubServer::treePath(repo, "main"), [](const RecordedRequest&) {
        return RawResponse{200,
                           {},
                           R"([{"type":"file","path":"a"},{"type":"file","path":"b","size":"12"},)"
                           R"({"type":"symlink","path":"c"},{"path":"d"},{"type":"file","path":"e","size":7}])"};
    });
    EXPECT_EQ(list(), (std::vector<RemoteFile>{{"a", -1}, {"b", -1}, {"e", 7}}));
}

TEST_F(TreeListingTest, APageThatLinksToItselfEndsTheListing) {
    hub.addFile(repo, "main", "a", test_support::bytesFile("1"));
    hub.setListingSelfLink(true);
    EXPECT_EQ(list(), (std::vector<RemoteFile>{{"a", 1}}));
    EXPECT_EQ(hub.requestCount(), 1u);
    auto warnings = log->messages(base::LogLevel::warning);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("Pagination cursor for repo root repeats http://127.0.0.1:")) << warnings[0];
    EXPECT_TRUE(warnings[0].ends_with("; stopping after 1 page(s).")) << warnings[0];
}

TEST_F(TreeListingTest, FailuresOfAPage) {
    hub.addFile(repo, "main", "d/e/f", test_support::bytesFile("1"));
    hub.addFault(HubServer::treePath(repo, "main", "d/e"), Fault::withStatus(503));
    try {
        list();
        ADD_FAILURE();
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.kind(), DownloadError::Kind::rateLimited);
        EXPECT_EQ(e.statusCode(), 503);
        EXPECT_EQ(e.detail(), "Rate limited while listing files in d/e (HTTP 503)");
    }
    hub.addFault(HubServer::treePath(repo, "main"), Fault::html(200));
    try {
        list();
        ADD_FAILURE();
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.kind(), DownloadError::Kind::htmlErrorResponse);
    }
    hub.addFault(HubServer::treePath(repo, "main"), Fault::withStatus(200, "{\"error\":1}"));
    try {
        list();
        ADD_FAILURE();
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.kind(), DownloadError::Kind::invalidResponse);
    }
}

TEST_F(TreeListingTest, TheTokenGoesOnlyToTheHubOrigin) {
    context.token = "secret";
    hub.addFile(repo, "main", "a", test_support::bytesFile("1"));
    hub.addFile(repo, "main", "b", test_support::bytesFile("2"));
    hub.setPageSize(1);
    hub.setListingLinkBase(hub.otherOriginBaseUrl());  // the next page lives on another host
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
    EXPECT_EQ(hub.requestCount(), 0u);
}

TEST(RepoPaths, OnlyPlainRelativePathsAreSafe) {
    for (const char* p : {"a", "a/b.json", "Encoder.mlmodelc/weights/weight.bin", "..a/b", "a..b"})
        EXPECT_TRUE(isSafeRepoPath(p)) << p;
    for (const char* p : {"", "/etc/passwd", "../x", "a/../../x", "a/./b", "a//b", "a\\b", "a/", "."})
        EXPECT_FALSE(isSafeRepoPath(p)) << p;
    EXPECT_FALSE(isSafeRepoPath(std::string("a\0b", 3)));
}

}  // namespace
}  // namespace ossavin
