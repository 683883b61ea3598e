// The partial line of a live capture: the store's and the capsule's line
// show each capture's own partial text while it runs; a report of a live
// session that comes late (after a cancel, after the delivery, while the
// final text is pasted, or once the next capture began) never shows.

#include <gtest/gtest.h>

#include <algorithm>

#include "capture_road_harness.h"

namespace {

using namespace store_test;
using Kind = app::RecordingPhase::Kind;

const std::string kLate = "stray word";

bool hasText(const std::vector<std::string>& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// A live dictation in English on the test engine's live sessions.
class LiveRoad : public CaptureRoadHarness {
public:
    LiveRoad() {
        h.engine->servesLiveSessions = true;
        h.preferences.setLanguage(core::SpeechLanguage::english);
        h.preferences.setTiming(core::TranscriptionTiming::live);
        build();
        store().observation().observe([this](app::StoreField field) {
            if (field == app::StoreField::partialTranscript) lineValues.push_back(store().partialTranscript());
        });
    }

    // Starts a capture and returns its live session once it records.
    std::shared_ptr<TestLiveSession> beginLive() {
        const auto opened = h.engine->liveSessions().size();
        store().beginFromHotkey();
        if (!reach(Kind::recording)) return nullptr;
        const auto sessions = h.engine->liveSessions();
        return sessions.size() == opened + 1 ? sessions.back() : nullptr;
    }

    // The session reports `text` for what it hears next; true once the
    // partial line of the store and of the capsule show it.
    bool hear(TestLiveSession& session, const std::string& text) {
        session.reportOnAppend(text);
        transport.feed(speech(0.2));
        return h.runUntil([&] {
            return store().partialTranscript() == text && !capsule.partials.empty() && capsule.partials.back() == text;
        });
    }

    // Speech without reports, then the release; true once delivered.
    bool deliver(TestLiveSession& session) {
        session.reportOnAppend("");
        transport.feed(speech());
        store().endFromHotkey();
        return settleIdle() && session.finished && store().lastTranscript() == "hello from the road";
    }

    bool cancel() {
        store().cancelCapture();
        return settleIdle() && store().notice() == "Recording canceled";
    }

    // Every value the store's partial line took, in order.
    std::vector<std::string> lineValues;
};

struct Ending {
    const char* name;
    // Ends the first capture (and may begin the next); the late report
    // comes at the point that matters.
    std::function<void(LiveRoad&, TestLiveSession& first)> run;
    // What the store's partial line shows afterwards.
    std::string line;
};

TEST(LivePartialTextTest, AReportThatComesLateNeverShowsOnThePartialLine) {
    const std::vector<Ending> endings = {
        {"a cancel cuts the append short, which reports just after it",
         [](LiveRoad& road, TestLiveSession& first) {
             const int entered = first.appendsEntered;
             first.holdAppends = true;
             first.reportOnAppend(kLate);
             road.transport.feed(speech(0.2));
             ASSERT_TRUE(road.h.runUntil([&] { return first.appendsEntered > entered; }));
             // The session's cancel lets the held append go on to its report.
             ASSERT_TRUE(road.cancel());
             ASSERT_TRUE(first.cancelled);
         },
         ""},
        {"a report after a cancel",
         [](LiveRoad& road, TestLiveSession& first) {
             ASSERT_TRUE(road.cancel());
             first.report(kLate);
         },
         ""},
        {"a report after the delivery",
         [](LiveRoad& road, TestLiveSession& first) {
             ASSERT_TRUE(road.deliver(first));
             first.report(kLate);
         },
         ""},
        {"a report while the final text is pasted",
         [](LiveRoad& road, TestLiveSession& first) {
             *road.insertion.insertGate = false;
             first.reportOnAppend("");
             road.transport.feed(speech());
             road.store().endFromHotkey();
             ASSERT_TRUE(road.h.runUntil([&] { return !road.insertion.texts.empty(); }));
             first.report(kLate);
             road.h.executor.runUntilIdle();
             // The capture is still finalising, its final text in place.
             EXPECT_TRUE(road.phaseIs(Kind::finalizing));
             EXPECT_EQ(road.store().lastTranscript(), "hello from the road");
             EXPECT_EQ(road.store().partialTranscript(), "");
             *road.insertion.insertGate = true;
             ASSERT_TRUE(road.settleIdle());
         },
         ""},
        {"a report once the next capture began after a cancel",
         [](LiveRoad& road, TestLiveSession& first) {
             ASSERT_TRUE(road.cancel());
             auto next = road.beginLive();
             ASSERT_TRUE(next);
             ASSERT_TRUE(road.hear(*next, "new words"));
             first.report(kLate);
         },
         "new words"},
        {"a report once the next capture began after a delivery",
         [](LiveRoad& road, TestLiveSession& first) {
             ASSERT_TRUE(road.deliver(first));
             auto next = road.beginLive();
             ASSERT_TRUE(next);
             ASSERT_TRUE(road.hear(*next, "new words"));
             first.report(kLate);
         },
         "new words"},
    };
    for (const auto& ending : endings) {
        SCOPED_TRACE(ending.name);
        LiveRoad road;
        auto first = road.beginLive();
        ASSERT_TRUE(first);
        ASSERT_TRUE(road.store().captureSession().streamingSessionStarted);
        // On time, the session's text shows on both lines.
        ASSERT_TRUE(road.hear(*first, "hello wor"));

        ending.run(road, *first);
        first->holdAppends = false;
        if (testing::Test::HasFatalFailure()) return;
        // The late report was made and whatever it posted has run.
        ASSERT_TRUE(road.h.runUntil([&] { return hasText(first->reported(), kLate); }));
        road.h.executor.runUntilIdle();
        EXPECT_FALSE(hasText(road.lineValues, kLate));
        EXPECT_FALSE(hasText(road.capsule.partials, kLate));
        EXPECT_EQ(road.store().partialTranscript(), ending.line);

        if (ending.line.empty()) continue;
        // The capture now running goes on showing its own reports.
        auto next = road.h.engine->liveSessions().back();
        ASSERT_TRUE(road.hear(*next, "new words again"));
        ASSERT_TRUE(road.deliver(*next));
        EXPECT_EQ(road.store().partialTranscript(), "");
    }
}

}  // namespace
