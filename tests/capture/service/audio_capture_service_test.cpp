/*
 * Runs AudioCaptureService end to end against a PulseAudio daemon that belongs to the test. Audio
 * goes in through a pipe source named mic, and comes out as chunks of a CapturedSampleStream or,
 * when retaining is asked for, as one block taken after stop. The start and stop flows run on a
 * manual executor, so a test decides when their next executor step happens and can catch a start
 * halfway. Streams that must be read live are drained by a Consumer on its own thread, which has
 * to be waited for before its results are read.
 */
#include "capture/service/audio_capture_service.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "base/concurrency/manual_executor.h"
#include "base/concurrency/task.h"
#include "capture/errors/capture_error.h"
#include "capture/errors/capture_log.h"
#include "platform/audio/resampler.h"
#include "support/common/poll.h"
#include "capture/support/capture_test_helpers.h"
#include "support/pulse/pulse_daemon.h"

namespace {

using namespace vantoril::capture;
using capture_test::Consumer;
using capture_test::run;
using namespace std::chrono_literals;
using Kind = CaptureError::Kind;

// Drives the flow to its end and returns the kind of the CaptureError it threw; other exceptions
// pass through to the test.
Kind failureOf(base::ManualExecutor& executor, base::Async<CapturedSampleStream> flow) {
    try {
        run(executor, std::move(flow));
    } catch (const CaptureError& e) {
        return e.kind();
    }
    // A flow that succeeds is recorded as a failure here, so the test fails even when the kind
    // returned below happens to be the one the caller expected.
    ADD_FAILURE() << "no CaptureError";
    return Kind::alreadyCapturing;
}

// Runs the executor (level posts) until cond holds or time runs out.
template <class F>
bool pumpUntil(base::ManualExecutor& executor, F&& cond,
               std::chrono::milliseconds timeout = 30s) {  // a bound for a loaded 2-core CI machine, not a speed check
    return test_support::pollUntil(
        [&] {
            // The condition is checked before the executor is pumped, so what a pump brings about
            // is seen on the next poll.
            if (cond()) return true;
            executor.runUntilIdle();
            return false;
        },
        timeout);
}

// Reads a stream to its end on a thread of its own.
class AudioCaptureServiceTest : public ::testing::Test {
protected:
    void SetUp() override { micModule = daemon.loadPipeSource("mic", 48000, 1, "Virtual Mic"); }
    unsigned micModule = 0;
    test_support::PulseDaemon daemon;
    base::ManualExecutor executor;
    // Declared after the executor it is created with, so the fixture lets go of the service before
    // the executor and the daemon are destroyed.
    std::shared_ptr<AudioCaptureService> service = AudioCaptureService::create(executor);
};

// The source file: a 1.2 s chirp made by sox, 48 kHz mono s16.
std::vector<std::int16_t> makeChirpFile(const std::filesystem::path& path) {
    // Raw output has no header, so the file's bytes are the samples themselves: 1.2 s at 48 kHz
    // gives 57600 of them. The quotes keep a path with spaces in one piece for the shell.
    const std::string command =
        "sox -n -r 48000 -c 1 -b 16 -e signed-integer -t raw '" + path.string() + "' synth 1.2 sine 200-3000 vol 0.5";
    // A sox that is missing or fails gives an empty vector, which the caller must check for.
    if (std::system(command.c_str()) != 0) return {};
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

TEST_F(AudioCaptureServiceTest, CapturesTheFedAudioAsA16kMonoStreamWithALiveLevel) {
    const auto source = makeChirpFile(daemon.runtimeDir() / "chirp.raw");
    ASSERT_FALSE(source.empty()) << "sox did not make the source file";
    int changes = 0;
    float maxLevel = 0;
    // Set before the start so that the changes the start itself causes are counted too.
    service->setOnChange([&] {
        ++changes;
        maxLevel = std::max(maxLevel, service->rmsLevel());
    });

    auto stream = run(executor, service->start(AudioCaptureSource::microphone, std::string("mic"), false));
    EXPECT_TRUE(service->isCapturing());
    Consumer consumer(stream);
    daemon.feed("mic", source);
    // The 57600 source samples become 19200 at 16 kHz. Waiting for only 18500 allows for a tail
    // that comes out when the stop ends the stream; the size check further down then asks for the
    // whole length.
    ASSERT_TRUE(pumpUntil(executor, [&] { return consumer.count() >= 18500; }));
    run(executor, service->stop());
    // The consumer's thread writes error and samples, so they may be read without its mutex only
    // once the task has ended.
    consumer.task.wait();
    EXPECT_FALSE(consumer.error);
    EXPECT_FALSE(service->isCapturing());
    EXPECT_EQ(service->rmsLevel(), 0.0f);
    EXPECT_GT(maxLevel, 0.2f);  // the chirp's RMS is about 0.35
    EXPECT_GE(changes, 3);

    // Cross-correlate with the source file brought to 16 kHz.
    std::vector<float> reference(source.size());
    for (std::size_t i = 0; i < source.size(); ++i) reference[i] = float(source[i]) / 32768.0f;
    reference = platform::Resampler::resample(reference, 48000, 16000);
    const auto& captured = consumer.samples;
    EXPECT_NEAR(double(captured.size()), double(reference.size()), 50.0);
    double best = 0;
    int bestLag = 0;
    // Tries shifts of up to 200 samples, 12.5 ms at 16 kHz, either way. A positive lag means the
    // captured audio comes later than the reference.
    for (int lag = -200; lag <= 200; ++lag) {
        double dot = 0, ea = 0, eb = 0;
        for (std::size_t i = 0; i < reference.size(); ++i) {
            const long j = long(i) + lag;
            // Pairs outside the captured audio are left out of the energies as well as the
            // product, so a shift is not marked down for its shorter overlap.
            if (j < 0 || j >= long(captured.size())) continue;
            dot += double(reference[i]) * captured[j];
            ea += double(reference[i]) * reference[i];
            eb += double(captured[j]) * captured[j];
        }
        // Dividing by both energies makes the score independent of loudness, with 1 for identical
        // shapes. The tiny term keeps a silent overlap from dividing by zero.
        const double c = dot / std::sqrt(ea * eb + 1e-30);
        if (c > best) best = c, bestLag = lag;
    }
    EXPECT_GT(best, 0.98);
    EXPECT_LE(std::abs(bestLag), 2);
}

TEST_F(AudioCaptureServiceTest, AStalledConsumerGetsThe256NewestChunksThenOverflow) {
    auto stream = run(executor, service->start(AudioCaptureSource::microphone, std::string("mic"), false));
    // 6 s of audio makes about 390 chunks (the resampler works in blocks, so
    // fewer than the 560 tapped buffers), none taken meanwhile.
    daemon.feed("mic", test_support::sineS16(440, 6.0, 48000));
    // Nothing calls next() until the stream has ended, so the chunks pile up until the buffer
    // overflows.
    ASSERT_TRUE(pumpUntil(executor, [&] { return stream.isTerminated(); }));
    EXPECT_TRUE(service->isCapturing());  // the capture runs on until stop()
    // The overflow does not discard what is buffered: next() hands out the kept chunks first and
    // throws only after them.
    std::size_t chunks = 0;
    try {
        while (stream.next()) ++chunks;
        ADD_FAILURE() << "the stream ended without overflow";
    } catch (const CaptureError& e) {
        EXPECT_EQ(e.kind(), Kind::bufferOverflow);
        EXPECT_STREQ(e.what(), "Audio processing could not keep up with capture");
    }
    EXPECT_EQ(chunks, 256u);
    run(executor, service->stop());
    EXPECT_FALSE(service->isCapturing());
}

TEST_F(AudioCaptureServiceTest, ASecondStartFailsWhileCapturingOrStartingAndLeavesTheFirstAlone) {
    auto first = service->start(AudioCaptureSource::microphone, std::string("mic"), false);
    first.start(executor);
    // A single step leaves the first start unfinished, so the second one below meets a service
    // that is starting but not yet capturing.
    executor.runOne();  // the first start is now waiting for the engine
    EXPECT_EQ(failureOf(executor, service->start(AudioCaptureSource::microphone, std::nullopt, false)),
              Kind::alreadyCapturing);
    // The flow was started by hand above, so it is finished by hand too; the run helper would
    // start it a second time.
    ASSERT_TRUE(executor.runUntil([&] { return first.isDone(); }));
    auto stream = std::move(first).result();
    EXPECT_EQ(failureOf(executor, service->start(AudioCaptureSource::microphone, std::nullopt, false)),
              Kind::alreadyCapturing);
    EXPECT_TRUE(service->isCapturing());
    Consumer consumer(stream);
    // 0.3 s is 14400 samples at 48 kHz and 4800 at 16 kHz, so reaching 4000 shows that the refused
    // starts did not disturb the first capture.
    daemon.feed("mic", test_support::sineS16(440, 0.3, 48000));
    ASSERT_TRUE(pumpUntil(executor, [&] { return consumer.count() >= 4000; }));
    run(executor, service->stop());
    consumer.task.wait();
    EXPECT_FALSE(consumer.error);
}

TEST_F(AudioCaptureServiceTest, StopDuringAStartWaitsForItAndStopsWhatItStarted) {
    auto start = service->start(AudioCaptureSource::microphone, std::string("mic"), false);
    auto stop = service->stop();
    start.start(executor);
    // The start must take its first step before the stop begins. Otherwise the stop would find
    // nothing running and return at once, as the last call of this test does.
    executor.runOne();  // the start is pending
    stop.start(executor);
    ASSERT_TRUE(executor.runUntil([&] { return start.isDone() && stop.isDone(); }));
    auto stream = std::move(start).result();
    EXPECT_FALSE(service->isCapturing());
    EXPECT_TRUE(stream.isTerminated());
    EXPECT_FALSE(stream.next().has_value());  // ended normally
    // Stop with nothing running returns at once.
    run(executor, service->stop());
}

TEST_F(AudioCaptureServiceTest, AStopWhileTheSoundServerHangsEndsOnceTheStartGivesUp) {
    daemon.pause();  // the server stops answering
    auto start = service->start(AudioCaptureSource::microphone, std::string("mic"), false);
    auto stop = service->stop();
    start.start(executor);
    executor.runOne();  // the start is pending
    stop.start(executor);
    // The stop waits for the start, whose wait on the server has a limit.
    const bool ended = executor.runUntil([&] { return start.isDone() && stop.isDone(); }, 30s);
    // The daemon is resumed before the result is judged, so that flows still waiting on it can
    // finish even when the limit was missed. That is why ended is kept and checked later.
    daemon.resume();
    ASSERT_TRUE(executor.runUntil([&] { return start.isDone() && stop.isDone(); }));
    EXPECT_TRUE(ended) << "stopping waited on the hung server";
    try {
        // Taking the result rethrows the error the start ended with.
        std::move(start).result();
        ADD_FAILURE() << "the start succeeded";
    } catch (const CaptureError& e) {
        EXPECT_EQ(e.kind(), Kind::soundServerUnreachable);
        // The kind alone does not tell a timeout from other ways of not reaching the server; the
        // log text does. current_exception() refers to this error only inside the handler.
        EXPECT_NE(describeForLog(std::current_exception()).find("the sound server did not answer"), std::string::npos)
            << describeForLog(std::current_exception());
    }
    EXPECT_FALSE(service->isCapturing());
}

TEST_F(AudioCaptureServiceTest, AFailedEngineStartLeavesTheServiceIdleAndPassesTheErrorOn) {
    // Retaining is asked for so that the check below can show that a failed start leaves no
    // retained audio behind.
    EXPECT_EQ(failureOf(executor, service->start(AudioCaptureSource::microphone, std::string("unplugged"), true)),
              Kind::inputDeviceUnavailable);
    EXPECT_FALSE(service->isCapturing());
    EXPECT_FALSE(service->takeRetainedSamples().has_value());
    // Starting again on the same service shows that the failure cleared the starting state;
    // otherwise this would end in alreadyCapturing.
    auto stream = run(executor, service->start(AudioCaptureSource::microphone, std::string("mic"), false));
    EXPECT_TRUE(service->isCapturing());
    run(executor, service->stop());
}

TEST_F(AudioCaptureServiceTest, ARetainedCaptureStreamsNothingAndKeepsEverySample) {
    auto stream = run(executor, service->start(AudioCaptureSource::microphone, std::string("mic"), true));
    daemon.feed("mic", test_support::sineS16(440, 0.5, 48000));
    daemon.waitForFeeds();
    // The feed being written does not mean the capture has received it, and a retained capture
    // streams nothing whose count could be polled, so the last samples get a fixed time to arrive.
    std::this_thread::sleep_for(200ms);
    run(executor, service->stop());
    EXPECT_FALSE(stream.next().has_value());  // no element, normal end
    const auto samples = service->takeRetainedSamples();
    ASSERT_TRUE(samples.has_value());
    // 0.5 s is 24000 samples at 48 kHz and 8000 at 16 kHz.
    EXPECT_NEAR(double(samples->size()), 8000.0, 2.0);  // the converter's flush included
    // The samples are handed over once; a second take finds nothing.
    EXPECT_FALSE(service->takeRetainedSamples().has_value());
}

TEST_F(AudioCaptureServiceTest, OtherSourcesNeedASessionAndNeverRetain) {
    // A factory that returns no session makes the start fail with couldNotCreateStream. No engine
    // is passed, as this test never asks for the plain microphone source.
    auto noSessions = AudioCaptureService::create(
        executor, nullptr,
        [](AudioCaptureSource, const std::optional<std::string>&, std::shared_ptr<StereoLaneArchiveWriter>,
           std::function<void(float)>) { return std::unique_ptr<NativeCaptureSession>(); });
    EXPECT_EQ(failureOf(executor, noSessions->start(AudioCaptureSource::systemAudio, std::nullopt, true)),
              Kind::couldNotCreateStream);
    EXPECT_FALSE(noSessions->isCapturing());

    // A session plugged in through the factory serves those sources.
    struct Session : NativeCaptureSession {
        CapturedSampleStream stream = makeCapturedSampleStream();
        // Points to a flag in the test, which can still be read if the service has already
        // destroyed the session.
        bool* stopped;
        explicit Session(bool* s) : stopped(s) {}
        CapturedSampleStream start() override {
            // Offered before anyone reads: the chunk waits in the stream's buffer and is still
            // there after finish(), where the test picks it up.
            offerCapturedChunk(stream, {0.5f, -0.5f});
            return stream;
        }
        void stop() override {
            *stopped = true;
            stream.finish();
        }
    };
    bool stopped = false;
    std::optional<AudioCaptureSource> asked;
    auto withSessions =
        AudioCaptureService::create(executor, nullptr,
                                    [&](AudioCaptureSource s, const std::optional<std::string>&,
                                        std::shared_ptr<StereoLaneArchiveWriter>, std::function<void(float)>) {
                                        asked = s;
                                        return std::make_unique<Session>(&stopped);
                                    });
    auto stream = run(executor, withSessions->start(AudioCaptureSource::microphoneAndSystem, std::nullopt, true));
    EXPECT_EQ(asked, AudioCaptureSource::microphoneAndSystem);
    EXPECT_TRUE(withSessions->isCapturing());
    run(executor, withSessions->stop());
    EXPECT_TRUE(stopped);
    EXPECT_EQ(stream.next(), (std::vector<float>{0.5f, -0.5f}));
    // Retaining was requested in this start as well, yet a session's audio is not kept.
    EXPECT_FALSE(withSessions->takeRetainedSamples().has_value());
}

// The dictation device is unplugged, or the sound server goes away: the
// stream ends by itself after everything that arrived, saying why, and the
// capture stops cleanly afterwards.
TEST(AudioCaptureServiceInputLoss, AnInputThatGoesAwayEndsTheStreamAfterWhatArrivedAndStopStillEndsCleanly) {
    struct Case {
        const char* name;
        bool serverGoes;
        Kind told;
    };
    for (const Case& c : {Case{"the device is unplugged", false, Kind::inputDeviceLost},
                          Case{"the sound server goes away", true, Kind::soundServerLost}}) {
        SCOPED_TRACE(c.name);
        // Each case has its own daemon, because one of them stops it for good.
        test_support::PulseDaemon server;
        const unsigned mic = server.loadPipeSource("mic", 48000, 1);
        base::ManualExecutor loop;
        auto capture = AudioCaptureService::create(loop);
        auto stream = run(loop, capture->start(AudioCaptureSource::microphone, std::string("mic"), false));
        Consumer consumer(stream);
        server.feed("mic", test_support::sineS16(440, 0.3, 48000));
        ASSERT_TRUE(pumpUntil(loop, [&] { return consumer.count() >= 4000; }));
        // The whole 0.3 s must be written before the input goes away, or the count of 4800 samples
        // at 16 kHz below would not hold.
        server.waitForFeeds();
        if (c.serverGoes)
            server.stop();
        else
            server.unloadModule(mic);
        // Returns only if the loss itself ended the stream, since stop has not been called yet.
        consumer.task.wait();  // the stream ends without a stop
        EXPECT_TRUE(isCaptureError(consumer.error, c.told)) << describeForLog(consumer.error);
        EXPECT_NEAR(double(consumer.count()), 4800.0, 2.0);
        EXPECT_TRUE(capture->isCapturing()) << "the owner stops it";
        run(loop, capture->stop());
        EXPECT_FALSE(capture->isCapturing());
        // The same count as before the stop: stopping after a loss adds no samples.
        EXPECT_NEAR(double(consumer.count()), 4800.0, 2.0);
    }
}

}  // namespace
