/*
 * Pins the JSON form of diagnostic events, which stored lines depend on. Events are built through
 * their constructors or make functions, wrapped in the fixed envelope from the fixtures, encoded,
 * compared byte for byte with a hand-written line and decoded again. Further cases start from such
 * a line, alter one part and check whether the decoder still accepts it. The two directions differ
 * on purpose in what is checked: building cleans and clamps values, while decoding largely keeps
 * what was stored. The last cases cover the text filters that keep messages and paths out of error
 * kinds.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <system_error>

#include "base/error/error.h"
#include "core/diagnostics/diagnostic_json.h"
#include "core/diagnostics/diagnostic_fixtures.h"

namespace {

using namespace diagnostics_test;
namespace ev = vantoril::core::diagnostic_events;

// Keys are in sorted order across the whole line: app, hw, id, then kind, os and payload from
// line(), then seq, session, ts and v from kTail. The values repeat those that envelope() in the
// fixtures uses by default, so a change there must be made here too.
const std::string kHead =
    R"({"app":{"build":57,"channel":"beta","version":"1.4"},"hw":{"chip":"m3","cores":8,"ramGB":16},)"
    R"("id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F",)";
const std::string kTail =
    R"(,"seq":0,"session":"11111111-2222-4333-8444-555555555555","ts":"2025-03-01T09:30:05Z","v":1})";

// Both arguments are pasted in as they stand, without escaping, so the payload must already be
// compact JSON with its keys sorted if the result is to equal encoder output.
std::string line(std::string_view kind, std::string_view payload) {
    return kHead + R"("kind":")" + std::string(kind) + R"(","os":"15.3","payload":)" + std::string(payload) + kTail;
}

// The name only labels a failure; the event is the input, and kind and payload are the two parts
// of the line that vary between cases.
struct GoldenCase {
    const char* name;
    DiagnosticEvent event;
    const char* kind;
    const char* payload;
};

// One event of every kind, with the exact compact line each must produce:
// keys sorted, absent optionals left out, enumerations as raw strings.
std::vector<GoldenCase> goldenCases() {
    const SpeechModelID model("local.parakeet-tdt-v3-es-batch");
    // Several inputs are out of range to show what building does to them. Negative counts and
    // durations become 0, as with an uptime of -1 or a system active time of -4, but a previous
    // build of -7 is kept. Text is filtered as well: "a/b" turns into "ab". Stages with no times
    // set produce no stages key at all, and the enumerator exportBundle is written as "export".
    return {
        {"launchMinimal", ev::AppLaunched::make(DiagnosticLaunchKind::firstLaunch, {}, {}, {}, {}, 12, false, {}, {}),
         "app.launched", R"({"launchKind":"firstLaunch","osChanged":false,"secondsSinceBoot":12})"},
        {"launchFull",
         ev::AppLaunched::make(DiagnosticLaunchKind::afterUncleanExit, -7, DiagnosticCapturePhase::finalizing,
                               DiagnosticStallCause::transcription, 4500, 300, true, std::string("15.3.1 (24D70)"), 81),
         "app.launched",
         R"({"freeDiskGB":81,"launchKind":"afterUncleanExit","osChanged":true,"previousBuild":-7,)"
         R"("previousOS":"15.3.12470","previousPhase":"finalizing","previousPhaseElapsedMs":4500,)"
         R"("previousWaitingOn":"transcription","secondsSinceBoot":300})"},
        {"exit", ev::AppExited::make(true, -1), "app.exited", R"({"clean":true,"uptimeSeconds":0})"},
        {"prepare",
         ev::ModelPrepare::make(model, DiagnosticPrepareTrigger::capture, DiagnosticOutcome::failed, 1500, -2, true, -1,
                                3, ModelPrepareStages{.installMs = {}, .loadMs = {}, .warmupMs = 40},
                                DiagnosticSystemState{DiagnosticThermalState::unknown, false, 120, 2048, 1},
                                DiagnosticErrorKind("SpeechEngineError.modelNotPrepared")),
         "model.prepare",
         R"({"aneCacheEntries":3,"aneCompiledEntries":0,"coldProcess":true,"concurrentCallers":0,"durationMs":1500,)"
         R"("errorKind":"SpeechEngineError.modelNotPrepared","model":"local.parakeet-tdt-v3-es-batch",)"
         R"("outcome":"failed","stages":{"warmupMs":40},"system":{"freeDiskGB":120,"freeMemoryMB":2048,)"
         R"("lowPowerMode":false,"swapUsedMB":1,"thermal":"unknown"},"trigger":"capture"})"},
        {"prepareEmptyStages",
         ev::ModelPrepare::make(model, DiagnosticPrepareTrigger::prewarm, DiagnosticOutcome::succeeded, 10, 0, false, 0,
                                0, ModelPrepareStages{}, std::nullopt, std::nullopt),
         "model.prepare",
         R"({"aneCacheEntries":0,"aneCompiledEntries":0,"coldProcess":false,"concurrentCallers":0,"durationMs":10,)"
         R"("model":"local.parakeet-tdt-v3-es-batch","outcome":"succeeded","trigger":"prewarm"})"},
        {"phase", phaseEvent(DiagnosticCapturePhase::idle, DiagnosticCapturePhase::recording), "capture.phase",
         R"({"elapsedInPhaseMs":120,"from":"idle","model":"local.parakeet-tdt-v3-es-batch","to":"recording",)"
         R"("trigger":"hotkey"})"},
        {"stalled",
         ev::CaptureStalled::make(DiagnosticCapturePhase::finalizing, 9000, DiagnosticStallCause::transcription, {}),
         "capture.stalled", R"({"elapsedMs":9000,"phase":"finalizing","waitingOn":"transcription"})"},
        {"stallResolved",
         ev::CaptureStallResolved::make(DiagnosticCapturePhase::finalizing, 12000, DiagnosticStallCause::modelPrepare,
                                        DiagnosticStallResolution::watchdogAbandoned, true),
         "capture.stallResolved",
         R"({"audioRetained":true,"elapsedMs":12000,"phase":"finalizing","resolution":"watchdogAbandoned",)"
         R"("waitingOn":"modelPrepare"})"},
        {"lanes", ev::CaptureLaneActivity::make(5000, 4000, 5000, -4, 1, 2), "capture.laneActivity",
         R"({"deviceRebuildCount":1,"laneArchiveDroppedChunkCount":2,"microphoneActiveMs":4000,)"
         R"("microphoneTotalMs":5000,"systemActiveMs":0,"systemTotalMs":5000})"},
        {"inputIgnored", ev::InputIgnored{DiagnosticInputSource::escape, DiagnosticCapturePhase::finalizing, true},
         "input.ignored", R"({"input":"escape","phase":"finalizing","stalled":true})"},
        {"transcription",
         ev::TranscriptionCompleted::make(model, DiagnosticOutcome::succeeded, 3200, -1, 900, true, {}),
         "transcription.completed",
         R"({"audioMs":3200,"model":"local.parakeet-tdt-v3-es-batch","outcome":"succeeded","processingMs":0,)"
         R"("streaming":true,"wallMs":900})"},
        {"inserted", ev::InsertionCompleted{DiagnosticInsertionOutcome::inserted, {}}, "insertion.completed",
         R"({"outcome":"inserted"})"},
        {"copied",
         ev::InsertionCompleted{DiagnosticInsertionOutcome::copied, DiagnosticInsertionSkipReason::pasteFailed},
         "insertion.completed", R"({"outcome":"copied","skipReason":"pasteFailed"})"},
        {"fallback",
         ev::TranscriptionFallback::make(model, "local.nemotron-multilingual-full-1120",
                                         DiagnosticFallbackAction::swapped, -7),
         "transcription.fallback",
         R"({"action":"swapped","durationMs":0,"fallback":"local.nemotron-multilingual-full-1120",)"
         R"("primary":"local.parakeet-tdt-v3-es-batch"})"},
        {"meetingReview",
         ev::TranscriptionMeetingReview::make(model, {}, MeetingQualityReviewState::keptPrimary,
                                              MeetingQualitySkipReason::none, 12, 10, 4000),
         "transcription.meetingReview",
         R"({"durationMs":4000,"primary":"local.parakeet-tdt-v3-es-batch","reviewedUnitCount":10,)"
         R"("skipReason":"none","state":"keptPrimary","unitCount":12})"},
        {"hotkey", ev::HotkeyStatus{DiagnosticHotkeyState::tapUnavailable}, "hotkey.status",
         R"({"state":"tapUnavailable"})"},
        {"errorNoStage",
         ev::ErrorEvent{DiagnosticErrorDomain::history, DiagnosticErrorKind("HistoryStore.saveFailed"), {}}, "error",
         R"({"domain":"history","kind":"HistoryStore.saveFailed"})"},
        {"errorExport",
         ev::ErrorEvent{DiagnosticErrorDomain::diagnostics, DiagnosticErrorKind("a/b"),
                        DiagnosticErrorStage::exportBundle},
         "error", R"({"domain":"diagnostics","kind":"ab","stage":"export"})"},
    };
}

TEST(DiagnosticEventJSON, EveryKindEncodesToItsExactLineAndReadsBack) {
    for (const auto& c : goldenCases()) {
        SCOPED_TRACE(c.name);
        // The comparison after decoding is against the built envelope, not the raw arguments,
        // because the clamping has already happened by then. It holds only while every value that
        // building produces survives a write and a read unchanged, which is why the default
        // timestamp has no fraction of a second.
        const auto built = envelope(c.event);
        const std::string text = DiagnosticJSON::encode(built);
        EXPECT_EQ(text, line(c.kind, c.payload));
        EXPECT_EQ(DiagnosticJSON::decode<DiagnosticEnvelope>(text), built);
        EXPECT_EQ(toString(built.kind()), std::string_view(c.kind));
    }
}

TEST(DiagnosticEventJSON, KindStringsAreExactAndCaseSensitive) {
    EXPECT_EQ(fromString<DiagnosticEventKind>("app.launched"), DiagnosticEventKind::appLaunched);
    EXPECT_EQ(fromString<DiagnosticEventKind>("App.Launched"), std::nullopt);
    EXPECT_EQ(fromString<DiagnosticEventKind>("capture.paused"), std::nullopt);
    // The golden table covers these 14 kinds, some with several cases. A new kind makes this count
    // fail, which is the reminder to add its exact line to the table.
    EXPECT_EQ(allCases<DiagnosticEventKind>().size(), 14u);
}

TEST(DiagnosticEventJSON, PrettyRoundTripKeepsWholeSecondsAndCutsFractions) {
    const auto whole = envelope(phaseEvent(DiagnosticCapturePhase::recording, DiagnosticCapturePhase::finalizing));
    EXPECT_EQ(DiagnosticJSON::decode<DiagnosticEnvelope>(DiagnosticJSON::encode(whole, true)), whole);
    // The pretty form indents by two spaces and puts a space on both sides of the colon, unlike
    // the compact form used for log lines.
    EXPECT_NE(DiagnosticJSON::encode(whole, true).find("\n  \"app\" : {"), std::string::npos);

    auto fractional = whole;
    // Timestamps are written in whole seconds, so 09:30:05.7 reads back as 09:30:05. Rounding to
    // the nearest second would give 09:30:06 and fail here.
    fractional.ts += std::chrono::milliseconds(700);
    auto read = DiagnosticJSON::decode<DiagnosticEnvelope>(DiagnosticJSON::encode(fractional));
    EXPECT_EQ(read.ts, whole.ts);
}

TEST(DiagnosticEventJSON, EnvelopeSanitisesOsButDecodingStoresAsRead) {
    // Each argument breaks a rule that construction enforces: build -5 is raised to 0, 4096 GB of
    // RAM is lowered to 2048 and 0 cores become 1. Version text keeps just digits and dots, so
    // "1.2 beta (7)" shrinks to "1.27".
    auto built = DiagnosticEnvelope(kEnvelopeID, at("2025-03-01T09:30:05Z"), kSessionID, 3,
                                    DiagnosticAppInfo(-5, "1.2 beta (7)", DiagnosticChannel::qa), "15.3.1 (24D70)",
                                    DiagnosticHardware(DiagnosticChipFamily::intel, 4096, 0),
                                    ev::HotkeyStatus{DiagnosticHotkeyState::active});
    EXPECT_EQ(built.os, "15.3.12470");
    EXPECT_EQ(built.app.build, 0);
    EXPECT_EQ(built.app.version, "1.27");
    EXPECT_EQ(built.hw.ramGB, 2048);
    EXPECT_EQ(built.hw.cores, 1);

    std::string stored = line("app.launched", R"({"launchKind":"normal","osChanged":false,"secondsSinceBoot":-9})");
    // The 10 is the length of the replaced text "ramGB":16, quotes included. If the value in kHead
    // gets more or fewer digits, both the search text and this length have to follow.
    stored.replace(stored.find(R"("ramGB":16)"), 10, R"("ramGB":4096)");
    auto read = DiagnosticJSON::decode<DiagnosticEnvelope>(stored);
    // Neither the upper limit on RAM nor a lower limit on seconds is applied while reading, so
    // code that consumes decoded envelopes cannot rely on the ranges that construction guarantees.
    EXPECT_EQ(read.hw.ramGB, 4096);
    EXPECT_EQ(std::get<ev::AppLaunched>(read.event).secondsSinceBoot, -9);
}

TEST(DiagnosticEventJSON, MalformedLinesFailAndExtraKeysAreIgnored) {
    const std::string good = line("hotkey.status", R"({"state":"active"})");
    struct Case {
        const char* name;
        std::string text;
        bool reads;
    };
    // Changes the first occurrence of a fragment in a line that is otherwise valid, so a failed
    // read can be put down to that one change. The fragment must be present: std::string::replace
    // throws std::out_of_range when find returns npos.
    auto replaced = [&](std::string_view from, std::string_view to) {
        std::string text = good;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    // Unknown keys are tolerated, but the schema version must be 1. Letter case matters for kinds
    // and enumeration strings, yet not for the hex digits of a UUID. Dates may carry an offset,
    // while a fraction of a second makes the line unreadable.
    const std::vector<Case> cases = {
        {"extra key", replaced(R"("v":1)", R"("v":1,"zzz":[1,2])"), true},
        {"recordingShortcut state", replaced("active", "recordingShortcut"), true},
        {"version 2", replaced(R"("v":1)", R"("v":2)"), false},
        {"unknown kind", replaced("hotkey.status", "capture.paused"), false},
        {"kind in other case", replaced("hotkey.status", "Hotkey.Status"), false},
        {"state in other case", replaced(R"("active")", R"("Active")"), false},
        {"payload missing", replaced(R"(,"payload":{"state":"active"})", ""), false},
        {"bad channel", replaced(R"("beta")", R"("nightly")"), false},
        {"fractional date", replaced("09:30:05Z", "09:30:05.250Z"), false},
        {"lower-case uuid", replaced("E621E1F8-C36C-495A-93FC-0C247A3E6E5F", "e621e1f8-c36c-495a-93fc-0c247a3e6e5f"),
         true},
        {"offset date", replaced("09:30:05Z", "10:30:05+01:00"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DiagnosticJSON::tryDecode<DiagnosticEnvelope>(c.text).has_value(), c.reads);
    }
    // tryDecode only tells whether a line was read, so the throwing variant is used here to check
    // that the version mismatch is named in the message.
    try {
        DiagnosticJSON::decode<DiagnosticEnvelope>(replaced(R"("v":1)", R"("v":2)"));
        FAIL() << "version 2 decoded";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("Unsupported diagnostic schema version"), std::string::npos) << e.what();
    }
}

TEST(DiagnosticEventJSON, PayloadReadersFollowTheirOwnRules) {
    // Puts the body into a valid envelope, so the outcome depends on the payload reader for that
    // kind. An empty result means the line could not be read.
    auto payload = [](std::string_view kind, std::string_view body) {
        return DiagnosticJSON::tryDecode<DiagnosticEnvelope>(line(kind, body));
    };
    // The lane activity reader fills the missing drop count and normalises.
    auto lanes =
        payload("capture.laneActivity", R"({"deviceRebuildCount":0,"microphoneActiveMs":-4,"microphoneTotalMs":1,)"
                                        R"("systemActiveMs":0,"systemTotalMs":0})");
    ASSERT_TRUE(lanes);
    // The stored -4 for microphone activity comes back as 0, and the absent
    // laneArchiveDroppedChunkCount counts as 0 too. This reader therefore ends at the same value
    // as make does with 1, 0, 0, 0, 0, 0.
    EXPECT_EQ(std::get<ev::CaptureLaneActivity>(lanes->event), ev::CaptureLaneActivity::make(1, 0, 0, 0, 0, 0));
    // The default is not extended to the other counters: without systemTotalMs the payload is
    // refused.
    EXPECT_FALSE(
        payload("capture.laneActivity",
                R"({"deviceRebuildCount":0,"microphoneActiveMs":0,"microphoneTotalMs":1,"systemActiveMs":0})"));
    // Other readers store what they read.
    auto transcription = payload("transcription.completed",
                                 R"({"audioMs":1,"model":"m","outcome":"failed","processingMs":0,"streaming":false,)"
                                 R"j("wallMs":-3,"errorKind":"a b(c)"})j");
    // The last piece of the body above needs the raw string delimiter j, because its text contains
    // a closing bracket followed by a quote, which would end a plain raw literal too early.
    ASSERT_TRUE(transcription);
    const auto& completed = std::get<ev::TranscriptionCompleted>(transcription->event);
    EXPECT_EQ(completed.wallMs, -3);
    // The error kind is filtered even on reading, although wallMs next to it stays at -3. From "a
    // b(c)" the bracketed part and the space are removed, which leaves "ab".
    EXPECT_EQ(completed.errorKind->rawValue, "ab");
    // An empty stage object is a present record with three absent times.
    auto prepare = payload("model.prepare",
                           R"({"aneCacheEntries":0,"aneCompiledEntries":0,"coldProcess":false,"concurrentCallers":0,)"
                           R"("durationMs":1,"model":"m","outcome":"succeeded","trigger":"prewarm","stages":{}})");
    ASSERT_TRUE(prepare);
    // An absent stages value would not compare equal here. Writing goes the other way: the
    // prepareEmptyStages golden case shows empty stages being left out of the line.
    EXPECT_EQ(std::get<ev::ModelPrepare>(prepare->event).stages, ModelPrepareStages{});
    EXPECT_FALSE(
        payload("capture.phase", R"({"elapsedInPhaseMs":1,"from":"idle","to":"recording","trigger":"Hotkey"})"));
    // The stalled flag has no default. The same payload is read once the flag is added, as the
    // next check shows.
    EXPECT_FALSE(payload("input.ignored", R"({"input":"ui","phase":"finalizing"})"));
    EXPECT_TRUE(payload("input.ignored", R"({"input":"ui","phase":"finalizing","stalled":false})"));
    // "transcribingFile" is not among the strings of DiagnosticCapturePhase, whose full list is
    // checked in the next test.
    EXPECT_FALSE(
        payload("capture.phase", R"({"elapsedInPhaseMs":1,"from":"idle","to":"transcribingFile","trigger":"ui"})"));
}

TEST(DiagnosticEventJSON, EnumerationOrdersAreFixed) {
    // Joins the strings in declaration order, with a space after each one, hence the trailing
    // space in the expected texts. Adding, renaming or moving an enumerator changes the joined
    // text and fails the check.
    auto names = [](auto cases) {
        std::string joined;
        for (auto c : cases) joined += std::string(toString(c)) + " ";
        return joined;
    };
    EXPECT_EQ(names(allCases<DiagnosticPhaseTrigger>()), "hotkey menu escape ui cli budget watchdog pipeline system ");
    EXPECT_EQ(names(allCases<DiagnosticCapturePhase>()), "idle preparing recording finalizing failed ");
    EXPECT_EQ(names(allCases<DiagnosticInsertionSkipReason>()),
              "stalled frontmostChanged emptyTranscript meetingMode insertionOff ruleInsertionOff noTarget "
              "accessibilityNotGranted activationFailed pasteFailed modifiersHeld noPasteShortcut pasteNotRead ");
    EXPECT_EQ(names(allCases<DiagnosticErrorStage>()),
              "prepare captureStart transport transcription cleanup history insertion export upload prewarm ");
    // The enumerator virtualMachine is written as "virtual", so the stored string cannot be
    // derived from the C++ name.
    EXPECT_EQ(names(allCases<DiagnosticChipFamily>()), "m1 m2 m3 m4 m5 m6 a16 a17 a18 a19 a20 virtual intel unknown ");
}

TEST(DiagnosticSanitizer, IdentifiersAndVersions) {
    struct Case {
        std::string input;
        std::string identifier;
    };
    // Bracketed text goes first, then characters outside the permitted set, among them spaces and
    // non-ASCII letters. For "((a)b)" the result is "b"; removing the balanced outer pair as a
    // whole would leave nothing and give "unknown". An unclosed bracket loses only the bracket
    // itself, and 200 letters are cut to 96.
    const std::vector<Case> identifiers = {
        {"Foo (bar) baz", "Foobaz"},
        {"((a)b)", "b"},
        {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC", "t"},
        {"\xC3\xA9 \xE2\x82\xAC", "unknown"},
        {"", "unknown"},
        {"HistoryStore.saveFailed", "HistoryStore.saveFailed"},
        {"bad kind!", "badkind"},
        {"open (unclosed", "openunclosed"},
        {std::string(200, 'a'), std::string(96, 'a')},
    };
    for (const auto& c : identifiers) EXPECT_EQ(DiagnosticErrorKind(c.input).rawValue, c.identifier) << c.input;

    // Unlike identifiers, versions keep digits from inside brackets: "15.3.1" is followed directly
    // by 24 and 70 from "(24D70)". Empty text becomes "0", and the last case stops after 16
    // characters, even though that leaves a dot at the end.
    EXPECT_EQ(DiagnosticSanitizer::versionString("15.3.1 (24D70)"), "15.3.12470");
    EXPECT_EQ(DiagnosticSanitizer::versionString(""), "0");
    EXPECT_EQ(DiagnosticSanitizer::versionString("1.2.3.4.5.6.7.8.9.10"), "1.2.3.4.5.6.7.8.");
}

// Its message contains a path, so a kind built from what() instead of the type name would show up
// at once. The expected "CustomFailure#0" also carries no trace of the anonymous namespace around
// the type.
struct CustomFailure : std::exception {
    const char* what() const noexcept override { return "secret /home/alice/notes.txt"; }
};

TEST(DiagnosticErrorKind, NamesTheErrorNeverItsMessage) {
    // With a case name present, the kind is domain, dot and case, and the code 3 does not appear.
    // With an empty case name, as in the NSURLErrorDomain check, the code follows a # sign
    // instead.
    const base::Error withCase("VantorilCore.SpeechEngineError", "modelNotPrepared", 3,
                               "Model local.x at /home/alice is not ready");
    EXPECT_EQ(DiagnosticErrorKind::of(withCase).rawValue, "VantorilCore.SpeechEngineError.modelNotPrepared");
    const base::Error otherModel("VantorilCore.SpeechEngineError", "modelNotPrepared", 3, "Model local.y");
    // The two errors differ only in their message, and since that is ignored, the same failure on
    // different models falls under one kind.
    EXPECT_EQ(DiagnosticErrorKind::of(otherModel), DiagnosticErrorKind::of(withCase));
    EXPECT_EQ(DiagnosticErrorKind::of(base::Error("NSURLErrorDomain", "", -1001, "timed out")).rawValue,
              "NSURLErrorDomain#-1001");
    // The name comes from the C++ type, with the colons of std:: filtered out, and 13 is the
    // error_code value of permission_denied. Exceptions without a code get #0, as runtime_error
    // does below.
    EXPECT_EQ(
        DiagnosticErrorKind::of(std::system_error(std::make_error_code(std::errc::permission_denied), "/home/alice/x"))
            .rawValue,
        "stdsystem_error#13");
    EXPECT_EQ(DiagnosticErrorKind::of(std::runtime_error("/home/alice/secret")).rawValue, "stdruntime_error#0");
    EXPECT_EQ(DiagnosticErrorKind::of(std::make_exception_ptr(CustomFailure())).rawValue, "CustomFailure#0");
    // A thrown int is not a std::exception, so there is neither a type name nor a code to report.
    EXPECT_EQ(DiagnosticErrorKind::of(std::make_exception_ptr(42)).rawValue, "unknown");

    // Starts from an exception_ptr, so this also shows that domain and case name survive when the
    // error is captured and passed on without its static type.
    auto event = ev::ErrorEvent::fromError(DiagnosticErrorDomain::capture, std::make_exception_ptr(withCase),
                                           DiagnosticErrorStage::transport);
    EXPECT_EQ(DiagnosticJSON::encode(event),
              R"({"domain":"capture","kind":"VantorilCore.SpeechEngineError.modelNotPrepared","stage":"transport"})");
}

}  // namespace
