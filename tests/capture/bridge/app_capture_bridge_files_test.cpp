/*
 * Checks the file side of a bridge in which a request, its claimed form and its response are files
 * in one private folder, tied together by the request's UUID. The first tests cover the names, the
 * folder's place and mode, and which entries count as waiting; the last ones cover the JSON that
 * requests and responses carry. Listing also prepares the folder, so pendingRequestURLs() can
 * create it, tighten its mode or refuse it as prepareDirectory() does.
 */
#include "capture/bridge/app_capture_bridge_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "support/common/temp_dir.h"

namespace {

using namespace vantoril::capture;
namespace fs = std::filesystem;

using test_support::TempDir;

// Follows links, so a link reports its target's mode. The mask keeps the set-id and sticky bits
// besides the permissions, so a result of 0700 means that none of them is set.
mode_t modeOf(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

TEST(AppCaptureBridgeFiles, NamesFilesByTheUpperCaseUuid) {
    // Given in lower case, so the upper case in the names below comes from the naming and not from
    // the input.
    const auto id = *base::UUID::fromString("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    const fs::path folder = "/x";
    EXPECT_EQ(AppCaptureBridgeFiles::requestURL(id, folder), "/x/E621E1F8-C36C-495A-93FC-0C247A3E6E5F.request.json");
    EXPECT_EQ(AppCaptureBridgeFiles::responseURL(id, folder), "/x/E621E1F8-C36C-495A-93FC-0C247A3E6E5F.response.json");
    // The last extension is replaced: .request.json becomes .request.claimed, which the listing no
    // longer counts as a waiting request.
    EXPECT_EQ(AppCaptureBridgeFiles::claimedURL(AppCaptureBridgeFiles::requestURL(id, folder)),
              "/x/E621E1F8-C36C-495A-93FC-0C247A3E6E5F.request.claimed");
    const auto name = AppCaptureBridgeFiles::requestURL(base::UUID::random(), folder).filename().string();
    EXPECT_TRUE(std::regex_match(
        name, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\.request\\.json")));
}

TEST(AppCaptureBridgeFiles, TheFolderIsDataHomeVantorilCliRequests) {
    TempDir dir;
    // The environment belongs to the whole process, so the variable is cleared again before the
    // test ends.
    setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
    EXPECT_EQ(AppCaptureBridgeFiles::directory(), dir.path() / "Vantoril" / "CLIRequests");
    unsetenv("XDG_DATA_HOME");
}

TEST(AppCaptureBridgeFiles, ListingCreatesOrTightensTheFolderTo0700) {
    TempDir dir;
    const auto fresh = dir.path() / "a" / "CLIRequests";
    EXPECT_TRUE(AppCaptureBridgeFiles::pendingRequestURLs(fresh).empty());
    EXPECT_EQ(modeOf(fresh), 0700u);
    const auto loose = dir.path() / "loose";
    fs::create_directories(loose);
    // Set explicitly because the mode that create_directories() gives depends on the umask.
    fs::permissions(loose, fs::perms(0755), fs::perm_options::replace);
    EXPECT_TRUE(AppCaptureBridgeFiles::pendingRequestURLs(loose).empty());
    EXPECT_EQ(modeOf(loose), 0700u);
}

TEST(AppCaptureBridgeFiles, ALinkInPlaceOfTheFolderIsRefusedAndWhatItPointsAtKeepsItsMode) {
    TempDir dir;
    const auto target = dir.path() / "target";
    fs::create_directories(target);
    fs::permissions(target, fs::perms(0755), fs::perm_options::replace);
    const auto link = dir.path() / "CLIRequests";
    fs::create_directory_symlink(target, link);
    EXPECT_THROW(AppCaptureBridgeFiles::prepareDirectory(link), base::Error);
    EXPECT_THROW(AppCaptureBridgeFiles::pendingRequestURLs(link), base::Error);
    // A chmod through the link would have left 0700 here.
    EXPECT_EQ(modeOf(target), 0755u);
    // A dangling link is refused too, and nothing is made where it points.
    const auto dangling = dir.path() / "Dangling";
    fs::create_directory_symlink(dir.path() / "nowhere", dangling);
    EXPECT_THROW(AppCaptureBridgeFiles::prepareDirectory(dangling), base::Error);
    EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
}

TEST(AppCaptureBridgeFiles, ListsOnlyWaitingRequestsOldestFirst) {
    TempDir dir;
    const auto now = fs::file_time_type::clock::now();
    // The stream closes at the end of its statement, so the time set afterwards is the one that
    // stays.
    auto touch = [&](const std::string& name, std::chrono::seconds age) {
        std::ofstream(dir.path() / name) << "{}";
        fs::last_write_time(dir.path() / name, now - age);
    };
    touch("B.request.json", std::chrono::seconds(10));
    touch("A.request.json", std::chrono::seconds(20));
    // The entries to skip are older than both requests, so one let through would come first in the
    // list.
    touch("C.request.claimed", std::chrono::seconds(30));
    touch("C.response.json", std::chrono::seconds(30));
    touch(".D.request.json", std::chrono::seconds(30));
    touch("notes.txt", std::chrono::seconds(30));
    const auto pending = AppCaptureBridgeFiles::pendingRequestURLs(dir.path());
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[0].filename(), "A.request.json");
    EXPECT_EQ(pending[1].filename(), "B.request.json");
}

TEST(AppCaptureResponse, LeavesOutTheMessageOnSuccessAndRoundTrips) {
    const auto id = *base::UUID::fromString("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    const AppCaptureResponse failed{id, false, "Invalid capture request."};
    const AppCaptureResponse ok{id, true, std::nullopt};
    EXPECT_EQ(
        base::json::encode(failed),
        R"({"requestID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","succeeded":false,"errorMessage":"Invalid capture request."})");
    EXPECT_EQ(base::json::encode(ok), R"({"requestID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","succeeded":true})");
    EXPECT_EQ(base::json::decode<AppCaptureResponse>(base::json::encode(failed)), failed);
    EXPECT_EQ(base::json::decode<AppCaptureResponse>(base::json::encode(ok)), ok);
    // A null message, another key order and a lower-case id still decode to the same value as ok.
    EXPECT_EQ(base::json::decode<AppCaptureResponse>(
                  R"({"succeeded":true,"errorMessage":null,"requestID":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f"})"),
              ok);
    // The succeeded field has no default: an answer without it is an error, not a report of
    // failure.
    EXPECT_THROW(base::json::decode<AppCaptureResponse>(R"({"requestID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F"})"),
                 base::Error);
}

TEST(AppCaptureRequest, DecodesTheFieldsTheApplicationReads) {
    // An unknown key is ignored, an explicit null gives an empty optional, and the integer 2 is
    // taken as a double.
    const auto request = base::json::decode<AppCaptureRequest>(
        R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","outputPath":"/tmp/a.wav","source":"microphone",)"
        R"("duration":2,"inputDeviceUID":null,"extra":true})");
    EXPECT_EQ(request.outputPath, "/tmp/a.wav");
    EXPECT_EQ(request.source, AudioCaptureSource::microphone);
    EXPECT_EQ(request.duration, 2.0);
    EXPECT_FALSE(request.inputDeviceUID.has_value());
    EXPECT_EQ(base::json::decode<AppCaptureRequest>(base::json::encode(request)), request);
    // An unknown source, a malformed id and a missing outputPath, in that order. The rest of each
    // object is valid, so the one flaw alone causes the error.
    for (const char* bad : {
             R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","outputPath":"/a.wav","source":"mic","duration":2})",
             R"({"id":"nope","outputPath":"/a.wav","source":"microphone","duration":2})",
             R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","source":"microphone","duration":2})",
         })
        EXPECT_THROW(base::json::decode<AppCaptureRequest>(bad), base::Error) << bad;
}

}  // namespace
