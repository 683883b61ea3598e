/*
 * Gathers chunks and failures from the capture callbacks so that a test thread can wait for them.
 * One mutex guards all the data, and every change wakes the waiters, which then check their own
 * condition again. The members are public, so code that reads them directly must hold the mutex
 * itself.
 */
#pragma once
// Thread-safe sink for pipeline output in microphone tests.

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <vector>

struct ChunkCollector {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<float> samples;
    std::size_t chunks = 0;
    std::vector<std::exception_ptr> failures;

    void add(std::vector<float> chunk) {
        std::lock_guard lock(mutex);
        samples.insert(samples.end(), chunk.begin(), chunk.end());
        ++chunks;
        changed.notify_all();
    }
    void fail(std::exception_ptr e) {
        std::lock_guard lock(mutex);
        failures.push_back(e);
        changed.notify_all();
    }
    std::size_t sampleCount() {
        std::lock_guard lock(mutex);
        return samples.size();
    }
    // Counts all samples since construction, so a wait for new audio must add to an earlier
    // sampleCount. Returns false on timeout.
    bool waitForSamples(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return samples.size() >= n; });
    }
    bool waitForFailure(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return !failures.empty(); });
    }
};
