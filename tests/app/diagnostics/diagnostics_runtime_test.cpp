/*
 * Checks how the diagnostics settings are read from an info dictionary, and what a
 * DiagnosticsRuntime made from them writes, sends and deletes. An event given to the recorder goes
 * on to the day log, the system log, the upload queue and the crash reporter. The tests look at
 * those ends through a temporary folder, a capturing log sink, a test server and a reporter that
 * notes its calls. Folders and servers are declared before the runtime that uses them, so they
 * outlive it. Requests arrive in their own time and are polled for, while the day log is read
 * after flush().
 */
#include <gtest/gtest.h>

#include <fstream>

#include "app/diagnostics/diagnostics_runtime.h"
#include "base/json/json.h"
#include "base/log/capture_log_sink.h"
#include "base/log/log_sink.h"
#include "core/diagnostics/diagnostic_fixtures.h"
#include "support/cloud_server/cloud_server.h"
#include "support/common/poll.h"
#include "support/common/temp_dir.h"

namespace {

using namespace vantoril::app;
using namespace diagnostics_test;
using base::json::Value;
using test_support::CloudReply;
using test_support::CloudRequest;
using test_support::CloudServer;
namespace fs = std::filesystem;
namespace ev = vantoril::core::diagnostic_events;

// The Support ID the runtimes start with. It comes back in the reporter's calls and in the path of
// the delete request, so those expectations are built from it.
const std::string kSupport = "AB12CD34-0000-4000-8000-000000000001";

// The key is const in the pair so that the braced list can be handed to the object's constructor
// as it is.
Value info(std::initializer_list<std::pair<const std::string, Value>> members) { return Value(Value::Object(members)); }

TEST(DiagnosticsConfiguration, ValueRulesAndChannels) {
    // Two values are cleaned on the way in: the address loses the blanks and the line break around
    // it, and "1.4 (beta)" becomes version "1.4".
    auto config =
        DiagnosticsConfiguration::fromInfo(info({{"VantorilDiagnosticsURL", "  https://d.example/v1/events \n"},
                                                 {"VantorilDiagnosticsKey", "key"},
                                                 {"VantorilCrashReportingURL", "https://c.example/1"},
                                                 {"CFBundleIdentifier", "app.vantoril.Vantoril"},
                                                 {"CFBundleVersion", "57"},
                                                 {"CFBundleShortVersionString", "1.4 (beta)"}}));
    EXPECT_EQ(config.eventsURL, "https://d.example/v1/events");
    EXPECT_TRUE(config.remoteEventsConfigured());
    EXPECT_EQ(config.channel, DiagnosticChannel::beta);
    EXPECT_EQ(config.app, DiagnosticAppInfo(57, "1.4", DiagnosticChannel::beta));

    struct Case {
        const char* name;
        Value url;
        bool present;
    };
    // An address that breaks a rule is dropped, not reported. Plain http passes for the loopback
    // host only, a build variable still in its $(...) form counts as no address, and so does a
    // value that is not a string.
    const Case urls[] = {{"plain http", "http://d.example/v1/events", false},
                         {"loopback http", "http://127.0.0.1:8080/v1/events", true},
                         {"blank", "   ", false},
                         {"unexpanded", "$(VANTORIL_DIAGNOSTICS_URL)", false},
                         {"number", Value::integer(5), false}};
    // The loopback row shows that the two answers are separate: its address is kept, yet remote
    // events stay unconfigured because they need the key too.
    for (const auto& c : urls) {
        auto read = DiagnosticsConfiguration::fromInfo(info({{"VantorilDiagnosticsURL", c.url}}));
        EXPECT_EQ(read.eventsURL.has_value(), c.present) << c.name;
        EXPECT_FALSE(read.remoteEventsConfigured()) << c.name;  // no key
    }
    struct ChannelCase {
        Value identifier;
        DiagnosticChannel channel;
    };
    // The ending of the identifier picks the channel. An unknown identifier, or a null in its
    // place, falls back to development.
    for (const auto& c : {ChannelCase{"app.vantoril.Vantoril.qa", DiagnosticChannel::qa},
                          ChannelCase{"x.development", DiagnosticChannel::development},
                          ChannelCase{"other.app", DiagnosticChannel::development},
                          ChannelCase{Value(), DiagnosticChannel::development}})
        EXPECT_EQ(DiagnosticsConfiguration::fromInfo(info({{"CFBundleIdentifier", c.identifier}})).channel, c.channel);
    // The whole text has to be a plain number. "1.2" and "12a" give 0, not the 1 or 12 that a
    // parser stopping at the first odd character would give, and a negative build gives 0 as well.
    for (const char* build : {"1.2", "-5", "", "12a"})
        EXPECT_EQ(DiagnosticsConfiguration::fromInfo(info({{"CFBundleVersion", build}})).app.build, 0) << build;
    // A null instead of an object is accepted and gives the defaults.
    EXPECT_EQ(DiagnosticsConfiguration::fromInfo(Value()).app.version, "0");

    test_support::TempDir dir;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // fromFile() opens the file.
    std::ofstream(dir.path() / "Info.json") << R"({"CFBundleVersion":"9","VantorilDiagnosticsKey":"k"})";
    EXPECT_EQ(DiagnosticsConfiguration::fromFile(dir.path() / "Info.json").app.build, 9);
    // A file of 70,002 bytes, blanks and then an empty object, must give the same configuration as
    // no info at all.
    std::ofstream(dir.path() / "big.json") << std::string(70'000, ' ') << "{}";
    EXPECT_EQ(DiagnosticsConfiguration::fromFile(dir.path() / "big.json"), DiagnosticsConfiguration::fromInfo(Value()));
}

// The environment is fixed, so the events do not depend on the machine that runs the tests. Its
// build, 57, is also the one in configFor(), so both sources agree on the build expected in the
// exported document.
DiagnosticsRuntime::Options testOptions() {
    DiagnosticsRuntime::Options options;
    options.installCrashCapture = false;  // one per process; its own tests fork
    options.environment = DiagnosticEnvironment(DiagnosticAppInfo(57, "1.4", DiagnosticChannel::qa), "6.1",
                                                DiagnosticHardware(DiagnosticChipFamily::intel, 16, 8));
    return options;
}

// Gives both halves that remote events need, the address and the key. The address passes through
// fromInfo() like a real one, so the URL rules tested above apply to the server's base URL too.
DiagnosticsConfiguration configFor(const CloudServer& server) {
    return DiagnosticsConfiguration::fromInfo(info({{"VantorilDiagnosticsURL", server.baseUrl() + "/v1/events"},
                                                    {"VantorilDiagnosticsKey", "key"},
                                                    {"CFBundleVersion", "57"}}));
}

TEST(DiagnosticsRuntime, EventsReachTheDayLogTheSystemLogAndTheIngestService) {
    CloudServer server;
    server.setResponder([](const CloudRequest&) { return CloudReply::json("{}", 200); });
    test_support::TempDir dir;
    auto capture = std::make_shared<base::CaptureLogSink>();
    // The sink is in place before the runtime exists, so whatever is logged from its start on is
    // captured.
    base::ScopedLogSinks scoped({capture});
    const DiagnosticsRuntime::Paths paths{dir.path() / "Logs", dir.path() / "Diagnostics", dir.path() / "Reports"};
    // Sharing is on from the start, and the null factory means there is no crash reporter. The
    // uploader therefore has to come from the address and key alone.
    auto runtime = DiagnosticsRuntime::make(true, kSupport, configFor(server), paths, nullptr, testOptions());
    ASSERT_TRUE(runtime->uploader());
    EXPECT_FALSE(runtime->crashReporting());

    runtime->recorder().log(phaseEvent(DiagnosticCapturePhase::idle, DiagnosticCapturePhase::recording));
    runtime->recorder().log(ev::ErrorEvent{DiagnosticErrorDomain::capture, DiagnosticErrorKind("x.y"), {}});
    // The day log is read back from here on, so the two events must have been written first. The
    // upload is not covered by this wait, which is why the server is polled below.
    ASSERT_TRUE(runtime->recorder().flush());

    const auto logged = runtime->fileLog()->entries(base::Date{}, base::Date::max());
    ASSERT_EQ(logged.size(), 2u);
    ASSERT_TRUE(test_support::pollUntil([&] { return !server.requests().empty(); }));
    EXPECT_EQ(server.requests()[0].header("x-vantoril-key"), "key");

    // The kind of event decides the level: the phase change is a notice, the error event an error.
    // Each message is the event's name, a space and then its JSON.
    const auto notices = capture->messages(base::LogLevel::notice);
    ASSERT_FALSE(notices.empty());
    EXPECT_TRUE(notices[0].starts_with("capture.phase {\"app\":")) << notices[0];
    EXPECT_EQ(capture->messages(base::LogLevel::error).size(), 1u);
    EXPECT_TRUE(capture->messages(base::LogLevel::error)[0].starts_with("error {"));

    // The support bundle of this runtime holds the two events of this session.
    const auto sources = runtime->exportSources("vantoril-tests");
    EXPECT_TRUE(sources.runtime->remoteEventsConfigured);
    EXPECT_FALSE(sources.runtime->crashReportingConfigured);
    // The last event's own time serves as the time of the export, so the result does not depend on
    // how long the test has taken by then.
    const auto document = DiagnosticExportService::makeDocument(DiagnosticExportState{}, sources, logged.back().ts);
    ASSERT_EQ(document.events.size(), 2u);
    EXPECT_EQ(document.sessionID, runtime->recorder().sessionID());
    EXPECT_EQ(document.events[0].session, document.sessionID);
    EXPECT_EQ(document.app.build, 57);
}

// All calls go into one list, so a test can compare their order across methods and not just their
// number. A breadcrumb is noted by its kind alone.
struct RecordingReporter : CrashReporter {
    std::vector<std::string> calls;
    void start(const std::string& id) override { calls.push_back("start " + id); }
    void stop() override { calls.push_back("stop"); }
    void updateSupportID(const std::string& id) override { calls.push_back("update " + id); }
    void addBreadcrumb(const DiagnosticEnvelope& e) override {
        calls.push_back("crumb " + std::string(toString(e.kind())));
    }
};

// Sharing is offered only where it reaches someone: an events address with
// its key, or a crash reporter.
TEST(DiagnosticsRuntime, CanSendOnlyWithAnAddressOrACrashReporter) {
    test_support::TempDir dir;
    const DiagnosticsRuntime::Paths paths{dir.path() / "Logs", dir.path() / "Diagnostics", dir.path() / "Reports"};
    // A factory that exists but returns a null pointer, unlike the null factory in other rows.
    // Both must end in canSend() being false.
    const auto none = [](const std::string&, const DiagnosticAppInfo&, DiagnosticChannel) {
        return std::shared_ptr<CrashReporter>();
    };
    const auto reporter = [](const std::string&, const DiagnosticAppInfo&, DiagnosticChannel) {
        return std::shared_ptr<CrashReporter>(std::make_shared<RecordingReporter>());
    };
    struct Case {
        const char* name;
        base::json::Value info;
        DiagnosticsRuntime::CrashReporterFactory factory;
        bool canSend;
    };
    // Sharing is switched on in every row, so the answer depends on the configuration and the
    // factory alone. An address without its key, or a crash endpoint without a living reporter, is
    // not enough.
    const std::vector<Case> cases = {
        {"a build without addresses", info({{"CFBundleVersion", "57"}}), nullptr, false},
        {"a key without an address", info({{"VantorilDiagnosticsKey", "key"}}), nullptr, false},
        {"an events address and key",
         info({{"VantorilDiagnosticsURL", "https://events.example/v1/events"}, {"VantorilDiagnosticsKey", "key"}}),
         nullptr, true},
        {"a crash endpoint without a reporter", info({{"VantorilCrashReportingURL", "https://crash.example/1"}}),
         nullptr, false},
        {"a crash endpoint whose factory makes none", info({{"VantorilCrashReportingURL", "https://crash.example/1"}}),
         none, false},
        {"a crash endpoint and a reporter", info({{"VantorilCrashReportingURL", "https://crash.example/1"}}), reporter,
         true},
    };
    // Each runtime ends with its pass through the loop, so the next one can use the same folders.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto runtime = DiagnosticsRuntime::make(true, kSupport, DiagnosticsConfiguration::fromInfo(c.info), paths,
                                                c.factory, testOptions());
        EXPECT_EQ(runtime->canSend(), c.canSend);
    }
}

