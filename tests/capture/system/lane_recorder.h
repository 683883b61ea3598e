/*
 * Turns a lane's callbacks into state that a test can wait for: each handler stores what it got
 * under one mutex and wakes waitFor, which checks its condition again.
 */
#pragma once
// Collects what a capture lane delivers (stamped chunks, failures,
// rebuilds) from any thread, for tests.

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <vector>

struct LaneRecorder {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<float> samples;
    std::vector<double> stamps;
    std::vector<std::exception_ptr> failures;
    int rebuilds = 0;

    // The handler keeps a pointer to this recorder, as the other two do, so the recorder must
    // outlive the lane that calls them.
    auto onSamples() {
        return [this](std::vector<float> chunk, double t) {
            std::lock_guard lock(mutex);
            samples.insert(samples.end(), chunk.begin(), chunk.end());
            // One stamp per chunk, while samples runs the chunks together.
            stamps.push_back(t);
            changed.notify_all();
        };
    }
    auto onFailure() {
        return [this](std::exception_ptr e) {
            std::lock_guard lock(mutex);
            failures.push_back(e);
            changed.notify_all();
        };
    }
    auto onRebuild() {
        return [this] {
            std::lock_guard lock(mutex);
            ++rebuilds;
            changed.notify_all();
        };
    }
    // The condition runs with the mutex held, so it reads the fields directly; calling sampleCount
    // or peakAfter in it would lock the mutex twice.
    template <class F>
    bool waitFor(F&& condition, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, condition);
    }
    std::size_t sampleCount() {
        std::lock_guard lock(mutex);
        return samples.size();
    }
    // Peak magnitude of the samples after the first `from`.
    float peakAfter(std::size_t from) {
        std::lock_guard lock(mutex);
        float peak = 0;
        // Gives 0 when nothing has arrived past from.
        for (std::size_t i = from; i < samples.size(); ++i) peak = std::max(peak, std::abs(samples[i]));
        return peak;
    }
};
