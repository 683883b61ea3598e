// The sidebar status, the support id reset and the diagnostics export.

#include <gtest/gtest.h>

#include "action_fixture.h"
#include "app/diagnostics/diagnostics_runtime.h"
#include "app/system/permission_center.h"
#include "base/fs/files.h"
#include "base/json/json.h"
#include "store_harness.h"
#include "support/cloud_server/cloud_server.h"
#include "support/common/poll.h"

namespace {

using namespace store_test;
using app::RecordingPhase;
namespace ev = core::diagnostic_events;

// Checks what the store tells users and the diagnostics service, with three fixtures that add more
// real parts in turn. The first uses the harness alone and runs each export on its manual
// executor. The second puts a diagnostics runtime behind the store and reads the results from a
// loopback server and a list of noted calls. The third replaces the permission queries, fills the
// history and parses the written report. Asynchronous work is awaited by polling, with a stated
// condition before its result is read.
class StatusActionsTest : public ::testing::Test {
protected:
    StoreHarness h;
    // Initialised from h, so it must stay declared after it. The harness owns the store, and the
    // reference holds until destroyStore().
    app::AppStore& store = h.build();

    // The write makes progress only while the executor runs, so it is started there and driven
    // until done before its result is read. The return value is true when the report was written.
    bool exportTo(const std::filesystem::path& path) {
        auto write = store.writeDiagnosticsReport(path);
        write.start(h.executor);
        EXPECT_TRUE(h.runUntil([&] { return write.isDone(); }));
        return write.result();
    }
};

TEST_F(StatusActionsTest, TheLabelNamesThePhaseAndALoadingModelOnlyWhileIdle) {
    struct Case {
        RecordingPhase phase;
        bool preparing;
        std::string label;
    } cases[] = {
        {RecordingPhase::idle(), false, "Ready"},
        {RecordingPhase::idle(), true, "Loading model"},
        {RecordingPhase::preparing(), true, "Preparing model"},
        {RecordingPhase::recording(startDate()), false, "Listening"},
        {RecordingPhase::finalizing(), true, "Finishing"},
        {RecordingPhase::failed("Microphone unavailable"), false, "Needs attention"},
        {RecordingPhase::transcribingFile(), false, "Transcribing file"},
    };
    // One store serves all the cases, so each sets both the phase and the readiness and inherits
    // nothing from the case before. With a model preparing, idle gives "Loading model" but
    // finalizing still gives "Finishing": the phase outranks the model.
    for (const auto& c : cases) {
        store.setRecordingPhase(c.phase);
        store.setEngineReadiness(c.preparing ? app::EngineReadiness::preparing("local.a", startDate())
                                             : app::EngineReadiness::cold());
        EXPECT_EQ(store.statusLabel(), c.label);
    }
    // Without a shortcut that reaches other applications, idle is not ready;
    // a capture under way still says what it does.
    store.setEngineReadiness(app::EngineReadiness::cold());
    store.setRecordingPhase(RecordingPhase::idle());
    store.refreshGlobalShortcutStatus();  // no key monitor at all
    // The label below depends on the shortcut not being active, so the test stops here if that
    // does not hold.
    ASSERT_NE(store.globalShortcutStatus().kind, app::GlobalShortcutStatus::Kind::active);
    EXPECT_EQ(store.statusLabel(), "Shortcut only in Vantoril");
    store.setRecordingPhase(RecordingPhase::recording(startDate()));
    EXPECT_EQ(store.statusLabel(), "Listening");
}

TEST_F(StatusActionsTest, EachResetGivesANewSupportID) {
    const std::string first = h.preferences.supportID();
    store.resetSupportID();
    const std::string second = h.preferences.supportID();
    // The second reset shows that an ID which itself came from a reset is replaced too. Only
    // neighbours are compared: first with second, second with third.
    store.resetSupportID();
    EXPECT_NE(first, second);
    EXPECT_NE(second, h.preferences.supportID());
    EXPECT_EQ(store.notice(), "Support ID reset; asking the diagnostics server to delete events sent under the old ID");
}

TEST_F(StatusActionsTest, TheReportIsWrittenWholeOrNotAtAll) {
    // A failed phase must not prevent the export, since that is when a report is wanted.
    store.setRecordingPhase(RecordingPhase::failed("Broken"));
    const auto good = h.scratch.path() / "report.json";
    ASSERT_TRUE(exportTo(good));
    EXPECT_EQ(store.notice(), "Diagnostics exported");
    // A file cut off halfway would not parse as JSON, so this checks that the whole report
    // arrived.
    EXPECT_NO_THROW(base::json::parse(base::fs::readTextFile(good)));
    EXPECT_NE(base::fs::readTextFile(good).find(h.preferences.supportID()), std::string::npos);
    // events() returns everything the sink has collected so far. Being empty here means the single
    // error counted further down comes from the failed export.
    EXPECT_TRUE(h.events<ev::ErrorEvent>().empty());

    // The parent folder does not exist and the export must not create it, which makes this write
    // fail without touching permissions.
    const auto missing = h.scratch.path() / "no-such-folder" / "report.json";
    EXPECT_FALSE(exportTo(missing));
    EXPECT_FALSE(std::filesystem::exists(missing));
    EXPECT_EQ(store.notice(), "Diagnostics export failed");
    auto errors = h.events<ev::ErrorEvent>();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].domain, core::DiagnosticErrorDomain::diagnostics);
}

