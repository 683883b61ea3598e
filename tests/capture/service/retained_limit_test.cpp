/*
 * Runs the retained limit through the whole service, with an engine that pushes a chosen number of
 * samples through the pipeline inside its own start. No real time passes, and all the audio has
 * been delivered by the time the service's start returns.
 */
#include <gtest/gtest.h>

#include "base/concurrency/manual_executor.h"
#include "capture/errors/capture_error.h"
#include "capture/service/audio_capture_service.h"
#include "fixed_input_engine.h"

namespace {

using namespace vantoril::capture;
using capture_service_test::FixedInputEngine;
using capture_service_test::run;

TEST(AudioCaptureServiceRetainedLimit, ExactlyTheLimitIsKeptWhole) {
    base::ManualExecutor executor;
    const auto limit = AudioCaptureService::maximumRetainedSampleCount;
    // The engine sends the limit in buffers of 16000 samples, one second each at 16 kHz.
    auto service = AudioCaptureService::create(executor, std::make_shared<FixedInputEngine>(limit));
    auto stream = run(executor, service->start(AudioCaptureSource::microphone, std::nullopt, true));
    run(executor, service->stop());
    EXPECT_FALSE(stream.next().has_value());
    EXPECT_EQ(std::int64_t(service->takeRetainedSamples()->size()), limit);
}

TEST(AudioCaptureServiceRetainedLimit, PassingTheLimitEndsTheStreamButKeepsTheRetainedDictation) {
    base::ManualExecutor executor;
    const auto limit = AudioCaptureService::maximumRetainedSampleCount;
    // One second more than the limit, so that the capture has to cut.
    auto service = AudioCaptureService::create(executor, std::make_shared<FixedInputEngine>(limit + 16000));
    auto stream = run(executor, service->start(AudioCaptureSource::microphone, std::nullopt, true));
    try {
        // A retained capture streams no chunks, so the very first read meets the error.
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
    // The error ends only the stream: the audio up to the limit can still be taken after the stop.
    EXPECT_EQ(std::int64_t(samples->size()), limit);
    EXPECT_EQ(samples->back(), 0.25f);
}

}  // namespace
