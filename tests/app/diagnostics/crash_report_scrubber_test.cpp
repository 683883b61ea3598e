/*
 * Checks that user folder names, host names, user ids and credentials are masked in crash data.
 * The same rules are tried first on plain strings, then on a whole CrashEvent, then on nested JSON
 * values; the last test turns an envelope into a flat dictionary. The scrubbing tests share
 * kRules, whose home directory lies outside /Users, /home and /root, so a match on it can come
 * only from the configured rule.
 */
#include <gtest/gtest.h>

#include "app/diagnostics/crash_report_scrubber.h"
#include "base/json/json.h"
#include "core/diagnostics/diagnostic_fixtures.h"

namespace {

using namespace vantoril::app;
using base::json::Value;

const ScrubRules kRules{.homeDirectory = "/srv/people/alice"};

TEST(CrashReportScrubber, TextRules) {
    struct Case {
        const char* input;
        const char* expected;
    };
    // A user name ends at a slash, a space, a quote or the end of the text, so "/Users/some one/x"
    // loses only "some". A home directory and /root must end at such a boundary too, which keeps
    // "/rootfs/x" and "/srv/people/alicex" whole. A masked JSON pair is written back without the
    // space before its colon.
    const Case cases[] = {
        {"/Users/someone/Projects/a.swift", "/Users/_/Projects/a.swift"},
        {"/Users/someone", "/Users/_"},
        {"/Users/some one/x", "/Users/_ one/x"},
        {"a /Users/x/1 and '/Users/y'/2", "a /Users/_/1 and '/Users/_'/2"},
        {"/home/alice/.local/lib.so", "/home/_/.local/lib.so"},
        {"at /home/bob", "at /home/_"},
        {"/root/.cache/x and /root", "~/.cache/x and ~"},
        {"/rootfs/x", "/rootfs/x"},
        {"/srv/people/alice/models", "~/models"},
        {"/srv/people/alicex", "/srv/people/alicex"},
        {R"({"hostname" : "box.local", "userID":"501"})", R"({"hostname":"_", "userID":"_"})"},
        {R"("computerName":"Alice's Mac")", R"("computerName":"_")"},
        {"Authorization: Bearer abc.DEF-123=", "Authorization: Bearer _"},
        {"X-Vantoril-Key: k3y_value rest", "X-Vantoril-Key: _ rest"},
        {"nothing to see", "nothing to see"},
        {"/Users/", "/Users/"},
    };
    for (const auto& c : cases) EXPECT_EQ(CrashReportScrubber::scrubText(c.input, kRules), c.expected) << c.input;
}

TEST(CrashReportScrubber, EventFieldsArraysAndExceptionTexts) {
    CrashEvent event;
    event.serverName = "alice-laptop";
    // The empty frame, the thread without a stack trace and the image without a file hold absent
    // optionals, which the scrubber has to step over.
    event.threads = std::vector<CrashThread>{
        {CrashStackTrace{{CrashFrame{"/home/alice/app/vantoril", "/Users/bob/src/main.cpp"}, CrashFrame{}}}}, {}};
    event.exceptions = std::vector<CrashException>{
        {"std::runtime_error", "cannot open /home/alice/notes.txt", CrashStackTrace{{CrashFrame{{}, "/root/x.cpp"}}}}};
    event.debugImages = std::vector<CrashDebugImage>{{"/home/alice/lib/libfoo.so"}, {}};
    event.context = std::map<std::string, Value::Object>{
        {"app", Value::Object{{"nested", Value(Value::Object{{"path", Value("/home/alice/a")}})},
                              {"list", Value(Value::Array{Value("/home/alice/b"), Value::integer(3)})},
                              {"count", Value::integer(2)}}}};
    event.extra = Value::Object{{"cwd", Value("/Users/alice/work")}};

    const CrashEvent scrubbed = CrashReportScrubber::scrub(event, kRules);
    // The server name is removed, not masked with "_".
    EXPECT_FALSE(scrubbed.serverName);
    const auto& frame = (*scrubbed.threads)[0].stacktrace->frames[0];
    EXPECT_EQ(frame.package, "/home/_/app/vantoril");
    EXPECT_EQ(frame.fileName, "/Users/_/src/main.cpp");
    EXPECT_FALSE((*scrubbed.threads)[0].stacktrace->frames[1].package);
    EXPECT_EQ((*scrubbed.exceptions)[0].value, "cannot open /home/_/notes.txt");
    EXPECT_EQ((*scrubbed.exceptions)[0].stacktrace->frames[0].fileName, "~/x.cpp");
    EXPECT_EQ((*scrubbed.debugImages)[0].codeFile, "/home/_/lib/libfoo.so");
    const auto& app = scrubbed.context->at("app");
    EXPECT_EQ(app.at("nested").find("path")->asString(), "/home/_/a");
    EXPECT_EQ(app.at("list").asArray()[0].asString(), "/home/_/b");
    EXPECT_EQ(app.at("count").asInt64(), 2);
    EXPECT_EQ(scrubbed.extra->at("cwd").asString(), "/Users/_/work");

    // No threads, exceptions, images, context or extra here: missing lists must not be
    // dereferenced.
    CrashEvent bare;
    bare.serverName = "host";
    EXPECT_FALSE(CrashReportScrubber::scrub(bare, kRules).serverName);
}

TEST(CrashReportScrubber, DeepValuesAreCutNotWalked) {
    Value deep("/home/alice/x");
    // The path ends up 200 arrays deep, far below where the walk stops.
    for (int i = 0; i < 200; ++i) deep = Value(Value::Array{deep});
    Value scrubbed = CrashReportScrubber::scrubValue(deep, kRules);
    const Value* at = &scrubbed;
    // Takes kMaximumDepth + 1 steps inward, because the loop includes both ends. There "_" stands
    // in place of the rest of the nesting.
    for (int i = 0; i <= CrashReportScrubber::kMaximumDepth; ++i) at = &at->asArray()[0];
    EXPECT_EQ(at->asString(), "_");
}

TEST(CrashReportScrubber, PayloadDictionaryAddsSeq) {
    using namespace diagnostics_test;
    auto data = CrashReportScrubber::payloadDictionary(envelope(
        phaseEvent(DiagnosticCapturePhase::idle, DiagnosticCapturePhase::recording), at("2025-03-01T09:00:00Z"), 7));
    EXPECT_EQ(data.at("seq").asInt64(), 7);
    EXPECT_EQ(data.at("to").asString(), "recording");
    // An exact count, so a key added to the payload or lost from it fails here.
    EXPECT_EQ(data.size(), 6u);
}

}  // namespace
