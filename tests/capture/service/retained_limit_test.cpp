#include <gtest/gtest.h>

#include "base/concurrency/manual_executor.h"
#include "capture/errors/capture_error.h"
#include "capture/service/audio_capture_service.h"

namespace {

using namespace vantoril::capture;

// An engine whose "device" is a 16 kHz mono source that delivers a given
// number of samples through the real pipeline as soon as it starts.
class FixedInputEngine : public MicrophoneEngineControlling {
public:
    explicit FixedInputEngine(std::int64_t samples) : samples_(samples) {}
    void start(const std::optional<std::string>&, PipelineFactory makePipeline) override {
        pipeline_ = makePipeline(platform::AudioFormat{16000, 1, platform::SampleFormat::float32, true});
        std::vector<float> buffer(16000, 0.25f);
        for (std::int64_t left = samples_; left > 0; left -= std::int64_t(buffer.size()))
            pipeline_->consume(buffer.data(), std::size_t(std::min<std::int64_t>(left, buffer.size())), 0);
    }
    void stop() override {
        if (pipeline_) pipeline_->finish();
        pipeline_.reset();
    }

private:
    std::int64_t samples_;
    std::shared_ptr<AudioTapPipeline> pipeline_;
};

template <class T>
T run(base::ManualExecutor& executor, base::Async<T> flow) {
    flow.start(executor);
    EXPECT_TRUE(executor.runUntil([&] { return flow.isDone(); }));
    return std::move(flow).result();
}

TEST(AudioCaptureServiceRetainedLimit, ExactlyTheLimitIsKeptWhole) {
    base::ManualExecutor executor;
    const auto limit = AudioCaptureService::maximumRetainedSampleCount;
    auto service = AudioCaptureService::create(executor, std::make_shared<FixedInputEngine>(limit));
    auto stream = run(executor, service->start(AudioCaptureSource::microphone, std::nullopt, true));
    run(executor, service->stop());
    EXPECT_FALSE(stream.next().has_value());
    EXPECT_EQ(std::int64_t(service->takeRetainedSamples()->size()), limit);
}

TEST(AudioCaptureServiceRetainedLimit, PassingTheLimitEndsTheStreamButKeepsTheRetainedDictation) {
    base::ManualExecutor executor;
    const auto limit = AudioCaptureService::maximumRetainedSampleCount;
    auto service = AudioCaptureService::create(executor, std::make_shared<FixedInputEngine>(limit + 16000));
    auto stream = run(executor, service->start(AudioCaptureSource::microphone, std::nullopt, true));
    try {
        stream.next();
        ADD_FAILURE() << "the stream did not report the limit";
    } catch (const CaptureError& e) {
        EXPECT_EQ(e.kind(), CaptureError::Kind::retainedAudioLimit);
        EXPECT_STREQ(e.what(), "Local dictation exceeded the in-memory audio safety limit");
    }
    EXPECT_TRUE(service->isCapturing());  // the owner decides when to stop
    run(executor, service->stop());
    const auto samples = service->takeRetainedSamples();
    ASSERT_TRUE(samples.has_value());
    EXPECT_EQ(std::int64_t(samples->size()), limit);
    EXPECT_EQ(samples->back(), 0.25f);
}

}  // namespace