// A crash-reporting client that notes what the runtime asks of it.
struct NotingReporter : app::CrashReporter {
    // Guards calls, because the runtime may call the client from a thread other than the test's.
    std::mutex mutex;
    std::vector<std::string> calls;
    void note(std::string call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }
    // Returns a copy made under the lock, so a test can compare it while further calls arrive.
    std::vector<std::string> noted() {
        std::lock_guard lock(mutex);
        return calls;
    }
    void start(const std::string& id) override { note("start " + id); }
    void stop() override { note("stop"); }
    void updateSupportID(const std::string& id) override { note("update " + id); }
    void addBreadcrumb(const core::DiagnosticEnvelope&) override {}
};

// The real diagnostics runtime of a store, uploading to a loopback ingest
// service and reporting crashes to a noting client.
class DiagnosticsWiringTest : public ::testing::Test {
protected:
    DiagnosticsWiringTest() {
        server.setResponder(
            [](const test_support::CloudRequest&) { return test_support::CloudReply::json("{}", 200); });
        // Must come before make(), which is handed the sharing value as it stands then. With
        // sharing on from the beginning, the first noted call is a start.
        h.preferences.setShareDiagnostics(true);
        // The loopback address is known only once the server exists, so the configuration is built
        // here. Only the events URL is given, yet a deletion is expected under /v1/support/ on the
        // same server.
        auto config = app::DiagnosticsConfiguration::fromInfo(base::json::Value(
            base::json::Value::Object{{"VantorilDiagnosticsURL", base::json::Value(server.baseUrl() + "/v1/events")},
                                      {"VantorilDiagnosticsKey", base::json::Value("key")},
                                      {"VantorilCrashReportingURL", base::json::Value("https://c.example/1")}}));
        app::DiagnosticsRuntime::Options options;
        options.installCrashCapture = false;
        const auto dir = h.scratch.path() / "diagnostics";
        runtime = app::DiagnosticsRuntime::make(
            h.preferences.shareDiagnostics(), h.preferences.supportID(), config, {dir / "Logs", dir, dir / "Reports"},
            [this](const std::string&, const core::DiagnosticAppInfo&, core::DiagnosticChannel) { return reporter; },
            options);
    }
    // The store holds a plain pointer to the runtime, and members are destroyed in reverse order,
    // so the runtime would go before the harness and its store. Ending the store here, while
    // everything still exists, keeps that pointer valid for its closing tasks.
    ~DiagnosticsWiringTest() override { h.destroyStore(); }

    // Records events as the application does and sends what is queued.
    void recordEvents(int count) {
        for (int i = 0; i < count; ++i) runtime->recorder().log(ev::HotkeyStatus{core::DiagnosticHotkeyState::active});
        // The recorder is flushed before the uploader, so that events it still holds reach the
        // upload queue before sending begins.
        ASSERT_TRUE(runtime->recorder().flush());
        runtime->uploader()->flushNow();
    }
    // Counts POST requests only, so the DELETE sent for a support ID reset is not taken for an
    // upload. The comparison adds 1 or 0 for each request.
    std::size_t uploads() {
        std::size_t n = 0;
        for (const auto& request : server.requests()) n += request.method == "POST";
        return n;
    }

