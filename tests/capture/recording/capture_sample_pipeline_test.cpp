#include "capture/recording/capture_sample_pipeline.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "support/common/small_file_system.h"
#include "support/common/temp_dir.h"

namespace {

using test_support::TempDir;

using namespace vantoril::capture;
using namespace std::chrono_literals;

std::vector<float> chunk(float v) { return {v, v}; }

// Records what is forwarded; can fail at a given call or hold a call until
// released.
struct Session {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<float> forwarded;  // first sample of each chunk
    int failAt = -1;               // 1-based call that throws
    bool holdFirst = false;
    bool released = false;
    bool holding = false;

    CaptureSamplePipeline::StreamingAppend append() {
        return [this](const std::vector<float>& c) {
            std::unique_lock lock(mutex);
            const int call = int(forwarded.size()) + 1;
            if (holdFirst && call == 1) {
                holding = true;
                changed.notify_all();
                changed.wait(lock, [&] { return released; });
            }
            if (call == failAt) {
                forwarded.push_back(-c[0]);  // mark the failing call
                throw std::runtime_error("session closed");
            }
            forwarded.push_back(c[0]);
            changed.notify_all();
        };
    }
    std::vector<float> seen() {
        std::lock_guard lock(mutex);
        return forwarded;
    }
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
    void waitHolding() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return holding; });
    }
};

class CaptureSamplePipelineTest : public ::testing::Test {
protected:
    std::shared_ptr<AudioFileWriter> writer() { return std::make_shared<AudioFileWriter>(dir.path() / "r.wav"); }
    TempDir dir;
    Session session;
};

TEST_F(CaptureSamplePipelineTest, HeldChunksGoFirstThenLaterOnesInOrderEachOnce) {
    CaptureSamplePipeline pipeline(writer(), true, session.append());
    pipeline.append(chunk(1));
    pipeline.append({});
    pipeline.append(chunk(2));
    EXPECT_TRUE(session.seen().empty());  // holding until ready
    pipeline.markStreamingReady();
    pipeline.markStreamingReady();
    pipeline.append(chunk(3));
    pipeline.append(chunk(4));
    pipeline.waitForStreamingDrain();
    EXPECT_EQ(session.seen(), (std::vector<float>{1, 2, 3, 4}));
    EXPECT_EQ(pipeline.writer()->sampleCount(), 8);
}

// A capture whose recording file could not be created still reaches its
// live session, chunk by chunk.
TEST_F(CaptureSamplePipelineTest, WithoutARecordingFileEveryChunkIsStillForwarded) {
    CaptureSamplePipeline pipeline(nullptr, true, session.append());
    pipeline.append(chunk(1));
    pipeline.markStreamingReady();
    pipeline.append(chunk(2));
    pipeline.waitForStreamingDrain();
    EXPECT_EQ(session.seen(), (std::vector<float>{1, 2}));
}

TEST_F(CaptureSamplePipelineTest, WaitingCoversATaskStartedWhileWaiting) {
    session.holdFirst = true;
    CaptureSamplePipeline pipeline(writer(), true, session.append());
    pipeline.append(chunk(1));
    pipeline.markStreamingReady();
    session.waitHolding();
    std::thread waiter([&] { pipeline.waitForStreamingDrain(); });
    pipeline.append(chunk(2));  // joins the running task's next batch
    session.release();
    waiter.join();
    pipeline.append(chunk(3));  // may start a new task
    pipeline.waitForStreamingDrain();
    EXPECT_EQ(session.seen(), (std::vector<float>{1, 2, 3}));
}

TEST_F(CaptureSamplePipelineTest, AFailureInABatchDropsTheRestAndIsThrownAfterTheNextWrite) {
    session.failAt = 3;
    CaptureSamplePipeline pipeline(writer(), true, session.append());
    for (int i = 1; i <= 5; ++i) pipeline.append(chunk(float(i)));
    pipeline.markStreamingReady();
    EXPECT_THROW(pipeline.waitForStreamingDrain(), std::runtime_error);
    EXPECT_EQ(session.seen(), (std::vector<float>{1, 2, -3}));
    EXPECT_THROW(pipeline.append(chunk(6)), std::runtime_error);
    EXPECT_EQ(pipeline.writer()->sampleCount(), 12);  // the sixth chunk was written
    EXPECT_EQ(session.seen().size(), 3u);
}

TEST_F(CaptureSamplePipelineTest, CancelledOrNonStreamingPipelinesOnlyWrite) {
    struct Case {
        const char* name;
        bool streaming;
        bool cancelFirst;
    };
    for (const Case c : {Case{"not streaming", false, false}, Case{"cancelled", true, true}}) {
        Session s;
        CaptureSamplePipeline pipeline(std::make_shared<AudioFileWriter>(dir.path() / (std::string(c.name) + ".wav")),
                                       c.streaming, s.append());
        pipeline.append(chunk(1));
        if (c.cancelFirst) pipeline.cancelStreaming();
        pipeline.markStreamingReady();
        pipeline.append(chunk(2));
        pipeline.waitForStreamingDrain();
        EXPECT_TRUE(s.seen().empty()) << c.name;
        EXPECT_EQ(pipeline.writer()->sampleCount(), 4) << c.name;
    }
}

