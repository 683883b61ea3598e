#include <gtest/gtest.h>

#include "base/concurrency/manual_executor.h"
#include "base/concurrency/task.h"
#include "capture/service/audio_capture_service.h"
#include "fixed_input_engine.h"
#include "support/common/poll.h"

namespace {

using namespace vantoril::capture;
using capture_service_test::FixedInputEngine;
using capture_service_test::run;

// The reader of a dictation's stream must not wait for the executor (the
// GUI thread in the application) to take the stop's next step: the stream
// ends, its last chunk delivered, as soon as the device has stopped.
TEST(AudioCaptureServiceStop, TheStreamEndsWithoutWaitingForTheExecutor) {
    base::ManualExecutor executor;
    auto service = AudioCaptureService::create(executor, std::make_shared<FixedInputEngine>(1600));
    auto stream = run(executor, service->start(AudioCaptureSource::microphone, std::nullopt, false));
    executor.runUntilIdle();  // the level updates of the start

    auto stop = service->stop();
    stop.start(executor);
    ASSERT_TRUE(executor.runOne());  // the stop's first step: the device stops on a thread of its own
    base::Task<std::size_t> reader([stream] {
        std::size_t samples = 0;
        while (auto chunk = stream.next()) samples += chunk->size();
        return samples;
    });
    // The executor stays untouched until the reader is done.
    EXPECT_TRUE(test_support::pollUntil([&] { return reader.isDone(); }, std::chrono::seconds(30)));
    EXPECT_TRUE(executor.runUntil([&] { return stop.isDone(); }));
    ASSERT_TRUE(reader.isDone());
    EXPECT_EQ(reader.wait(), 1600u);
    EXPECT_FALSE(service->isCapturing());
}

}  // namespace
