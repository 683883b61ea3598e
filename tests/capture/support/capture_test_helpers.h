#pragma once
// Helpers the capture suites share: running a main-executor flow to its end,
// and a consumer that drains a captured stream on a thread of its own.

#include <gtest/gtest.h>

#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "base/concurrency/coroutine.h"
#include "base/concurrency/manual_executor.h"
#include "base/concurrency/task.h"
#include "capture/stream/captured_sample_stream.h"

namespace capture_test {

using vantoril::capture::CapturedSampleStream;

// Starts `flow` on the manual executor and runs the executor until it ends.
template <class T>
T run(base::ManualExecutor& executor, base::Async<T> flow) {
    flow.start(executor);
    EXPECT_TRUE(executor.runUntil([&] { return flow.isDone(); }));
    return std::move(flow).result();
}

// Collects every sample of a stream until it ends; a stream's error is kept.
// A delivered chunk is never empty.
struct Consumer {
    explicit Consumer(CapturedSampleStream s)
        : stream(s), task([this] {
              try {
                  while (auto chunk = stream.next()) {
                      std::lock_guard lock(mutex);
                      EXPECT_FALSE(chunk->empty());
                      samples.insert(samples.end(), chunk->begin(), chunk->end());
                  }
              } catch (...) {
                  error = std::current_exception();
              }
          }) {}
    std::size_t count() {
        std::lock_guard lock(mutex);
        return samples.size();
    }
    CapturedSampleStream stream;
    std::mutex mutex;
    std::vector<float> samples;
    std::exception_ptr error;
    base::Task<void> task;
};

}  // namespace capture_test
