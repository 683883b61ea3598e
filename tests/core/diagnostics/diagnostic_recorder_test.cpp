/*
 * Exercises numbering, delivery, flushing and overflow in the recorder, plus the kind filter of
 * the in-memory sink. Events go in two ways: record has delivered the envelope to the sinks by the
 * time it returns, while log only queues the event and leaves delivery to another thread, so tests
 * that log must flush before they read a sink. Sinks are shared pointers that the test keeps too,
 * which lets it inspect or unblock them while the recorder runs. Tests of stuck delivery put a
 * blocking sink first and open it before the final flush.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "core/diagnostics/diagnostic_fixtures.h"
#include "core/diagnostics/diagnostic_recorder.h"

namespace {

using namespace diagnostics_test;
namespace ev = vantoril::core::diagnostic_events;

// The system version carries a suffix, "6.1 (x)", so that a test can see envelopes keep just
// "6.1".
DiagnosticEnvironment testEnvironment() {
    return DiagnosticEnvironment(DiagnosticAppInfo(57, "1.4", DiagnosticChannel::beta), "6.1 (x)",
                                 DiagnosticHardware(DiagnosticChipFamily::intel, 16, 8));
}

// The uptime doubles as a tag: it tells events apart after delivery, independently of the sequence
// number the recorder gives them.
DiagnosticEvent exitEvent(std::int64_t uptime) { return ev::AppExited::make(true, uptime); }

// A sink that holds every call until the test opens it.
class GateSink : public DiagnosticSink {
public:
    void record(const DiagnosticEnvelope& envelope) override {
        std::unique_lock lock(mutex_);
        // Counted before the wait, so waitEntered can return while this call is still blocked. The
        // wait gives up the mutex, which lets open and the accessors take it meanwhile.
        ++entered_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
        seen_.push_back(envelope.seq);
        if (auto* exited = std::get_if<ev::AppExited>(&envelope.event)) uptimes_.push_back(exited->uptimeSeconds);
    }
    void flush() override {}
    void open() {
        std::lock_guard lock(mutex_);
        // Nothing closes the gate again: later calls find the predicate true and pass straight
        // through.
        open_ = true;
        changed_.notify_all();
    }
    void waitEntered(int count) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return entered_ >= count; });
    }
    std::vector<std::int64_t> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    int entered_ = 0;
    std::vector<std::int64_t> seen_;
    std::vector<std::int64_t> uptimes_;

public:
    std::vector<std::int64_t> uptimes() {
        std::lock_guard lock(mutex_);
        return uptimes_;
    }
};

TEST(DiagnosticRecorder, NumbersEnvelopesAndStampsTheEnvironment) {
    auto memory = std::make_shared<DiagnosticMemorySink>();
    DiagnosticRecorder recorder(testEnvironment(), {memory}, kSessionID);
    const base::Date t1 = at("2025-03-01T09:00:00Z");
    for (int i = 0; i < 3; ++i) recorder.record(exitEvent(i), t1 + std::chrono::seconds(i));

    auto envelopes = memory->envelopes();
    ASSERT_EQ(envelopes.size(), 3u);
    std::set<base::UUID> ids;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(envelopes[i].seq, i);
        EXPECT_EQ(envelopes[i].ts, t1 + std::chrono::seconds(i));
        EXPECT_EQ(envelopes[i].session, kSessionID);
        EXPECT_EQ(envelopes[i].os, "6.1");
        EXPECT_EQ(envelopes[i].app, testEnvironment().app);
        ids.insert(envelopes[i].id);
    }
    EXPECT_EQ(ids.size(), 3u);

    // Numbering belongs to one recorder, not to the process: a second one starts at 0 again. It
    // numbers events even without sinks, and a flush with no sink to reach succeeds.
    DiagnosticRecorder second(testEnvironment(), {}, base::UUID::random());
    EXPECT_EQ(second.record(exitEvent(0), t1).seq, 0);
    EXPECT_TRUE(second.flush());
}

TEST(DiagnosticRecorder, SinksInOrderAddedSinksOnlySeeLaterEventsAndFlushReachesEach) {
    auto first = std::make_shared<DiagnosticMemorySink>();
    auto late = std::make_shared<DiagnosticMemorySink>();
    DiagnosticRecorder recorder(testEnvironment(), {first}, kSessionID);
    recorder.record(exitEvent(1), at("2025-03-01T09:00:00Z"));
    recorder.record(exitEvent(2), at("2025-03-01T09:00:01Z"));
    recorder.addSink(late);
    recorder.record(exitEvent(3), at("2025-03-01T09:00:02Z"));
    ASSERT_TRUE(recorder.flush());

    ASSERT_EQ(late->envelopes().size(), 1u);
    // Events 0 and 1 were delivered before this sink joined, so the first one it sees carries
    // number 2; numbers are not counted per sink.
    EXPECT_EQ(late->envelopes()[0].seq, 2);
    EXPECT_EQ(first->envelopes().size(), 3u);
    EXPECT_EQ(first->flushCount(), 1);
    EXPECT_EQ(late->flushCount(), 1);
}

TEST(DiagnosticRecorder, LogReturnsAtOnceAndFlushWaitsForEverythingQueuedBefore) {
    auto gate = std::make_shared<GateSink>();
    auto memory = std::make_shared<DiagnosticMemorySink>();
    DiagnosticRecorder recorder(testEnvironment(), {gate, memory}, kSessionID);
    for (int i = 0; i < 5; ++i) recorder.log(exitEvent(i));  // would hang here if log waited
    gate->waitEntered(1);
    // The memory sink comes second in the list and event 0 is still inside the gate, so nothing
    // has been passed on to it yet.
    EXPECT_TRUE(memory->envelopes().empty());
    // The sink is stuck: a bounded flush gives up and says so.
    EXPECT_FALSE(recorder.flush(std::chrono::milliseconds(50)));

    gate->open();
    ASSERT_TRUE(recorder.flush());
    // The last events before shutdown are all delivered, none lost.
    const auto envelopes = memory->envelopes();
    ASSERT_EQ(envelopes.size(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(std::get<ev::AppExited>(envelopes[i].event).uptimeSeconds, i);
    // The flush that timed out was not withdrawn: it still reaches the sink once the gate opens,
    // and the second flush makes it 2.
    EXPECT_EQ(memory->flushCount(), 2);
}

TEST(DiagnosticRecorder, StuckSinkDropsOldestLoggedEventsAndKeepsNumberingGapless) {
    auto gate = std::make_shared<GateSink>();
    DiagnosticRecorder::Options options;
    options.maximumQueued = 4;
    DiagnosticRecorder recorder(testEnvironment(), {gate}, kSessionID, options);
    recorder.log(exitEvent(0));
    gate->waitEntered(1);  // event 0 is held by the sink, the queue is empty
    for (int i = 1; i <= 10; ++i) recorder.log(exitEvent(i));
    // The queue has room for 4 of the 10 events. Events 5 to 10 each push out the oldest one
    // waiting, which removes 1 to 6 and leaves 7 to 10.
    EXPECT_EQ(recorder.droppedEventCount(), 6);
    gate->open();
    ASSERT_TRUE(recorder.flush());
    // Dropped events use up no numbers: event 7 follows event 0 and gets number 1, event 10 gets
    // number 4.
    EXPECT_EQ(gate->seen(), (std::vector<std::int64_t>{0, 1, 2, 3, 4}));
    // The newest events survive: the ones just before a shutdown matter most.
    EXPECT_EQ(gate->uptimes(), (std::vector<std::int64_t>{0, 7, 8, 9, 10}));
}

TEST(DiagnosticRecorder, ConcurrentLogsNeverRepeatOrSkipANumber) {
    auto memory = std::make_shared<DiagnosticMemorySink>();
    DiagnosticRecorder::Options options;
    // Far above the 1000 events logged below, so none is dropped however slowly delivery runs.
    options.maximumQueued = 100'000;
    DiagnosticRecorder recorder(testEnvironment(), {memory}, kSessionID, options);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 250; ++i) recorder.log(exitEvent(i));
        });
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(recorder.flush());
    const auto envelopes = memory->envelopes();
    ASSERT_EQ(envelopes.size(), 1000u);
    // Comparing the position with the number rules out repeats and gaps, and also shows that
    // delivery follows the numbering.
    for (std::size_t i = 0; i < envelopes.size(); ++i) EXPECT_EQ(envelopes[i].seq, static_cast<std::int64_t>(i));
}

TEST(DiagnosticMemorySink, EventsOfAKindInRecordingOrder) {
    DiagnosticMemorySink sink;
    sink.record(envelope(phaseEvent(DiagnosticCapturePhase::idle, DiagnosticCapturePhase::recording)));
    sink.record(envelope(
        ev::CaptureStalled::make(DiagnosticCapturePhase::finalizing, 1, DiagnosticStallCause::transcription, {})));
    sink.record(envelope(phaseEvent(DiagnosticCapturePhase::recording, DiagnosticCapturePhase::finalizing)));
    // The stall event recorded between the two phase events must be left out without disturbing
    // their order.
    auto phases = sink.events(DiagnosticEventKind::capturePhase);
    ASSERT_EQ(phases.size(), 2u);
    EXPECT_EQ(std::get<ev::CapturePhase>(phases[1]).to, DiagnosticCapturePhase::finalizing);
    EXPECT_TRUE(sink.events(DiagnosticEventKind::error).empty());
}

}  // namespace
