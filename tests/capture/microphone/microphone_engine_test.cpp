#include "capture/microphone/microphone_engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <optional>

#include "capture/errors/capture_error.h"
#include "capture/errors/capture_log.h"
#include "chunk_collector.h"
#include "support/common/poll.h"
#include "support/common/sanitized_build.h"
#include "support/pulse/pulse_daemon.h"

namespace {

using namespace vantoril::capture;
using Kind = CaptureError::Kind;

// The test's sound server runs on this machine: in an instrumented build its
// answers take as much longer as every other wait on the machine.
constexpr auto kAnswerLimit = platform::PulseConnection::kDefaultAnswerLimit * test_support::kSanitizedSlowdown;

class MicrophoneEngineTest : public ::testing::Test {
protected:
    PipelineFactory factory() {
        return [this](const platform::AudioFormat& format) {
            formats.push_back(format);
            return AudioTapPipeline::create(
                format, [this](std::vector<float> c, double) { out.add(std::move(c)); }, [](float) {},
                [this](std::exception_ptr e) { out.fail(e); });
        };
    }
    test_support::PulseDaemon daemon;
    ChunkCollector out;
    std::vector<platform::AudioFormat> formats;
};

TEST_F(MicrophoneEngineTest, RecordsTheBoundDeviceAt16kAndFlushesOnStop) {
    daemon.loadPipeSource("mic", 48000, 2);
    MicrophoneEngine engine(kAnswerLimit);
    engine.start(std::string("mic"), factory(), {});
    ASSERT_EQ(formats.size(), 1u);
    EXPECT_EQ(formats[0].sampleRate, 48000);
    EXPECT_EQ(formats[0].channelCount, 2u);
    daemon.feed("mic", test_support::sineS16(500, 0.5, 48000, 0.5, 2));
    ASSERT_TRUE(out.waitForSamples(7500));
    engine.stop();
    // Everything fed, flush included, has arrived once stop() returns.
    EXPECT_NEAR(double(out.sampleCount()), 8000.0, 2.0);
    std::lock_guard lock(out.mutex);
    double sum = 0;
    for (std::size_t i = 1000; i < 7000; ++i) sum += double(out.samples[i]) * out.samples[i];
    EXPECT_NEAR(std::sqrt(sum / 6000), 0.5 / std::sqrt(2.0), 0.01);
    EXPECT_TRUE(out.failures.empty());
}

// A stopped input's connection closes after stop() has returned: the stop
// still delivers everything, a start right after it succeeds, and the
// engine's end waits for the close still running.
TEST_F(MicrophoneEngineTest, AStartRightAfterAStopSucceeds) {
    daemon.loadPipeSource("mic", 48000, 2);
    {
        MicrophoneEngine engine(kAnswerLimit);
        engine.start(std::string("mic"), factory(), {});
        daemon.feed("mic", test_support::sineS16(500, 0.5, 48000, 0.5, 2));
        ASSERT_TRUE(out.waitForSamples(7500));
        engine.stop();
        EXPECT_NEAR(double(out.sampleCount()), 8000.0, 2.0);
        engine.start(std::string("mic"), factory(), {});
        engine.stop();
    }
    EXPECT_EQ(formats.size(), 2u);
    EXPECT_TRUE(out.failures.empty());
}

TEST_F(MicrophoneEngineTest, RecordsTheDefaultSourceWithoutAUID) {
    daemon.loadPipeSource("mic", 16000, 1);
    daemon.setDefaultSource("mic");
    MicrophoneEngine engine(kAnswerLimit);
    engine.start(std::nullopt, factory(), {});
    EXPECT_EQ(formats.at(0).sampleRate, 16000);
    daemon.feed("mic", test_support::sineS16(300, 0.2, 16000));
    EXPECT_TRUE(out.waitForSamples(3200));
    engine.stop();
    EXPECT_EQ(out.sampleCount(), 3200u);
}

TEST_F(MicrophoneEngineTest, UnknownOrOutputDevicesFailAndLeaveTheEngineStopped) {
    daemon.loadPipeSource("mic", 48000, 1);
    MicrophoneEngine engine(kAnswerLimit);
    for (const char* uid : {"no-such-mic", "spk.monitor"}) {
        try {
            engine.start(std::string(uid), factory(), {});
            ADD_FAILURE() << uid;
        } catch (const CaptureError& e) {
            EXPECT_EQ(e.kind(), Kind::inputDeviceUnavailable) << uid;
            EXPECT_STREQ(e.what(), "The selected microphone is no longer connected");
        }
    }
    EXPECT_TRUE(formats.empty());                     // nothing was built
    engine.start(std::string("mic"), factory(), {});  // a later start is accepted
    engine.stop();
}

TEST_F(MicrophoneEngineTest, WithTheSoundServerGoneAStartSaysItCannotBeReached) {
    daemon.loadPipeSource("mic", 48000, 1);
    daemon.stop();
    MicrophoneEngine engine(kAnswerLimit);
    for (const std::optional<std::string>& uid : {std::optional<std::string>("mic"), std::optional<std::string>()}) {
        try {
            engine.start(uid, factory(), {});
            ADD_FAILURE() << uid.value_or("default");
        } catch (const CaptureError& e) {
            EXPECT_EQ(e.kind(), Kind::soundServerUnreachable) << uid.value_or("default");
        }
    }
    EXPECT_TRUE(formats.empty());
}

TEST_F(MicrophoneEngineTest, AFailingPipelineFactoryFailsTheStart) {
    daemon.loadPipeSource("mic", 48000, 1);
    MicrophoneEngine engine(kAnswerLimit);
    EXPECT_THROW(engine.start(std::string("mic"),
                              [](const platform::AudioFormat&) -> std::shared_ptr<AudioTapPipeline> {
                                  throw CaptureError(Kind::couldNotCreateConverter);
                              },
                              {}),
                 CaptureError);
    engine.stop();
}

// The input goes away while it records: the sound server stops, the pinned
// source is removed, or the default source goes with no other to take
// over. The engine flushes what it heard, then tells why once; a stop
// afterwards still ends cleanly. A default source that goes while another
// remains only moves the stream, which records on.
TEST(MicrophoneEngineInputLoss, AnInputThatGoesAwayIsToldOnceAfterEverythingHeardBeforeIt) {
    enum class Goes { server, pinnedSource, everySource, defaultSourceWithAnother };
    struct Case {
        const char* name;
        Goes goes;
        std::optional<Kind> told;
    };
    const Case cases[] = {
        {"the sound server goes away", Goes::server, Kind::soundServerLost},
        {"the chosen source is removed", Goes::pinnedSource, Kind::inputDeviceLost},
        {"every source is removed", Goes::everySource, Kind::inputDeviceLost},
        {"the default source goes, another stays", Goes::defaultSourceWithAnother, std::nullopt},
    };
    constexpr auto kPatience = std::chrono::seconds(60);  // a bound for a loaded machine
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::PulseDaemon daemon;
        const unsigned mic = daemon.loadPipeSource("mic", 48000, 1);
        daemon.setDefaultSource("mic");
        ChunkCollector out;
        std::mutex mutex;
        std::vector<std::exception_ptr> lost;
        std::optional<std::size_t> heardWhenTold;
        MicrophoneEngine engine(kAnswerLimit);
        const std::optional<std::string> uid =
            c.goes == Goes::pinnedSource ? std::optional<std::string>("mic") : std::nullopt;
        engine.start(
            uid,
            [&](const platform::AudioFormat& format) {
                return AudioTapPipeline::create(
                    format, [&](std::vector<float> chunk, double) { out.add(std::move(chunk)); }, [](float) {},
                    [&](std::exception_ptr e) { out.fail(e); });
            },
            [&](std::exception_ptr error) {
                std::lock_guard lock(mutex);
                lost.push_back(error);
                heardWhenTold = out.sampleCount();
            });
        daemon.feed("mic", test_support::sineS16(440, 0.3, 48000));
        daemon.waitForFeeds();
        ASSERT_TRUE(out.waitForSamples(4000, kPatience));
        switch (c.goes) {
            case Goes::server: daemon.stop(); break;
            case Goes::pinnedSource:
            case Goes::defaultSourceWithAnother: daemon.unloadModule(mic); break;
            case Goes::everySource:
                daemon.unloadModule(daemon.speakerModule());
                daemon.unloadModule(mic);
                break;
        }
        if (c.told) {
            ASSERT_TRUE(test_support::pollUntil(
                [&] {
                    std::lock_guard lock(mutex);
                    return !lost.empty();
                },
                kPatience));
        } else {
            // What the other source plays still arrives: the stream was moved.
            const std::size_t before = out.sampleCount();
            daemon.play("spk", test_support::sineS16(440, 0.5, 48000));
            ASSERT_TRUE(out.waitForSamples(before + 4000, kPatience));
        }
        engine.stop();
        std::lock_guard lock(mutex);
        ASSERT_EQ(lost.size(), c.told ? 1u : 0u);
        if (c.told) {
            EXPECT_TRUE(isCaptureError(lost[0], *c.told)) << describeForLog(lost[0]);
            // Everything fed, the converter's flush included, came before the word.
            EXPECT_NEAR(double(*heardWhenTold), 4800.0, 2.0);
            EXPECT_EQ(out.sampleCount(), *heardWhenTold) << "nothing after it";
        }
        EXPECT_TRUE(out.failures.empty());
    }
}

}  // namespace
