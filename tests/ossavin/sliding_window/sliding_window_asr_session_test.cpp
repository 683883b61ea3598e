// The session: one recogniser per source sharing one loaded model set, the
// streaming-contract engines, removal and clean-up.

#include <gtest/gtest.h>

#include <atomic>

#include "base/log/capture_log_sink.h"
#include "base/log/log_sink.h"
#include "ossavin/sliding_window/sliding_window_asr_session.h"
#include "sliding_window_fixture.h"

namespace ossavin {
namespace {

// An engine of the contract that records what the session does to it.
class RecordingEngine final : public StreamingAsrManager {
public:
    // The two flags arm throws in reset() and loadModels(), so a test can pick which session step
    // meets a failing engine.
    explicit RecordingEngine(bool failReset, bool failLoad = false) : failReset_(failReset), failLoad_(failLoad) {}
    std::string displayName() const override { return "recording"; }
    // The count rises before the throw, here and in reset(), so a failed call is still counted.
    void loadModels() override {
        ++loads;
        if (failLoad_) throw std::runtime_error("model files are missing");
    }
    void appendAudio(const platform::PcmBuffer&) override {}
    void processBufferedAudio() override {}
    std::string finish() override { return {}; }
    void reset() override {
        ++resets;
        if (failReset_) throw std::runtime_error("reset failed");
    }
    void cleanup() noexcept override {}
    void setPartialTranscriptCallback(PartialTranscriptCallback) override {}
    std::string getPartialTranscript() const override { return {}; }
    std::atomic<int> loads{0}, resets{0};

private:
    bool failReset_;
    bool failLoad_;
};

// Each test gets its own tiny model set, load counter and captured log. Sessions are locals of the
// test bodies, so they end before the fixture members they refer to.
class SlidingWindowSessionTest : public ::testing::Test {
protected:
    // The sink is installed before the test body runs, so messages logged from the session's
    // construction onwards can be checked.
    void SetUp() override {
        sink = std::make_shared<base::CaptureLogSink>();
        sinks = std::make_unique<base::ScopedLogSinks>(base::LogSinks{sink});
    }
    // The loader hands out a copy of the tiny set and counts the call, so loads tells how often a
    // session really asked for models. It captures the fixture by pointer and must not outlive it.
    SlidingWindowAsrSession::ModelLoader countingLoader() {
        return [this] {
            ++loads;
            return *tiny.models;
        };
    }
    testing::TinyParakeet tiny;
    std::atomic<int> loads{0};
    std::shared_ptr<base::CaptureLogSink> sink;
    std::unique_ptr<base::ScopedLogSinks> sinks;
};

TEST_F(SlidingWindowSessionTest, OneRecogniserPerSourceOverOneModelLoad) {
    SlidingWindowAsrSession session(countingLoader());
    auto mic = session.createStream(AudioSource::microphone, {});
    // Both values differ from the defaults (hypothesis chunk 1.0 s against 2.0 s, threshold 0.5
    // against 0.85), so a default config() on the returned stream proves this one was ignored.
    SlidingWindowAsrConfig other = SlidingWindowAsrConfig::custom(4, 0.5);
    auto again = session.createStream(AudioSource::microphone, other);
    EXPECT_EQ(mic, again);
    EXPECT_EQ(again->config(), SlidingWindowAsrConfig{}) << "the second configuration is not applied";
    EXPECT_TRUE(sink->contains("Stream already exists for source: microphone. Returning existing stream."));
    auto system = session.createStream(AudioSource::system, {});
    EXPECT_NE(system, mic);
    // Three createStream calls, two of them for the microphone, cost a single load.
    EXPECT_EQ(loads.load(), 1);
    EXPECT_EQ(session.activeStreams().size(), 2u);
    EXPECT_EQ(system->source(), AudioSource::system);

    // Both recognisers decode with the shared set.
    for (auto& b : testing::buffers(testing::tone(80000))) system->streamAudio(std::move(b));
    // 80000 samples are 5 s at 16 kHz, fed as ten buffers of 8000.
    EXPECT_EQ(system->finish(), "hello world.");
}

TEST_F(SlidingWindowSessionTest, FailuresLeaveNothingBehind) {
    SlidingWindowAsrSession session(countingLoader());
    SlidingWindowAsrConfig wide;
    // 3 s left, 11 s chunk and 2 s right exceed the 15 s limit, so validation rejects the stream.
    wide.leftContextSeconds = 3;  // 16 s window
    EXPECT_THROW(session.createStream(AudioSource::system, wide), SlidingWindowAsrError);
    EXPECT_FALSE(session.getStream(AudioSource::system));
    EXPECT_TRUE(session.activeStreams().empty());

    // The return type must be spelled out: a body that only throws would deduce void and not
    // convert to a ModelLoader.
    SlidingWindowAsrSession broken([]() -> AsrModels { throw std::runtime_error("no network"); });
    EXPECT_THROW(broken.createStream(AudioSource::microphone, {}), std::runtime_error);
    EXPECT_FALSE(broken.modelsLoaded());
    EXPECT_TRUE(broken.activeStreams().empty());

    // An engine whose models cannot be loaded is not kept.
    SlidingWindowAsrSession failing(
        countingLoader(), [](StreamingModelVariant) { return std::make_shared<RecordingEngine>(false, true); });
    // A try block rather than EXPECT_THROW, because the message is compared too: the engine's own
    // exception must arrive with its text unchanged.
    try {
        failing.createEngine(StreamingModelVariant::parakeetEou160ms, AudioSource::microphone);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "model files are missing");
    }
    EXPECT_FALSE(failing.getEngine(AudioSource::microphone));
    EXPECT_FALSE(session.getEngine(AudioSource::microphone));
    // The creation message appears although that creation failed.
    EXPECT_TRUE(sink->contains("Creating Parakeet EOU 120M (160ms) engine for source: microphone"));
}

TEST_F(SlidingWindowSessionTest, RemovingAStreamStopsItsWork) {
    SlidingWindowAsrSession session(countingLoader());
    auto mic = session.createStream(AudioSource::microphone, {});
    auto updates = mic->transcriptionUpdates();
    // Creating the stream has already logged, so the sink is emptied to make the next check show
    // that removing an absent stream logs nothing.
    sink->clear();
    session.removeStream(AudioSource::system);  // none: nothing happens
    EXPECT_TRUE(sink->messages().empty());
    session.removeStream(AudioSource::microphone);
    EXPECT_TRUE(sink->contains("Removed stream for source: microphone"));
    EXPECT_FALSE(session.getStream(AudioSource::microphone));
    EXPECT_TRUE(updates.isTerminated());
    // The test's own handle outlives the removal and can still be called, but streamAudio() now
    // returns false.
    EXPECT_FALSE(mic->streamAudio(testing::buffers(testing::tone(100))[0])) << "its input is closed";
}

TEST_F(SlidingWindowSessionTest, CleanupCancelsStreamsResetsEnginesAndForgetsTheModels) {
    // Declared before the session because the factory holds a reference to it.
    std::vector<std::shared_ptr<RecordingEngine>> made;
    SlidingWindowAsrSession session(countingLoader(), [&](StreamingModelVariant) {
        // made.empty() is evaluated before the push, so the first engine gets failReset true and
        // the second false.
        made.push_back(std::make_shared<RecordingEngine>(made.empty()));
        return made.back();
    });
    auto mic = session.createStream(AudioSource::microphone, {});
    auto updates = mic->transcriptionUpdates();
    auto engine = session.createEngine(StreamingModelVariant::parakeetUnified320ms, AudioSource::system);
    // Another variant for an occupied source still returns the first engine, and the factory is
    // not called; hence two engines in made after three requests.
    EXPECT_EQ(session.createEngine(StreamingModelVariant::nemotron560ms, AudioSource::system), engine);
    EXPECT_TRUE(sink->contains("Engine already exists for source: system. Returning existing engine."));
    // The microphone already has a stream, which does not stand in the way of an engine: the two
    // are kept apart per source.
    session.createEngine(StreamingModelVariant::nemotron560ms, AudioSource::microphone);
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(made[0]->loads.load(), 1);

    // One engine throws from reset() here. The exception must not escape, and the other engine,
    // the stream and the models must still be dealt with.
    session.cleanup();
    EXPECT_TRUE(updates.isTerminated());
    EXPECT_EQ(made[0]->resets.load(), 1);
    EXPECT_EQ(made[1]->resets.load(), 1);
    EXPECT_TRUE(sink->contains("Reset engine for source: system")) << "logged although its reset failed";
    EXPECT_TRUE(sink->contains("Cancelled stream for source: microphone"));
    EXPECT_TRUE(sink->contains("SlidingWindowAsrSession cleanup complete"));
    EXPECT_TRUE(session.activeStreams().empty());
    EXPECT_FALSE(session.getEngine(AudioSource::system));
    EXPECT_FALSE(session.modelsLoaded());

    session.createStream(AudioSource::microphone, {});
    // One load for the first stream and one after the cleanup; creating the engines added none.
    EXPECT_EQ(loads.load(), 2) << "the next stream loads the models again";
}

}  // namespace
}  // namespace ossavin