TEST(DiagnosticsRuntime, SharingSwitchAndSupportReset) {
    CloudServer server;
    server.setResponder([](const CloudRequest&) { return CloudReply::json("{}", 200); });
    test_support::TempDir dir;
    const DiagnosticsRuntime::Paths paths{dir.path() / "Logs", dir.path() / "Diagnostics", dir.path() / "Reports"};
    fs::create_directories(paths.outboxDirectory);
    // An outbox left by an earlier run. Making a runtime with sharing off must delete it, so that
    // old events are not sent if sharing is switched on later.
    std::ofstream(paths.outboxDirectory / "outbox.jsonl") << "stale\n";
    auto reporter = std::make_shared<RecordingReporter>();
    auto config = configFor(server);
    // Set directly on the finished configuration, since configFor() gives no crash endpoint.
    // Without it the factory alone would not be enough for a reporter.
    config.crashReportingDSN = "https://c.example/1";
    // The factory hands out the test's own reporter, so its calls can still be read here while the
    // runtime uses it.
    auto runtime = DiagnosticsRuntime::make(
        false, kSupport, config, paths,
        [&](const std::string&, const DiagnosticAppInfo&, DiagnosticChannel) { return reporter; }, testOptions());
    EXPECT_FALSE(fs::exists(paths.outboxDirectory / "outbox.jsonl"));
    EXPECT_TRUE(reporter->calls.empty());  // exists, not started

    runtime->setSharingEnabled(true, kSupport);
    // The event waits in the queue, giving a count of 1, and also reaches the reporter as a
    // breadcrumb. Switching sharing off must then empty the queue, not merely pause it.
    runtime->recorder().record(ev::HotkeyStatus{DiagnosticHotkeyState::active}, at("2025-03-01T09:00:00Z"));
    EXPECT_EQ(runtime->uploader()->queuedCount(), 1u);
    runtime->setSharingEnabled(false, kSupport);
    EXPECT_EQ(runtime->uploader()->queuedCount(), 0u);

    const std::string next = "FFFFFFFF-0000-4000-8000-000000000002";
    // Sharing is off by now, yet the delete request must still go out, and it names the old ID,
    // not the new one.
    runtime->supportIDDidReset(kSupport, next);
    ASSERT_TRUE(test_support::pollUntil([&] { return !server.requests().empty(); }));
    EXPECT_EQ(server.requests().back().method, "DELETE");
    EXPECT_EQ(server.requests().back().path, "/v1/support/" + kSupport);
    // The new ID reaches the stopped reporter as an update, and no second start follows: a reset
    // must not turn reporting back on.
    EXPECT_EQ(reporter->calls,
              (std::vector<std::string>{"start " + kSupport, "crumb hotkey.status", "stop", "update " + next}));
}