TEST_F(CaptureSamplePipelineTest, CancelDuringAForwardLetsItFinishAndForwardsNothingMore) {
    session.holdFirst = true;
    CaptureSamplePipeline pipeline(writer(), true, session.append());
    pipeline.append(chunk(1));
    pipeline.append(chunk(2));
    pipeline.markStreamingReady();
    session.waitHolding();
    pipeline.cancelStreaming();
    pipeline.append(chunk(3));
    session.release();
    pipeline.waitForStreamingDrain();
    EXPECT_EQ(session.seen(), (std::vector<float>{1}));
    EXPECT_EQ(pipeline.writer()->sampleCount(), 6);
}

// Runs a function when the thread that set it exits (after its task has
// ended), the way a thread's own exit work would.
struct ThreadExitHook {
    std::function<void()> onExit;
    ~ThreadExitHook() {
        if (onExit) onExit();
    }
};
thread_local ThreadExitHook threadExitHook;

TEST_F(CaptureSamplePipelineTest, AFinishedForwardingThreadIsJoinedOutsideTheLock) {
    std::mutex m;
    std::condition_variable changed;
    bool exiting = false, appending = false, callbackReturned = false, lockWasHeld = false;
    std::vector<float> forwarded;
    CaptureSamplePipeline* target = nullptr;
    CaptureSamplePipeline pipeline(writer(), true, [&](const std::vector<float>& c) {
        std::lock_guard lock(m);
        forwarded.push_back(c[0]);
        if (forwarded.size() > 1) return;
        // The first forwarding thread, while it exits, calls into the
        // pipeline as the next chunk starts a new forwarding task.
        threadExitHook.onExit = [&] {
            std::unique_lock lock(m);
            exiting = true;
            changed.notify_all();
            changed.wait_for(lock, 5s, [&] { return appending; });
            lock.unlock();
            std::this_thread::sleep_for(100ms);  // lets append() reach the join
            std::thread([&] {
                target->markStreamingReady();  // takes the pipeline's lock
                std::lock_guard l(m);
                callbackReturned = true;
                changed.notify_all();
            }).detach();
            lock.lock();
            lockWasHeld = !changed.wait_for(lock, 2s, [&] { return callbackReturned; });
        };
    });
    target = &pipeline;
    pipeline.markStreamingReady();
    pipeline.append(chunk(1));
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return exiting; }));
        appending = true;
        changed.notify_all();
    }
    pipeline.append(chunk(2));  // starts the next task; the first thread is still exiting
    pipeline.waitForStreamingDrain();
    std::unique_lock lock(m);
    ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return callbackReturned; }));
    EXPECT_FALSE(lockWasHeld) << "the exiting thread was joined while the pipeline's lock was held";
    EXPECT_EQ(forwarded, (std::vector<float>{1, 2}));
}

// The disk fills during the capture. Where the audio is held elsewhere too
// (here a live session), the pipeline stops writing, tells the owner once
// with the system's error, and every chunk still reaches the session; where
// the file alone holds it, the failed write is thrown, at that chunk and
// every later one, and nothing unwritten is forwarded. Either way the file
// keeps the chunks written before the disk filled.
TEST_F(CaptureSamplePipelineTest, AWriteThatFailsEndsTheWritingAndTheChunksGoOnOnlyWhereTheAudioIsHeldElsewhere) {
    for (const bool heldElsewhere : {true, false}) {
        SCOPED_TRACE(heldElsewhere ? "held elsewhere" : "held in the file alone");
        TempDir scratch;
        const auto folder = scratch / "disk";
        std::filesystem::create_directories(folder);
        test_support::SmallFileSystem disk(folder);
        if (!disk.mounted()) GTEST_SKIP() << disk.whyNot();
        Session live;
        auto file = std::make_shared<AudioFileWriter>(folder / "r.wav");
        std::vector<std::exception_ptr> told;
        CaptureSamplePipeline::WriteFailureHandler onWriteFailure;
        if (heldElsewhere) onWriteFailure = [&](std::exception_ptr error) { told.push_back(error); };
        CaptureSamplePipeline pipeline(file, true, live.append(), onWriteFailure);
        pipeline.markStreamingReady();
        // Four pages a chunk: each write needs room the full disk has not.
        auto page = [](float v) { return std::vector<float>(4096, v); };
        pipeline.append(page(1));
        pipeline.append(page(2));
        ASSERT_TRUE(disk.fill());
        if (heldElsewhere) {
            for (float v : {3.0f, 4.0f, 5.0f}) pipeline.append(page(v));
        } else {
            EXPECT_THROW(pipeline.append(page(3)), base::Error);
            EXPECT_THROW(pipeline.append(page(4)), base::Error) << "no chunk is skipped silently";
        }
        pipeline.waitForStreamingDrain();
        ASSERT_TRUE(pipeline.writeFailure());
        EXPECT_EQ(base::systemErrorIn(pipeline.writeFailure()), std::error_code(ENOSPC, std::generic_category()));
        EXPECT_EQ(told.size(), heldElsewhere ? 1u : 0u);
        if (heldElsewhere) EXPECT_EQ(told[0], pipeline.writeFailure());
        EXPECT_EQ(live.seen(), heldElsewhere ? (std::vector<float>{1, 2, 3, 4, 5}) : (std::vector<float>{1, 2}));
        EXPECT_EQ(file->sampleCount(), 2 * 4096);
    }
}

TEST_F(CaptureSamplePipelineTest, WriterErrorsPassThrough) {
    auto w = writer();
    CaptureSamplePipeline pipeline(w, true, session.append());
    w->finish();
    EXPECT_THROW(pipeline.append(chunk(1)), base::Error);
    pipeline.markStreamingReady();
    pipeline.waitForStreamingDrain();
    EXPECT_TRUE(session.seen().empty());  // never forwarded before it was written
}

}  // namespace
