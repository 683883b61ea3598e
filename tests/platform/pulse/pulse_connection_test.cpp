/*
 * Exercises the PulseAudio connection against a sound daemon owned by each fixture test. Tests
 * load a pipe source, record or subscribe through the connection, feed the source a known sine and
 * compare what the callbacks collected. Callbacks and test body share that data under a mutex, and
 * a condition variable wakes the waiting test. Further tests unload the source, stop the daemon or
 * pause it, to tell a failed stream, a disconnected one and a timed-out call apart.
 */
#include "platform/pulse/pulse_connection.h"

#include <gtest/gtest.h>
#include <pulse/def.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "platform/pulse/host_time.h"
#include "platform/pulse/pulse_error.h"
#include "support/common/temp_dir.h"
#include "support/pulse/pulse_daemon.h"

namespace {

using namespace std::chrono_literals;

// Collects what a record stream delivers, safely across threads.
struct Received {
    // Guards every vector below. Tests take it again to read them once a wait has returned.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<float> samples;  // interleaved
    std::vector<std::size_t> bufferSizes;
    std::vector<double> stamps;
    std::vector<platform::PulseStreamEvent> events;

    // The handlers capture this object, so it must outlive the stream; tests declare it before the
    // stream for that reason. Frames and samples differ: 256 frames of 2 channels append 512
    // floats to samples but record 256 in bufferSizes.
    platform::PulseRecordHandlers handlers(std::uint32_t channels) {
        return {[this, channels](const float* data, std::size_t frames, double t) {
                    std::lock_guard lock(mutex);
                    samples.insert(samples.end(), data, data + frames * channels);
                    bufferSizes.push_back(frames);
                    stamps.push_back(t);
                    changed.notify_all();
                },
                [this](platform::PulseStreamEvent e) {
                    std::lock_guard lock(mutex);
                    events.push_back(e);
                    changed.notify_all();
                }};
    }