TEST(DiagnosticsRuntime, LinksPlantedAtItsFoldersAreNeverWrittenThrough) {
    CloudServer server;
    server.setResponder([](const CloudRequest&) { return CloudReply::json("{}", 503); });  // the outbox keeps all
    struct Case {
        const char* name;
        const char* linked;  // the folder that is a link to the outside
    };
    // In the first case only Logs leads outside, while its parent is a real folder. In the second
    // the parent itself is the link, so Logs, Diagnostics and Reports would all end up outside,
    // although none of them is a link.
    for (const Case& c : {Case{"the log folder", "Vantoril/Logs"}, Case{"the application folder", "Vantoril"}}) {
        SCOPED_TRACE(c.name);
        test_support::TempDir dir;
        const fs::path outside = dir.path() / "outside";
        fs::create_directories(outside);
        const fs::path state = dir.path() / "state";
        fs::create_directories((state / c.linked).parent_path());
        fs::create_directory_symlink(outside, state / c.linked);
        const fs::path app = state / "Vantoril";
        const DiagnosticsRuntime::Paths paths{app / "Logs", app / "Diagnostics", app / "Reports"};
        {
            // The inner block ends the runtime before the check, so anything it writes while
            // shutting down is counted too.
            auto runtime = DiagnosticsRuntime::make(true, kSupport, configFor(server), paths, nullptr, testOptions());
            runtime->recorder().log(ev::HotkeyStatus{DiagnosticHotkeyState::active});
            ASSERT_TRUE(runtime->recorder().flush());
            // The event, the snapshot and the forced upload exercise the different writers, since
            // each could follow a link by itself.
            runtime->fileLog()->writeSnapshot(DiagnosticSnapshot{});
            runtime->uploader()->flushNow();
        }
        // The streamed message is evaluated only when the check fails, so the iterator is
        // dereferenced only when the folder has an entry.
        EXPECT_TRUE(fs::is_empty(outside))
            << "written through a link to " << fs::begin(fs::directory_iterator(outside))->path();
    }
}

// The full wording is pinned, including the single space between the joined texts, so changing any
// of the three means changing this text as well.
TEST(DiagnosticsConsentCopy, SettingsDetailIsTheThreeTextsJoined) {
    EXPECT_EQ(DiagnosticsConsentCopy::settingsDetail(),
              "Sends crash reports, app hangs, and app-health events such as model load times and recording state "
              "changes. Diagnostics never include audio, transcripts, selected text, window titles, or file paths. A "
              "random Support ID links your reports. Reset replaces it and asks the diagnostics server to delete the "
              "events sent under the old ID; crash reports already sent are not deleted.");
}

}  // namespace
