/*
 * Tests how a diagnostic report is assembled, named and written, and how crash reports are
 * gathered for it. The document tests take a fixture state and fixture sources, pass them to
 * makeDocument with a fixed time, and compare the result in memory, as JSON or after a round trip
 * through a file. The crash report tests call the collector directly on temporary folders. They
 * set modification times by hand, because collection orders files by that time and writing a file
 * would leave the current one.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "app/diagnostics/diagnostic_export_service.h"
#include "base/fs/file_error.h"
#include "core/diagnostics/diagnostic_fixtures.h"
#include "core/diagnostics/diagnostic_json.h"
#include "support/common/temp_dir.h"

namespace {

using namespace vantoril::app;
using namespace diagnostics_test;
namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// A file that cannot be opened gives an empty string, so a missing file shows up in the caller's
// comparison or decoding, not here.
std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Call this after the file is written, since a later write would set the time to now again. Access
// and modification time get the same whole second, and a link would be stamped itself instead of
// its target. The ASSERT leaves only this helper: a failure is recorded but the calling test runs
// on.
void setModified(const fs::path& path, std::string_view iso) {
    const auto seconds = std::chrono::system_clock::to_time_t(at(iso));
    timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

DiagnosticExportState fixtureState() {
    DiagnosticExportState state;
    state.supportID = "AB12CD34-0000-4000-8000-000000000001";
    state.sharingEnabled = true;
    state.recordingPhase = DiagnosticCapturePhase::preparing;  // a file transcription maps here
    state.engineReadiness = "ready";
    state.hotkey = "accessibility-lost";
    state.microphonePermission = "granted";
    state.accessibilityPermission = "denied";
    // These values are positional. Many neighbours are bools, so adding or moving a field can
    // shift their meaning without a compile error; the exact JSON in the first test would show it.
    state.preferences = DiagnosticExportDocument::Preferences{
        "en", "dictation", "live", "hold", true, "local.parakeet-tdt-v3-es-batch", false, true, false, false,
        true, true,        false,  true,   true};
    // Listed in reverse order on purpose of the check: the document has to come out sorted by
    // model. The missing size of "local.z" must leave installedBytes out of its JSON.
    state.models = {{"local.z", "notInstalled", std::nullopt}, {"local.a", "ready", 123456789}};
    state.historyCount = 42;
    return state;
}

// The runtime is left empty, which gives a document without events and with both "configured"
// flags false. A test that needs a log sets sources.runtime afterwards.
DiagnosticExportSources fixtureSources(const fs::path& reports) {
    return DiagnosticExportSources{DiagnosticEnvironment(DiagnosticAppInfo(57, "1.4", DiagnosticChannel::beta), "6.1",
                                                         DiagnosticHardware(DiagnosticChipFamily::intel, 16, 8)),
                                   kSessionID,
                                   std::nullopt,
                                   reports,
                                   {"vantoril-tests", "Vantoril"},
                                   ScrubRules{"/srv/alice"}};
}

TEST(DiagnosticExport, DocumentFromAFixtureStateWithoutRuntime) {
    test_support::TempDir dir;
    // The folder "none" is never created, so this also covers a missing reports folder: the list
    // is empty and nothing is thrown.
    const auto document = DiagnosticExportService::makeDocument(fixtureState(), fixtureSources(dir.path() / "none"),
                                                                at("2025-03-10T10:00:00Z"));
    // Compares the whole text, which fixes the key order (alphabetical) and the compact form.
    // Optionals without a value, such as the stall time, are left out and not written as null. The
    // system audio permission, which the fixture does not set, appears as "notDetermined".
    EXPECT_EQ(
        vantoril::core::DiagnosticJSON::encode(document),
        R"({"app":{"build":57,"channel":"beta","version":"1.4"},"crashReportingConfigured":false,"crashReports":[],)"
        R"("engineReadiness":"ready","events":[],"eventsTruncatedToday":false,"generatedAt":"2025-03-10T10:00:00Z",)"
        R"("hardware":{"chip":"intel","cores":8,"ramGB":16},"historyCount":42,"hotkey":"accessibility-lost",)"
        R"("models":[{"installedBytes":123456789,"model":"local.a","status":"ready"},)"
        R"({"model":"local.z","status":"notInstalled"}],"os":"6.1",)"
        R"("permissions":{"accessibility":"denied","microphone":"granted","systemAudio":"notDetermined"},)"
        R"("preferences":{"activationBehavior":"hold","automaticallyInsert":true,"cleanDictation":true,)"
        R"("cloudAllowed":false,"hideDockIcon":false,"keepRecordings":true,"language":"en","launchAtLogin":false,)"
        R"("learnFromEdits":true,"mode":"dictation","onboardingComplete":true,)"
        R"("selectedModel":"local.parakeet-tdt-v3-es-batch","smartDictationCleanup":false,"timing":"live",)"
        R"("usesAutomaticModel":true},"recordingPhase":"preparing","remoteEventsConfigured":false,"schemaVersion":1,)"
        R"("sessionID":"11111111-2222-4333-8444-555555555555","sharingEnabled":true,)"
        R"("supportID":"AB12CD34-0000-4000-8000-000000000001"})");
}

TEST(DiagnosticExport, BundleCarriesSevenDaysOfEventsSnapshotAndIsWrittenPretty) {
    test_support::TempDir dir;
    vantoril::core::DiagnosticFileLog log(dir.path() / "Logs", 7, 64'000);
    // The document is made at 10:00:00 on March 10, so seven days back is 10:00:00 on March 3.
    // This event is one second too old and is dropped; the next lies exactly on the limit and is
    // kept.
    const auto old = envelope(phaseEvent(DiagnosticCapturePhase::idle, DiagnosticCapturePhase::recording),
                              at("2025-03-03T09:59:59Z"), 0);
    const auto edge = envelope(phaseEvent(DiagnosticCapturePhase::recording, DiagnosticCapturePhase::finalizing),
                               at("2025-03-03T10:00:00Z"), 1);
    const auto recent = envelope(phaseEvent(DiagnosticCapturePhase::finalizing, DiagnosticCapturePhase::idle),
                                 at("2025-03-10T09:00:00Z"), 2);
    for (const auto& e : {old, edge, recent}) log.record(e);
    const vantoril::core::DiagnosticSnapshot snapshot{kSessionID,
                                                      57,
                                                      DiagnosticCapturePhase::finalizing,
                                                      at("2025-03-10T09:59:00Z"),
                                                      DiagnosticStallCause::transcription,
                                                      SpeechModelID("local.a"),
                                                      at("2025-03-10T09:59:30Z")};
    log.writeSnapshot(snapshot);

    auto sources = fixtureSources(dir.path() / "none");
    // The runtime holds a plain pointer, so the log must outlive the call to makeDocument.
    sources.runtime = DiagnosticExportRuntime{true, false, &log};
    auto state = fixtureState();
    state.captureStalledSince = at("2025-03-10T09:59:10Z");
    const auto document = DiagnosticExportService::makeDocument(state, sources, at("2025-03-10T10:00:00Z"));
    // Events come back oldest first, without the one before the limit.
    EXPECT_EQ(document.events, (std::vector<vantoril::core::DiagnosticEnvelope>{edge, recent}));
    EXPECT_EQ(document.snapshot, snapshot);
    EXPECT_TRUE(document.remoteEventsConfigured);
    EXPECT_FALSE(document.eventsTruncatedToday);

    const auto file =
        dir.path() / DiagnosticExportService::suggestedFileName(state.supportID, at("2025-03-10T10:00:00Z"));
    DiagnosticExportService::write(document, file);
    const std::string text = read(file);
    // The written file is indented by two spaces with a space on each side of the colon, unlike
    // the compact text from encode. The decoding below shows that the layout changes nothing in
    // the content.
    EXPECT_TRUE(text.starts_with("{\n  \"app\" : {\n    \"build\" : 57,")) << text.substr(0, 80);
    EXPECT_NE(text.find(R"("captureStalledSince" : "2025-03-10T09:59:10Z")"), std::string::npos);
    EXPECT_EQ(vantoril::core::DiagnosticJSON::decode<DiagnosticExportDocument>(text), document);
}

TEST(DiagnosticExport, AReportIsOwnerOnlyAndReplacesTheFileALinkNames) {
    test_support::TempDir folder;
    // Only the parent folder is created. The report itself does not exist yet, so resolving has to
    // work for links whose final target is still missing.
    const auto target = folder.path() / "real" / "report.json";
    std::filesystem::create_directories(target.parent_path());
    // This target is relative and counts from the folder that holds the link, not from the working
    // directory. The second link is absolute, so the chain second, first, real/report.json covers
    // both kinds.
    std::filesystem::create_symlink("real/report.json", folder.path() / "first");
    std::filesystem::create_symlink(folder.path() / "first", folder.path() / "second");
    EXPECT_EQ(DiagnosticExportService::resolvedDestination(folder.path() / "second"), target);
    // A path that is no link comes back unchanged, even when nothing exists there.
    EXPECT_EQ(DiagnosticExportService::resolvedDestination(folder.path() / "plain.json"), folder.path() / "plain.json");

    // Two links that name each other never reach a file. Resolving must give up with an error
    // instead of following them forever.
    std::filesystem::create_symlink("loop-b", folder.path() / "loop-a");
    std::filesystem::create_symlink("loop-a", folder.path() / "loop-b");
    EXPECT_THROW(DiagnosticExportService::resolvedDestination(folder.path() / "loop-a"), base::fs::FileError);

    // A permissive mask: the owner-only mode must come from the write itself.
    const mode_t mask = ::umask(0);
    const auto document = DiagnosticExportService::makeDocument(fixtureState(), fixtureSources(folder.path() / "none"),
                                                                at("2025-03-10T10:00:00Z"));
    // Writes through both links. The mask belongs to the whole process, so the old one is put back
    // right after this call.
    DiagnosticExportService::write(document, folder.path() / "second");
    ::umask(mask);
    // The link must survive: replacing the file at the given path without resolving it first would
    // put a regular file where the link was.
    EXPECT_TRUE(fs::is_symlink(folder.path() / "second"));
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(vantoril::core::DiagnosticJSON::decode<DiagnosticExportDocument>(read(target)), document);
}

TEST(DiagnosticExport, CrashReportsAreFilteredOrderedCutAndScrubbed) {
    test_support::TempDir dir;
    const auto reports = dir.path() / "Reports";
    fs::create_directories(reports / "Retired");
    struct File {
        std::string name;
        std::string modified;
        std::string contents;
    };
    // The first three files qualify; each of the other four breaks one rule of the name. Those
    // four are dated March 9, later than the good ones, so one that slipped through would take a
    // place among the three and push out a report expected below.
    const std::vector<File> files = {
        {"Vantoril-2025-01-31-091500.ips", "2025-03-01T10:00:00Z", "at /home/alice/x \"hostname\" : \"box\""},
        {"Vantoril_2025.crash", "2025-03-02T10:00:00Z", "second"},
        {"Retired/Vantoril-old.hang", "2025-03-03T10:00:00Z", "retired but newest"},
        {"Vantoril.ips", "2025-03-09T10:00:00Z", "no separator"},
        {"VantorilHelper-2025.ips", "2025-03-09T10:00:00Z", "other process"},
        {"Vantoril-2025.IPS", "2025-03-09T10:00:00Z", "wrong case"},
        {"Vantoril-2025.txt", "2025-03-09T10:00:00Z", "wrong extension"},
    };
    for (const auto& f : files) {
        write(reports / f.name, f.contents);
        setModified(reports / f.name, f.modified);
    }
    // Default rules carry no home directory of their own, yet the /home and "hostname" rules still
    // apply, as the contents below show.
    auto collected = DiagnosticExportService::collectCrashReports({"Vantoril"}, reports, 3, ScrubRules{});
    ASSERT_EQ(collected.size(), 3u);
    // Files in Retired are sorted together with those of the main folder, and the name is given
    // without the subfolder.
    EXPECT_EQ(collected[0].fileName, "Vantoril-old.hang");
    EXPECT_EQ(collected[1].fileName, "Vantoril_2025.crash");
    EXPECT_EQ(collected[2].fileName, "Vantoril-2025-01-31-091500.ips");
    EXPECT_EQ(collected[2].contents, "at /home/_/x \"hostname\":\"_\"");
    EXPECT_EQ(collected[2].modifiedAt, at("2025-03-01T10:00:00Z"));

    // The newest cannot be read (not a regular file): the bundle holds two, not three.
    ASSERT_EQ(::mkfifo((reports / "Vantoril-newest.spin").c_str(), 0600), 0);
    setModified(reports / "Vantoril-newest.spin", "2025-03-09T10:00:00Z");
    // The limit is applied before reading: the pipe takes one of the three places and is then
    // skipped, which leaves the reports of March 3 and March 2. Nothing writes to the pipe, so a
    // plain blocking open would hang here.
    EXPECT_EQ(DiagnosticExportService::collectCrashReports({"Vantoril"}, reports, 3, ScrubRules{}).size(), 2u);
    // A link is never followed.
    write(dir.path() / "secret", "do not read");
    fs::create_symlink(dir.path() / "secret", reports / "Vantoril-link.ips");
    // Ten places are more than the five candidates, so the link cannot be missing merely because
    // the limit cut it off.
    for (const auto& report : DiagnosticExportService::collectCrashReports({"Vantoril"}, reports, 10, ScrubRules{}))
        EXPECT_NE(report.contents, "do not read");
}

TEST(DiagnosticExport, ReportsAreCutAt256000BytesWithOneReplacementCharacter) {
    test_support::TempDir dir;
    // Exactly at the limit, which still counts as complete.
    write(dir.path() / "Vantoril-exact.ips", std::string(256'000, 'a'));
    // "é" (two bytes) straddles the boundary of the second file.
    write(dir.path() / "Vantoril-long.ips", std::string(255'999, 'b') + "\xC3\xA9" + std::string(44'000, 'c'));
    // The long file is made the newer one, so it is expected at index 0.
    setModified(dir.path() / "Vantoril-long.ips", "2025-03-02T00:00:00Z");
    setModified(dir.path() / "Vantoril-exact.ips", "2025-03-01T00:00:00Z");
    auto collected = DiagnosticExportService::collectCrashReports({"Vantoril"}, dir.path(), 3, ScrubRules{});
    ASSERT_EQ(collected.size(), 2u);
    EXPECT_TRUE(collected[0].truncated);
    // The cut after 256,000 bytes keeps 255,999 letters and the first byte of "é". That lone byte
    // is not valid UTF-8 and becomes U+FFFD, whose three bytes make the text 256,002 bytes long,
    // slightly over the limit.
    EXPECT_EQ(collected[0].contents, std::string(255'999, 'b') + "\xEF\xBF\xBD");
    EXPECT_FALSE(collected[1].truncated);
    EXPECT_EQ(collected[1].contents.size(), 256'000u);
}

TEST(DiagnosticExport, SuggestedFileName) {
    // Fixes the time zone so that the expected "2105" does not depend on the machine.
    setenv("TZ", "UTC", 1);  // each test runs in its own process
    tzset();
    // The hyphens are removed before the id is cut to eight characters, giving "abcdef12" and
    // dropping "34". The seconds are cut off, not rounded: 21:05:59 stays 2105.
    EXPECT_EQ(DiagnosticExportService::suggestedFileName("ab-cd-ef-12-34", at("2025-03-10T21:05:59Z")),
              "Vantoril-Diagnostics-2025-03-10-2105-abcdef12.json");
    // An empty id is accepted and leaves the hyphen before the extension.
    EXPECT_EQ(DiagnosticExportService::suggestedFileName("", at("2025-03-10T21:05:59Z")),
              "Vantoril-Diagnostics-2025-03-10-2105-.json");
}

}  // namespace