    // Declared first and so destroyed last: the runtime that uploads to the server is gone before
    // it.
    test_support::CloudServer server;
    StoreHarness h;
    // Shared with the runtime through the factory above, so the test can still read the calls it
    // notes.
    std::shared_ptr<NotingReporter> reporter = std::make_shared<NotingReporter>();
    std::unique_ptr<app::DiagnosticsRuntime> runtime;
};

TEST_F(DiagnosticsWiringTest, TheSharingSwitchReachesUploadsAndCrashReportsAtOnce) {
    h.build([&](app::AppStoreDependencies& deps) { deps.diagnosticsRuntime = runtime.get(); });
    const std::string id = h.preferences.supportID();
    // Waits for the first start to be noted before the switch is touched, so the order of calls
    // compared at the end is fixed.
    ASSERT_TRUE(test_support::pollUntil([&] { return reporter->noted() == std::vector<std::string>{"start " + id}; }));

    h.preferences.setShareDiagnostics(false);
    recordEvents(7);
    EXPECT_EQ(uploads(), 0u) << "nothing leaves once sharing is off";
    // The seven events are dropped, not kept back. Otherwise they would go out as soon as sharing
    // is switched on again.
    EXPECT_EQ(runtime->uploader()->queuedCount(), 0u);

    h.preferences.setShareDiagnostics(true);
    recordEvents(2);
    // Two events travel in one request, so the count is 1 and not 2.
    EXPECT_EQ(uploads(), 1u) << "switching on sends without a restart";
    // The second start carries the same ID as the first: switching sharing off and on does not
    // reset it.
    EXPECT_EQ(reporter->noted(), (std::vector<std::string>{"start " + id, "stop", "start " + id}));
}

TEST_F(DiagnosticsWiringTest, ASupportIDResetReachesCrashReportsAndTheIngestService) {
    auto& store = h.build([&](app::AppStoreDependencies& deps) { deps.diagnosticsRuntime = runtime.get(); });
    const std::string previous = h.preferences.supportID();
    store.resetSupportID();
    const std::string current = h.preferences.supportID();
    ASSERT_NE(previous, current);
    // A reset while sharing is on updates the running client in place, with no stop and no second
    // start.
    EXPECT_EQ(reporter->noted(), (std::vector<std::string>{"start " + previous, "update " + current}));
    // The deletion request arrives some time after resetSupportID() returns, hence the polling.
    // Its path must name the previous ID, because the events already stored were sent under that
    // one.
    ASSERT_TRUE(test_support::pollUntil([&] {
        for (const auto& request : server.requests())
            if (request.method == "DELETE" && request.path == "/v1/support/" + previous) return true;
        return false;
    }));
}

class DiagnosticsExportTest : public ActionFixture {};

TEST_F(DiagnosticsExportTest, TheReportCarriesTheRealGrantsAndHistoryCount) {
    // The first query answers false and the second says the microphone is available. The report
    // must turn these into "denied" for accessibility and "granted" for the microphone.
    app::PermissionCenter permissions{
        h.defaults,   [] { return false; }, [] { return app::MicrophoneAccess::available; },
        std::nullopt, std::nullopt,         [](const std::string&) {}};
    auto& store = build([&](app::AppStoreDependencies& deps) { deps.permissions = &permissions; });
    for (int i = 0; i < 3; ++i) {
        app::HistoryEntry entry;
        // The three entries are alike in text, date and model, so the random ID is what tells them
        // apart.
        entry.id = base::UUID::random();
        entry.createdAt = startDate();
        entry.text = entry.rawText = "words";
        entry.modelID = core::SpeechModelID("local.a");
        entry.languages = {core::SpeechLanguage::english};
        history.add(entry, std::nullopt);
    }
    const auto path = h.scratch.path() / "report.json";
    auto write = store.writeDiagnosticsReport(path);
    write.start(h.executor);
    ASSERT_TRUE(h.runUntil([&] { return write.isDone(); }));
    ASSERT_TRUE(write.result());
    const base::json::Value report = base::json::parse(base::fs::readTextFile(path));
    const base::json::Value* grants = report.find("permissions");
    // find() gives a pointer that is null for a missing key, so the test must stop here before the
    // lines below dereference it.
    ASSERT_TRUE(grants);
    EXPECT_EQ(grants->find("microphone")->asString(), "granted");
    EXPECT_EQ(grants->find("accessibility")->asString(), "denied");
    // Compares the number as it is written in the file: a count of three must read 3, not 3.0.
    EXPECT_EQ(report.find("historyCount")->numberText(), "3");
}

}  // namespace