    template <class Pred>
    bool waitUntil(Pred pred, std::chrono::milliseconds timeout = 3000ms) {
        std::unique_lock lock(mutex);
        // The predicate runs with the mutex held, so it must not lock it again. It is checked
        // before the first sleep, so data that came earlier counts, and on a time-out its last
        // value is returned.
        return changed.wait_for(lock, timeout, [&] { return pred(*this); });
    }
};

class PulseConnectionTest : public ::testing::Test {
protected:
    // Being a fixture member, it outlives the connections and streams local to a test body.
    test_support::PulseDaemon daemon;
};

TEST_F(PulseConnectionTest, ListsSourcesAndTellsMonitorsApart) {
    daemon.loadPipeSource("mic", 48000, 1, "Desk Mic");
    auto connection = platform::PulseConnection::connect("test");
    auto sources = connection->sources();
    // Gives the end iterator for an unknown name, so each source is asserted to exist before it is
    // dereferenced.
    auto find = [&](const std::string& name) {
        return std::find_if(sources.begin(), sources.end(), [&](auto& s) { return s.name == name; });
    };
    ASSERT_NE(find("mic"), sources.end());
    EXPECT_FALSE(find("mic")->isMonitor);
    EXPECT_EQ(find("mic")->description, "Desk Mic");
    EXPECT_EQ(find("mic")->sampleRate, 48000);
    EXPECT_EQ(find("mic")->channels, 1u);
    // The test loads no sink, so this monitor belongs to one the daemon already has.
    ASSERT_NE(find("spk.monitor"), sources.end());
    EXPECT_TRUE(find("spk.monitor")->isMonitor);

    EXPECT_EQ(connection->sourceNamed("mic")->index, find("mic")->index);
    EXPECT_FALSE(connection->sourceNamed("nothing-here").has_value());
    // A special name that the server resolves to its current default source.
    EXPECT_TRUE(connection->sourceNamed("@DEFAULT_SOURCE@").has_value());
    daemon.setDefaultSource("mic");
    EXPECT_EQ(connection->serverInfo().defaultSourceName, "mic");
}

TEST_F(PulseConnectionTest, RecordsWhatTheSourceIsFedInBoundedStampedBuffers) {
    daemon.loadPipeSource("mic", 48000, 1);
    auto connection = platform::PulseConnection::connect("test");
    Received received;
    const double before = platform::hostTimeSeconds();
    // Recording starts before the feed because a pipe source is read only while something records
    // from it.
    auto stream = connection->record({"mic", {48000, 1}, 512, "test"}, received.handlers(1));
    daemon.feed("mic", test_support::sineS16(440, 0.5, 48000, 0.5));
    // Half a second at 48000 Hz in one channel is 24000 samples.
    ASSERT_TRUE(received.waitUntil([](auto& r) { return r.samples.size() >= 24000; }));
    stream->stop();
    const double after = platform::hostTimeSeconds();

    std::lock_guard lock(received.mutex);
    // The exact count shows that no sample was lost and no silence was added after the feed ended.
    EXPECT_EQ(received.samples.size(), 24000u);
    double sumSquares = 0;
    for (float s : received.samples) sumSquares += double(s) * s;
    // A sine of amplitude 0.5 has a root mean square of 0.5 / sqrt(2), about 0.354, so a wrong
    // scale or garbled samples would miss the 0.01 tolerance.
    EXPECT_NEAR(std::sqrt(sumSquares / received.samples.size()), 0.5 / std::sqrt(2.0), 0.01);
    for (auto n : received.bufferSizes) EXPECT_LE(n, 512u);
    // Stamps must lie on the same clock as hostTimeSeconds, within 5 s before the recording began
    // and 1 s after it stopped.
    for (double t : received.stamps) {
        EXPECT_GT(t, before - 5.0);
        EXPECT_LT(t, after + 1.0);
    }
}

TEST_F(PulseConnectionTest, ConvertsToTheRequestedFormat) {
    daemon.loadPipeSource("mic", 48000, 1);
    auto connection = platform::PulseConnection::connect("test");
    Received received;
    auto stream = connection->record({"mic", {16000, 2}, 256, "test"}, received.handlers(2));
    daemon.feed("mic", test_support::sineS16(440, 0.3, 48000, 0.5));
    // 0.3 s at 16000 Hz is 4800 frames, or 9600 interleaved samples. Waiting for 4700 frames
    // leaves room for a tail that resampling holds back.
    ASSERT_TRUE(received.waitUntil([](auto& r) { return r.samples.size() >= 2 * 4700; }));
    stream->stop();
    std::lock_guard lock(received.mutex);
    EXPECT_EQ(received.samples.size() % 2, 0u);
    // Mono spreads to both channels.
    for (std::size_t i = 0; i + 1 < received.samples.size(); i += 2)
        ASSERT_FLOAT_EQ(received.samples[i], received.samples[i + 1]);
}

TEST_F(PulseConnectionTest, RecordingFromAnUnknownSourceFails) {
    auto connection = platform::PulseConnection::connect("test");
    Received received;
    EXPECT_THROW(connection->record({"no-such-source", {48000, 1}, 512, "test"}, received.handlers(1)),
                 platform::PulseError);
    // Here the sample rate is 0 as well, and the same exception type is expected.
    EXPECT_THROW(connection->record({"no-such-source", {0, 1}, 512, "test"}, received.handlers(1)),
                 platform::PulseError);
}

TEST_F(PulseConnectionTest, ReportsSourcesComingAndGoingAndFailsAPinnedStreamWhoseSourceGoes) {
    auto connection = platform::PulseConnection::connect("test");
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<platform::PulseSourceEvent> events;
    // The callback uses the mutex, the condition variable and the vector by reference, so they are
    // declared first and destroyed after the subscription.
    auto subscription = connection->subscribeSources([&](platform::PulseSourceEvent e, std::uint32_t) {
        std::lock_guard lock(mutex);
        events.push_back(e);
        changed.notify_all();
    });
    // Loaded only after subscribing, since the added event would otherwise be missed.
    const unsigned module = daemon.loadPipeSource("mic", 48000, 1);
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(
            lock, 3s, [&] { return std::count(events.begin(), events.end(), platform::PulseSourceEvent::added) > 0; }));
    }
    Received received;
    auto stream = connection->record({"mic", {48000, 1}, 512, "test"}, received.handlers(1));
    EXPECT_EQ(stream->sourceName(), "mic");
    daemon.unloadModule(module);
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 3s, [&] {
            return std::count(events.begin(), events.end(), platform::PulseSourceEvent::removed) > 0;
        }));
    }
    // The removal event and the stream's failure reach different callbacks, so each is awaited
    // separately.
    ASSERT_TRUE(received.waitUntil([](auto& r) { return !r.events.empty(); }));
    std::lock_guard lock(received.mutex);
    // Only the first event is checked; later ones would not fail the test.
    EXPECT_EQ(received.events.front(), platform::PulseStreamEvent::failed);
}

// A server that goes away ends its streams as disconnected, which tells
// it apart from a stream the running server failed (as above).
TEST_F(PulseConnectionTest, AServerThatGoesAwayEndsItsStreamAsDisconnected) {
    daemon.loadPipeSource("mic", 48000, 1);
    auto connection = platform::PulseConnection::connect("test");
    Received received;
    auto stream = connection->record({"mic", {48000, 1}, 512, "test"}, received.handlers(1));
    daemon.feed("mic", test_support::sineS16(440, 0.2, 48000));
    // The feed holds 9600 samples. Waiting for half of them proves the stream is running before
    // the server stops.
    ASSERT_TRUE(received.waitUntil([](auto& r) { return r.samples.size() >= 4800; }, 30000ms));
    daemon.stop();
    ASSERT_TRUE(received.waitUntil([](auto& r) { return !r.events.empty(); }, 30000ms));
    EXPECT_FALSE(connection->isConnected());
    std::lock_guard lock(received.mutex);
    // Comparing the whole list also rules out a failed event next to the disconnect.
    EXPECT_EQ(received.events, std::vector{platform::PulseStreamEvent::disconnected});
}

