#pragma once
// A microphone engine without a device for the service's tests, and a
// helper that runs one of the service's coroutines to its end.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "base/concurrency/manual_executor.h"
#include "capture/microphone/microphone_engine.h"

namespace capture_service_test {

using namespace vantoril::capture;

// An engine whose "device" is a 16 kHz mono source that delivers a given
// number of samples through the real pipeline as soon as it starts.
class FixedInputEngine : public MicrophoneEngineControlling {
public:
    explicit FixedInputEngine(std::int64_t samples) : samples_(samples) {}
    void start(const std::optional<std::string>&, PipelineFactory makePipeline, InputLostHandler) override {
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

}  // namespace capture_service_test
