// The repository installer against the loopback hub: selection, paging,
// resumed and retried transfers, stalls, digests and the receipt that is
// written only after the last file.

#include "local_engine/installer/variant_installer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/concurrency/task.h"
#include "base/json/parse.h"
#include "base/time/manual_clock.h"
#include "local_engine/installer/install_error.h"
#include "local_engine/installer/install_receipt.h"
#include "platform/crypto/sha256.h"
#include "support/hub_server/hub_server.h"

namespace vantoril::local {
namespace {

namespace fs = std::filesystem;
using test_support::Fault;
using test_support::HubServer;
using test_support::patternBytes;
using test_support::patternFile;

const std::string kRepo = "owner/model";
const std::string kRevision = "r1";

// A file that cannot be opened reads as an empty string, so a missing file fails the comparison in
// the caller instead of throwing here. Binary mode keeps the bytes as they are.
std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A string as JSON text: quotes, backslashes and control bytes escaped.
std::string jsonQuoted(const std::string& text) {
    std::string out = "\"";
    // The bytes are taken as unsigned because a signed char would make UTF-8 bytes negative, and
    // they would then pass the test for control bytes. As it is, bytes from 0x80 up are copied
    // through unchanged.
    for (const unsigned char c : text) {
        if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
            continue;
        }
        if (c == '"' || c == '\\') out += '\\';
        out += static_cast<char>(c);
    }
    return out + "\"";
}

std::string sha256Of(const std::string& text) {
    // The span only views the text, which lives until the digest has been returned.
    return platform::sha256Hex(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Each test gets its own hub and its own folder, and the installer is steered through the context:
// where it downloads from, where it writes and how it waits. Tests change the context or plant
// faults on the hub before they install, then judge by the files on disk, the requests the hub
// recorded and the waits.
class VariantInstallerTest : public ::testing::Test {
protected:
    HubServer hub;
    fs::path root;
    fs::path into;
    // Guards waits, since the sleeper runs on whatever thread installs, and one test installs in a
    // background task while it reads the list.
    std::mutex waitsMutex;
    std::vector<double> waits;
    ossavin::DownloadContext context;

    void SetUp() override {
        // The process number and test name keep tests that run in parallel out of each other's
        // folders. Removing the folder first clears what an aborted run may have left.
        root = fs::temp_directory_path() / ("local-installer-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        into = root / "Models/model";
        context.baseURL = hub.baseUrl();
        context.modelsRoot = root / "Models";
        context.temporaryDirectory = root / "tmp";
        // Retries do not really pause. The length asked for is recorded, so the tests can check
        // the delay itself without spending it.
        context.sleeper = [this](double seconds) {
            std::lock_guard lock(waitsMutex);
            waits.push_back(seconds);
        };
        // Each file has its own size and pattern number, so mixed-up contents would show. The file
        // under "dirty" is there to catch a selection that compares plain prefixes, since "dirty"
        // also begins with "dir".
        hub.addFile(kRepo, kRevision, "a.bin", patternFile(3000, 1));
        hub.addFile(kRepo, kRevision, "dir/b.bin", patternFile(5000, 2));
        hub.addFile(kRepo, kRevision, "dir/c/d.bin", patternFile(700, 3));
        hub.addFile(kRepo, kRevision, "dirty/z.bin", patternFile(10, 4));
    }
    void TearDown() override { fs::remove_all(root); }

    // A new installer is built on each call, so a clock or token that a test puts into the context
    // beforehand takes effect.
    HuggingFaceVariantInstaller installer() const { return HuggingFaceVariantInstaller(context); }

    fs::path receiptFile() const { return into / ".vantoril-receipts/local-model.json"; }
    // The receipt is checked against "a.bin,dir", although install() passes "dir" first. The
    // selection is thus recorded in sorted order, and the order of the request makes no
    // difference.
    bool installed() const { return hasValidReceipt(receiptFile(), kRepo, kRevision, "a.bin,dir", into); }

    std::vector<double> recordedWaits() {
        std::lock_guard lock(waitsMutex);
        return waits;
    }
    // Counts every request for the file, retries and resumed ranges included.
    std::size_t fileRequests(const std::string& path) const {
        return hub.requestsFor(HubServer::resolvePath(kRepo, kRevision, path)).size();
    }

    void install(const InstallProgress& progress = {}) {
        installer().install(kRepo, kRevision, {"dir", "a.bin"}, "local-model", into, progress);
    }
};

TEST_F(VariantInstallerTest, InstallsTheSelectionAcrossPagesAndWritesItsReceipt) {
    // With one entry per page, the installer has to follow the next links to see the whole
    // listing. Stopping after the first page would lose files.
    hub.setPageSize(1);
    std::vector<std::pair<double, std::string>> reports;
    install([&](double fraction, const std::string& message) { reports.emplace_back(fraction, message); });

    EXPECT_EQ(readAll(into / "a.bin"), patternBytes(3000, 1));
    EXPECT_EQ(readAll(into / "dir/b.bin"), patternBytes(5000, 2));
    EXPECT_EQ(readAll(into / "dir/c/d.bin"), patternBytes(700, 3));
    // "dir" selects dir/... but not dirty/...
    EXPECT_FALSE(fs::exists(into / "dirty"));
    EXPECT_EQ(fileRequests("dirty/z.bin"), 0u);
    EXPECT_TRUE(installed());
    // Data is collected under the ".partial" name and appears under the final name when complete,
    // so no partial name may remain after success.
    for (const char* partial : {"a.bin.partial", "dir/b.bin.partial", "dir/c/d.bin.partial"})
        EXPECT_FALSE(fs::exists(into / partial)) << partial;

    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front(), std::make_pair(0.0, std::string("Checking model files")));
    EXPECT_EQ(reports.back(), std::make_pair(1.0, std::string("Model files verified")));
    // The fraction may stay level between reports but must not go back, even where the work passes
    // from one file to the next.
    double last = 0;
    for (const auto& [fraction, message] : reports) {
        EXPECT_GE(fraction, last) << message;
        last = fraction;
    }
    EXPECT_NE(std::find_if(reports.begin(), reports.end(),
                           [](const auto& r) { return r.second == "Downloading 3 of 3 files"; }),
              reports.end());

    // A second install finds every file intact and downloads nothing.
    hub.clearRequests();
    install();
    for (const char* path : {"a.bin", "dir/b.bin", "dir/c/d.bin"}) EXPECT_EQ(fileRequests(path), 0u) << path;
    EXPECT_TRUE(installed());
}

TEST_F(VariantInstallerTest, ShortAndFailedTransfersAreResumedAndRetried) {
    struct Case {
        const char* name;
        Fault fault;
        std::vector<double> waits;
    };
    // Each fault strikes once, so the second request succeeds and one wait is recorded. The plain
    // delay is 1 s; a Retry-After of 3 replaces it.
    const Case cases[] = {
        {"body cut short", Fault::cutAfter(1200), {1.0}},
        {"503 with Retry-After", Fault::withStatus(503, "busy", "3"), {3.0}},
        {"connection dropped", Fault::drop(), {1.0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The files of the previous case have to go, or the installer would find them intact and
        // not run into the new fault.
        fs::remove_all(root);
        waits.clear();
        hub.clearRequests();
        hub.addFault(HubServer::resolvePath(kRepo, kRevision, "dir/b.bin"), c.fault);
        install();
        EXPECT_EQ(readAll(into / "dir/b.bin"), patternBytes(5000, 2));
        EXPECT_TRUE(installed());
        EXPECT_EQ(recordedWaits(), c.waits);
    }
    // The cut transfer was continued from where it ended, not restarted.
    fs::remove_all(root);
    hub.clearRequests();
    hub.addFault(HubServer::resolvePath(kRepo, kRevision, "dir/b.bin"), Fault::cutAfter(1200));
    install();
    const auto requests = hub.requestsFor(HubServer::resolvePath(kRepo, kRevision, "dir/b.bin"));
    // The first request asks for the whole file. It breaks off after 1200 bytes, and the second
    // asks for the rest from offset 1200; ASSERT_GE guards the two index accesses.
    ASSERT_GE(requests.size(), 2u);
    EXPECT_FALSE(requests[0].header("Range"));
    EXPECT_EQ(requests[1].header("Range"), "bytes=1200-");
}

TEST_F(VariantInstallerTest, AStalledTransferIsRetriedFromItsPartialFile) {
    // The clock is declared before the task that uses it through the context, so it is still alive
    // when the task ends.
    base::ManualClock clock;
    context.clock = &clock;
    // The server sends 100 bytes and then holds back the next for an hour, far longer than the
    // test runs, so only the installer's own stall check can end the transfer.
    hub.addFault(HubServer::resolvePath(kRepo, kRevision, "dir/b.bin"), Fault::trickle(100, std::chrono::hours(1)));
    base::Task<void> task([&] { install(); });
    const fs::path partial = into / "dir/b.bin.partial";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The size is -1 while the file does not exist, so this waits for creation and for the 100
    // bytes alike. The limit is in real time because the bytes come over a real connection.
    while (fileSizeOrMinusOne(partial) < 100 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(fileSizeOrMinusOne(partial), 100);
    // Windows pass on the test's clock: the one in which the 100 bytes came,
    // then one without a byte, which stalls the transfer; the retry (with no
    // fault left) finishes the file. The clock stops as soon as the installer
    // waits before its retry, so no advance can reach the retry's own window
    // however slowly the machine serves it.
    const std::string file = HubServer::resolvePath(kRepo, kRevision, "dir/b.bin");
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!task.isDone() && recordedWaits().empty() && std::chrono::steady_clock::now() < limit) {
        clock.advance(std::chrono::seconds(46));
        // The real pause after each advance gives the installing thread a chance to notice the new
        // time before the next one.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Waiting also passes on an error from the install, so a failed retry fails the test here.
    task.wait();
    ASSERT_FALSE(recordedWaits().empty());
    EXPECT_EQ(recordedWaits().front(), 1.0);
    EXPECT_EQ(readAll(into / "dir/b.bin"), patternBytes(5000, 2));
    const auto requests = hub.requestsFor(file);
    ASSERT_GE(requests.size(), 2u);
    // The 100 bytes received before the stall are kept, and the retry asks for the file from
    // offset 100.
    EXPECT_EQ(requests[1].header("Range"), "bytes=100-");
    EXPECT_TRUE(installed());
}

TEST_F(VariantInstallerTest, AFailedFileLeavesNoReceipt) {
    // The install did get earlier files, yet without its receipt the model
    // does not count as installed; an older receipt is left as it was.
    hub.addFault(HubServer::resolvePath(kRepo, kRevision, "dir/c/d.bin"), Fault::withStatus(404));
    try {
        install();
        ADD_FAILURE() << "a missing file was accepted";
    } catch (const HuggingFaceInstallError& e) {
        EXPECT_EQ(e.kind(), HuggingFaceInstallError::Kind::httpStatus);
        EXPECT_STREQ(e.what(), "The model registry returned HTTP 404.");
    }
    // Files already complete stay on disk after the failure; it is the missing receipt that keeps
    // the model from counting as installed.
    EXPECT_EQ(readAll(into / "a.bin"), patternBytes(3000, 1));
    EXPECT_FALSE(fs::exists(receiptFile()));
    EXPECT_FALSE(installed());
    EXPECT_TRUE(recordedWaits().empty()) << "a missing file is not retried";
}

TEST_F(VariantInstallerTest, AFailingListingNamesItsStatusAndIsRetriedOnlyWhenThatMayHelp) {
    struct Case {
        const char* name;
        Fault fault;
        std::size_t listingRequests;
        std::string message;  // empty: the install succeeds
    };
    // Four requests are the first try and three retries, and two are one failure and one success.
    // A 408 is retried like a server error although it is a 4xx status, while 404 and 401 end the
    // install at the first answer.
    const Case cases[] = {
        {"500 once", Fault::withStatus(500, "Internal Server Error"), 2, ""},
        {"500 always", Fault::withStatus(500, "Internal Server Error").repeating(), 4,
         "The model registry returned HTTP 500."},
        {"408 always", Fault::withStatus(408, "Request Timeout").repeating(), 4,
         "The model registry returned HTTP 408."},
        {"404", Fault::withStatus(404, R"({"error":"Repository not found"})", "", "application/json"), 1,
         "The model registry returned HTTP 404."},
        {"401", Fault::withStatus(401, "Unauthorized"), 1, "The model registry returned HTTP 401."},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A repository per case: a repeating fault stays on its listing.
        const std::string repository = "owner/case" + std::to_string(index++);
        hub.addFile(repository, kRevision, "a.bin", patternFile(30, 1));
        hub.addFault(HubServer::treePath(repository, kRevision), c.fault);
        // The message stays empty when nothing is thrown, so the one comparison below catches both
        // an unexpected error and an unexpected success.
        std::string message;
        try {
            installer().install(repository, kRevision, {"a.bin"}, "local-model", root / repository);
        } catch (const HuggingFaceInstallError& e) {
            EXPECT_EQ(e.kind(), HuggingFaceInstallError::Kind::httpStatus);
            message = e.what();
        }
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(hub.requestsFor(HubServer::treePath(repository, kRevision)).size(), c.listingRequests);
        // The file exists exactly in the case that succeeds: without a listing no file is fetched.
        EXPECT_EQ(fs::exists(root / repository / "a.bin"), c.message.empty());
    }
}

TEST_F(VariantInstallerTest, LargeFileDigestsAreVerified) {
    const std::string good = patternBytes(3000, 1);
    // The route replaces the hub's own listing, while the file itself still comes from the hub.
    // The handler keeps a copy of oid because it runs after this call has returned. The digest
    // that counts is the one under "lfs", not the outer "oid".
    auto listing = [&](const std::string& oid) {
        hub.setRoute(HubServer::treePath(kRepo, kRevision), [oid](const test_support::RecordedRequest&) {
            test_support::RawResponse response;
            response.headers = {{"Content-Type", "application/json"}};
            response.body =
                R"([{"type":"file","path":"a.bin","size":3000,"oid":"x","lfs":{"oid":")" + oid + R"(","size":3000}}])";
            return response;
        });
    };
    // The digest has the full 64 digits but does not belong to the served bytes, so the failure
    // comes from the comparison and not from the format.
    listing(std::string(64, '0'));
    try {
        installer().install(kRepo, kRevision, {"a.bin"}, "a", into);
        ADD_FAILURE() << "a wrong digest was accepted";
    } catch (const HuggingFaceInstallError& e) {
        EXPECT_EQ(e.kind(), HuggingFaceInstallError::Kind::checksumMismatch);
        EXPECT_STREQ(e.what(), "Downloaded model file failed verification: a.bin.");
    }
    // The rejected bytes must not survive under either name. A leftover partial file could be
    // resumed by the next install and carry the bad content along.
    EXPECT_FALSE(fs::exists(into / "a.bin"));
    EXPECT_FALSE(fs::exists(into / "a.bin.partial"));
    EXPECT_FALSE(fs::exists(into / ".vantoril-receipts/a.json"));
    EXPECT_EQ(fileRequests("a.bin"), 1u) << "a digest mismatch is not retried";

    // A present file of the right size but another digest is replaced.
    fs::create_directories(into);
    // This file has the expected 3000 bytes, so a check of the size alone would accept it; only
    // the digest tells it apart. The temporary stream closes at the end of the statement, before
    // the install reads the file.
    std::ofstream(into / "a.bin", std::ios::binary) << std::string(3000, 'x');
    listing(sha256Of(good));
    installer().install(kRepo, kRevision, {"a.bin"}, "a", into);
    EXPECT_EQ(readAll(into / "a.bin"), good);
    EXPECT_TRUE(hasValidReceipt(into / ".vantoril-receipts/a.json", kRepo, kRevision, "a.bin", into));
}

TEST_F(VariantInstallerTest, AListingWhosePagingComesBackToAPageFailsAndInstallsNothing) {
    // One entry per page, and every page names itself as the next one: the
    // listing cannot be had whole, so nothing is installed from its part.
    hub.setPageSize(1);
    hub.setListingSelfLink(true);
    struct Case {
        const char* name;
        std::function<void()> run;
        std::string firstPage;  // the folder's first page, the one named again
        fs::path receipt;
    };
    // All three ways to read a listing are tried, since each must refuse a partial one. The
    // listing alone writes no receipt, so its receipt path is left empty and the check for it is
    // skipped.
    const Case cases[] = {
        {"selected paths", [&] { install(); }, HubServer::treePath(kRepo, kRevision), receiptFile()},
        {"subdirectory", [&] { installer().installSubdirectory(kRepo, kRevision, "dir", into); },
         HubServer::treePath(kRepo, kRevision, "dir"), into / "dir/.vantoril-model.json"},
        {"listing alone",
         [&] { installer().listFiles(kRepo, kRevision, "dir"); },
         HubServer::treePath(kRepo, kRevision, "dir"),
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        hub.clearRequests();
        try {
            c.run();
            ADD_FAILURE() << "a listing cut short was taken as complete";
        } catch (const HuggingFaceInstallError& e) {
            EXPECT_EQ(e.kind(), HuggingFaceInstallError::Kind::repeatedPaginationURL);
            EXPECT_STREQ(e.what(), "The model registry returned a repeated pagination cursor.");
            // The error names the address that came round again. The prefix comparison leaves room
            // for query parameters after the path.
            EXPECT_TRUE(e.subject().starts_with(hub.baseUrl() + c.firstPage)) << e.subject();
        }
        EXPECT_EQ(hub.requestsFor(c.firstPage).size(), 1u) << "the repeated page is not asked for again";
        // The first page did name a file, but downloads may begin only after the whole listing has
        // been read, so no file is requested.
        for (const char* path : {"a.bin", "dir/b.bin", "dir/c/d.bin"}) EXPECT_EQ(fileRequests(path), 0u) << path;
        if (!c.receipt.empty()) EXPECT_FALSE(fs::exists(c.receipt));
    }
    EXPECT_FALSE(installed());
}

TEST_F(VariantInstallerTest, AListingWithAnEntryThatCannotBeStoredFailsAndInstallsNothing) {
    // The folder "dir" lists its own files and one entry the installer cannot
    // store: leaving it out would install the model without it.
    const auto listDir = [&](const std::string& page) {
        hub.setRoute(HubServer::treePath(kRepo, kRevision, "dir"), [page](const test_support::RecordedRequest&) {
            return test_support::RawResponse{200, {{"Content-Type", "application/json"}}, page};
        });
    };
    struct Entry {
        const char* name;
        std::string type;
        std::string path;
        std::int64_t size;
    };
    // Each entry breaks one rule. The NUL name needs its explicit length of 10, since the text
    // would otherwise end at the zero byte and become the harmless "dir/x". "dir/.." is listed as
    // a directory, so folder entries are checked as well as files. The last size is 2^40 + 1, one
    // byte over the limit.
    const Entry entries[] = {
        {"absolute path", "file", "/dir/x.bin", 1},
        {"empty segment", "file", "dir//x.bin", 1},
        {"dot segment", "file", "dir/./x.bin", 1},
        {"dot-dot segment", "file", "dir/../../x.bin", 1},
        {"dot-dot folder", "directory", "dir/..", 0},
        {"NUL byte", "file", std::string("dir/x\0.bin", 10), 1},
        {"name over 255 bytes", "file", "dir/" + std::string(256, 'n'), 1},
        {"size over 1 TiB", "file", "dir/huge.bin", (std::int64_t{1} << 40) + 1},
    };
    struct Run {
        const char* name;
        std::function<void()> run;
        fs::path receipt;
    };
    const Run runs[] = {
        {"selected paths", [&] { install(); }, receiptFile()},
        {"subdirectory", [&] { installer().installSubdirectory(kRepo, kRevision, "dir", into); },
         into / "dir/.vantoril-model.json"},
        {"listing alone", [&] { installer().listFiles(kRepo, kRevision, "dir"); }, {}},
    };
    for (const auto& entry : entries) {
        // Two valid entries come before the bad one, so passing over the bad entry would leave a
        // plausible but incomplete listing. The path goes through jsonQuoted so that the NUL byte
        // arrives as valid JSON and is refused for the name itself.
        const std::string page = R"([{"type":"file","path":"dir/b.bin","size":5000},)"
                                 R"({"type":"directory","path":"dir/c"},{"type":")" +
                                 entry.type + R"(","path":)" + jsonQuoted(entry.path) + R"(,"size":)" +
                                 std::to_string(entry.size) + "}]";
        listDir(page);
        for (const auto& r : runs) {
            SCOPED_TRACE(std::string(entry.name) + ", " + r.name);
            fs::remove_all(root);
            hub.clearRequests();
            try {
                r.run();
                ADD_FAILURE() << "a listing without an entry it named was taken as complete";
            } catch (const HuggingFaceInstallError& e) {
                EXPECT_EQ(e.kind(), HuggingFaceInstallError::Kind::unsafePath);
                EXPECT_STREQ(e.what(), "The model registry returned an unsafe file path.");
                // The subject is the path exactly as listed, NUL byte included, not a cleaned form
                // of it.
                EXPECT_EQ(e.subject(), entry.path);
            }
            // Even "a.bin", which lies outside the bad folder, is not fetched: the listings are
            // checked in full before the first download.
            for (const char* path : {"a.bin", "dir/b.bin", "dir/c/d.bin"}) EXPECT_EQ(fileRequests(path), 0u) << path;
            if (!r.receipt.empty()) EXPECT_FALSE(fs::exists(r.receipt));
        }
    }
    EXPECT_FALSE(installed());

    // The boundaries themselves are stored: a name of 255 bytes, a size of
    // exactly 1 TiB (listed only, never fetched).
    const std::string page = R"([{"type":"file","path":"dir/)" + std::string(255, 'n') +
                             R"(","size":1},{"type":"file","path":"dir/huge.bin","size":)" +
                             std::to_string(std::int64_t{1} << 40) + "}]";
    listDir(page);
    // The page lists the long name first, but "dir/huge.bin" is expected first: the result is
    // sorted by path, and 'h' comes before 'n'. No entry has an "lfs" part, so the digests are
    // absent.
    EXPECT_EQ(installer().listFiles(kRepo, kRevision, "dir"),
              (std::vector<RepositoryManifestEntry>{{"dir/huge.bin", std::int64_t{1} << 40, std::nullopt},
                                                    {"dir/" + std::string(255, 'n'), 1, std::nullopt}}));
}

TEST_F(VariantInstallerTest, NamesWithBackslashesSpacesPercentSignsAndOtherLettersInstallUnderThoseNames) {
    // On Linux all of these are ordinary characters of a file name. The last
    // file lies in a folder whose own name holds them, so the folder's
    // listing page is asked for by that name too. "%41" and "%2F" stay as
    // they are: nothing is decoded.
    const std::vector<std::string> names = {
        "odd/back\\slash.bin", "odd/with space.bin",    "odd/100%.bin",
        "odd/a%2Fb.bin",       "odd/mod\xc3\xa8le.bin", "odd/Ordner \xc3\xa4\\%41/w.bin",
    };
    // Size and pattern follow the index, so names[1] has 101 bytes of pattern 11, which the repair
    // step below relies on.
    for (std::size_t i = 0; i < names.size(); ++i)
        hub.addFile(kRepo, kRevision, names[i], patternFile(100 + i, 10 + i));

    struct Run {
        const char* name;
        std::function<void()> run;
        fs::path receipt;
    };
    const Run runs[] = {
        {"selected paths", [&] { installer().install(kRepo, kRevision, {"odd"}, "odd-names", into); },
         into / ".vantoril-receipts/odd-names.json"},
        {"subdirectory", [&] { installer().installSubdirectory(kRepo, kRevision, "odd", into); },
         into / "odd/.vantoril-model.json"},
    };
    for (const auto& r : runs) {
        SCOPED_TRACE(r.name);
        fs::remove_all(root);
        hub.clearRequests();
        r.run();
        for (std::size_t i = 0; i < names.size(); ++i)
            EXPECT_EQ(readAll(into / names[i]), patternBytes(100 + i, 10 + i)) << names[i];
        // Decoding "%2F" would turn "a%2Fb.bin" into a file "b.bin" inside a folder "a", so that
        // path must not exist.
        EXPECT_FALSE(fs::exists(into / "odd/a/b.bin"));

        // The receipt names every file exactly as listed, and reads back.
        const base::json::Value receipt = base::json::parse(readAll(r.receipt));
        std::vector<std::string> recorded;
        for (const auto& file : receipt.find("files")->asArray()) recorded.push_back(file.find("path")->asString());
        // Both lists are sorted because only the set of names matters here, not the order in which
        // the receipt holds them.
        std::sort(recorded.begin(), recorded.end());
        std::vector<std::string> listed = names;
        std::sort(listed.begin(), listed.end());
        EXPECT_EQ(recorded, listed);
        // The same selection, "odd", and the same root serve both kinds of install; only the place
        // of the receipt differs.
        const auto installed = [&] { return hasValidReceipt(r.receipt, kRepo, kRevision, "odd", into); };
        EXPECT_TRUE(installed());

        // Installing again finds every file in place; a file the user lost
        // is noticed and fetched again under its name.
        hub.clearRequests();
        r.run();
        for (const auto& name : names) EXPECT_EQ(fileRequests(name), 0u) << name;
        // The receipt itself is untouched, so the false answer below shows that validity also
        // depends on the files being present on disk.
        fs::remove(into / names[1]);
        EXPECT_FALSE(installed());
        r.run();
        EXPECT_EQ(fileRequests(names[1]), 1u);
        EXPECT_EQ(readAll(into / names[1]), patternBytes(101, 11));
        EXPECT_TRUE(installed());
    }
}

TEST_F(VariantInstallerTest, RequestsAreCheckedBeforeAnyNetworkAccess) {
    struct Case {
        const char* name;
        std::string revision;
        std::vector<std::string> paths;
        std::string receipt;
        HuggingFaceInstallError::Kind kind;
    };
    // The order of the checks shows in the pair with receipt name "a.b": with no paths the empty
    // selection is reported, and with a path the same name is refused as unsafe.
    const Case cases[] = {
        {"empty revision", "", {"a.bin"}, "r", HuggingFaceInstallError::Kind::unsafePath},
        {"revision with ..", "a/../b", {"a.bin"}, "r", HuggingFaceInstallError::Kind::unsafePath},
        {"path leaving the folder", kRevision, {"../a.bin"}, "r", HuggingFaceInstallError::Kind::unsafePath},
        {"no paths, bad receipt name", kRevision, {}, "a.b", HuggingFaceInstallError::Kind::emptyManifest},
        {"receipt name with a dot", kRevision, {"a.bin"}, "a.b", HuggingFaceInstallError::Kind::unsafePath},
        {"empty receipt name", kRevision, {"a.bin"}, "", HuggingFaceInstallError::Kind::unsafePath},
    };
    for (const auto& c : cases) {
        try {
            installer().install(kRepo, c.revision, c.paths, c.receipt, into);
            ADD_FAILURE() << c.name;
        } catch (const HuggingFaceInstallError& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.name;
        }
    }
    // The count covers all cases above together, so not one of them reached the hub, not even for
    // a listing.
    EXPECT_EQ(hub.requestCount(), 0u);

    try {
        // "dir/b" is the beginning of "dir/b.bin" but neither a file nor a folder, so it matches
        // nothing. Finding that out takes the listing, which is why this case stands after the
        // request count.
        installer().install(kRepo, kRevision, {"a.bin", "dir/b"}, "r", into);
        ADD_FAILURE() << "a path the repository lacks was accepted";
    } catch (const HuggingFaceInstallError& e) {
        EXPECT_EQ(e.kind(), HuggingFaceInstallError::Kind::missingRequestedPath);
        EXPECT_STREQ(e.what(), "The model registry did not contain required path dir/b in owner/model.");
    }
}

TEST_F(VariantInstallerTest, SubdirectoryInstallKeepsItsReceiptInside) {
    // The returned folder is the target with the repository path below it, not the target itself.
    const fs::path folder = installer().installSubdirectory(kRepo, kRevision, "dir/c", into);
    EXPECT_EQ(folder, into / "dir/c");
    EXPECT_EQ(readAll(into / "dir/c/d.bin"), patternBytes(700, 3));
    EXPECT_FALSE(fs::exists(into / "dir/b.bin"));
    // The receipt lies inside the subdirectory, but it is checked with into as the root, since its
    // file paths are those of the repository and begin with "dir/c".
    EXPECT_TRUE(hasValidReceipt(into / "dir/c/.vantoril-model.json", kRepo, kRevision, "dir/c", into));
    EXPECT_THROW(installer().installSubdirectory(kRepo, kRevision, "nothing", into), std::exception);
}

TEST_F(VariantInstallerTest, TheTokenGoesToTheHubOnly) {
    context.token = "secret";
    // One file is redirected to another origin, where the token must not follow. The other
    // requests stay with the hub and must carry it.
    hub.addFault(HubServer::resolvePath(kRepo, kRevision, "a.bin"),
                 Fault::redirect(hub.otherOriginBaseUrl() + "/mirror/a.bin"));
    hub.addFile("mirror", "x", "unused", patternFile(1));
    hub.setRoute("/mirror/a.bin", [](const test_support::RecordedRequest&) {
        test_support::RawResponse response;
        response.body = patternBytes(3000, 1);
        response.headers = {{"Content-Type", "application/octet-stream"}};
        return response;
    });
    install();
    for (const auto& request : hub.requests()) {
        const bool toHub = request.header("Host").value_or("").starts_with("127.0.0.1");
        // This checks both directions: the header is present on each request to the hub and absent
        // on each request elsewhere.
        EXPECT_EQ(request.header("Authorization").has_value(), toHub) << request.target;
        if (toHub) EXPECT_EQ(request.header("Authorization"), "Bearer secret");
    }
    // Without proof that the redirect was followed, the check above could pass with no foreign
    // request at all.
    EXPECT_EQ(hub.requestsFor("/mirror/a.bin").size(), 1u);
    // Every request, listing pages and files alike, names the installer.
    for (const auto& request : hub.requests())
        EXPECT_EQ(request.header("User-Agent"), "Vantoril/0.1 Linux model installer") << request.target;
    EXPECT_TRUE(installed());
}

TEST_F(VariantInstallerTest, InstallsIntoAFolderOnlyThroughItsOwnPaths) {
    // A link planted where a model folder belongs does not carry files out.
    const fs::path outside = root / "outside";
    fs::create_directories(outside);
    fs::create_directories(into);
    // Writing "dir/b.bin" below into would follow this link and land in the outside folder, so the
    // install has to fail instead.
    fs::create_directory_symlink(outside, into / "dir");
    EXPECT_THROW(install(), HuggingFaceInstallError);
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(installed());
}

}  // namespace
}  // namespace vantoril::local