// Runs a call against a server that has stopped answering and expects it
// to end, within far less than the test's patience, with the time-out error.
// A call that still waits is released by letting the server go on, so the
// test fails instead of hanging.
void expectNoAnswerError(test_support::PulseDaemon& daemon, const std::function<void()>& call) {
    daemon.pause();
    // The async policy forces a separate thread. A deferred call would run only in get, after the
    // server has resumed, and would never meet the stopped server.
    auto outcome = std::async(std::launch::async, call);
    const bool ended = outcome.wait_for(10s) == std::future_status::ready;
    // Must come before get, which blocks until the call ends. The check below does not return
    // early, so the outcome is still collected when the call was late.
    daemon.resume();
    EXPECT_TRUE(ended) << "the call waited on the stopped server";
    try {
        outcome.get();
        ADD_FAILURE() << "the call succeeded";
    } catch (const platform::PulseError& e) {
        EXPECT_EQ(e.code(), PA_ERR_TIMEOUT) << e.what();
        // The text contains the limit, so callers must use exactly 300 ms.
        EXPECT_NE(std::string(e.what()).find("the sound server did not answer within 300 ms"), std::string::npos)
            << e.what();
    }
}

TEST_F(PulseConnectionTest, EveryWaitOnAServerThatStopsAnsweringEndsWithATimeOut) {
    daemon.loadPipeSource("mic", 48000, 1);
    // The short limit is for the stopped server alone; connecting to the
    // answering one waits for the machine, which may be busy.
    constexpr auto limit = 300ms;
    constexpr auto patience = 60000ms;
    using Call = std::function<void(platform::PulseConnection&)>;
    // One blocking call, with the name that SCOPED_TRACE adds to its failure messages.
    struct Case {
        const char* name;
        Call call;
    };
    const Case cases[] = {
        {"sources", [](auto& c) { c.sources(); }},
        {"sourceNamed", [](auto& c) { c.sourceNamed("mic"); }},
        {"serverInfo", [](auto& c) { c.serverInfo(); }},
        {"sinkNamed", [](auto& c) { c.sinkNamed("spk"); }},
        {"setSinkVolume", [](auto& c) { c.setSinkVolume("spk", 0.5); }},
        {"setSinkMute", [](auto& c) { c.setSinkMute("spk", true); }},
        {"subscribeSources", [](auto& c) { c.subscribeSources([](platform::PulseSourceEvent, std::uint32_t) {}); }},
        {"subscribeOutputs", [](auto& c) { c.subscribeOutputs([](platform::PulseOutputEvent, std::uint32_t) {}); }},
        {"record",
         [](auto& c) {
             c.record({"mic", {48000, 1}, 512, "test"}, {});
         }},
        {"playback",
         [](auto& c) {
             c.playback({"spk", {48000, 1}, "test"});
         }},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Each case gets a fresh connection, so a call that timed out cannot affect the next one.
        // It connects under the long limit while the server answers, and only then takes the short
        // one.
        auto connection = platform::PulseConnection::connect("test", patience);
        connection->setAnswerLimit(limit);
        expectNoAnswerError(daemon, [&] { tc.call(*connection); });
    }
    SCOPED_TRACE("connect");
    // There is no connection to set a limit on yet, so connect receives the short one directly.
    expectNoAnswerError(daemon, [&] { platform::PulseConnection::connect("test", limit); });
    // The server answers again: a new connection works as before.
    EXPECT_TRUE(platform::PulseConnection::connect("test", patience)->sourceNamed("mic").has_value());
}

TEST(PulseConnectionWithoutServer, ConnectFailsWithoutSpawningOne) {
    test_support::TempDir dir("/tmp", "vantoril-nopulse");
    // Points the client at a socket path in a fresh directory where nothing listens. With a server
    // named explicitly, the PulseAudio client library does not start one itself.
    setenv("PULSE_SERVER", ("unix:" + (dir / "none").string()).c_str(), 1);
    EXPECT_THROW(platform::PulseConnection::connect("test"), platform::PulseError);
    // The environment belongs to the whole process, so a leftover value could misdirect later
    // tests. The expectation above is not fatal, so this line is reached even when it fails.
    unsetenv("PULSE_SERVER");
}

}  // namespace
