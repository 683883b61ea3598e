#pragma once
// A private PulseAudio daemon for tests: started in a fresh runtime folder
// with a null sink ("spk"), never touching a system instance, and stopped
// when the object goes away. While it lives, the process's PULSE_SERVER and
// XDG_RUNTIME_DIR point at it, so every PulseAudio client in the test
// process talks to this daemon.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "support/common/poll.h"

namespace test_support {

class PulseDaemon {
public:
    // Starts the daemon and waits until it answers; throws std::runtime_error
    // when it does not come up. A feed gives up once its source's FIFO has
    // taken nothing for `feedStallLimit` (see feed).
    explicit PulseDaemon(std::chrono::milliseconds feedStallLimit = kMachineBound);
    ~PulseDaemon();
    PulseDaemon(const PulseDaemon&) = delete;
    PulseDaemon& operator=(const PulseDaemon&) = delete;

    const std::filesystem::path& runtimeDir() const { return runtimeDir_; }

    // Runs pactl with the arguments against this daemon; returns its standard
    // output and throws when it exits with a failure.
    std::string pactl(const std::string& arguments);

    // Adds a virtual microphone named `name` that plays whatever is written
    // into its FIFO (s16le, the given rate and channels). Returns the module
    // index, which unloadModule takes.
    unsigned loadPipeSource(const std::string& name, unsigned rate = 48000, unsigned channels = 1,
                            const std::string& description = {});
    void unloadModule(unsigned module);
    std::filesystem::path fifoPath(const std::string& sourceName) const;

    // Writes the samples (interleaved s16le) into the source's FIFO on a
    // background thread, so a feed larger than the FIFO does not block the
    // test. The daemon's destructor waits for every feeder.
    //
    // A pipe source reads its FIFO only while something records from it, so
    // a feed into a source nobody records from fills the FIFO and stops.
    // Every feed gives up once the FIFO has taken nothing for the daemon's
    // feed stall limit; waitForFeeds then says so.
    void feed(const std::string& sourceName, std::vector<std::int16_t> samples);
    // Like feed, but in 10 ms blocks at the pace of a real device (the pipe
    // source passes on whatever arrives at once, so its stamps would bunch
    // up otherwise). rate and channels as the source was loaded with.
    void feedInRealTime(const std::string& sourceName, std::vector<std::int16_t> samples, unsigned rate = 48000,
                        unsigned channels = 1);
    // Like feedInRealTime, but the samples play over and over until
    // stopFeeds(): a source that keeps delivering for as long as the test
    // needs it, however slowly a loaded machine runs the code under test.
    void loopInRealTime(const std::string& sourceName, std::vector<std::int16_t> samples, unsigned rate = 48000,
                        unsigned channels = 1);
    // Waits until every feed so far has been written and the daemon has
    // read it out of the FIFO. Throws std::runtime_error naming each feed
    // the daemon stopped taking (see feed). A looped feed never ends: use
    // stopFeeds.
    void waitForFeeds();
    // Ends looped feeds after their current block, then waits for every
    // feed as waitForFeeds does, but never throws (destructors call it).
    void stopFeeds();

    void setDefaultSource(const std::string& name);

    // Adds a null sink (an output that plays into nothing; its monitor
    // records what it plays). Returns the module index.
    unsigned loadNullSink(const std::string& name, unsigned rate = 48000, unsigned channels = 2);
    void setDefaultSink(const std::string& name);
    // The index of the module that made the sink "spk" at start.
    unsigned speakerModule();

    // Plays the samples (mono s16le at rate) into the sink through a playback
    // stream of its own (pacat), on a background thread; waitForFeeds waits
    // for it too.
    void play(const std::string& sinkName, const std::vector<std::int16_t>& samples, unsigned rate = 48000);

    // Ends the daemon, as a sound server that went away: the process still
    // points at its socket, where nothing answers any more. The destructor
    // does this too.
    void stop();

    // Freezes the daemon (it answers nothing) and lets it go on; the
    // destructor lets it go on too.
    void pause();
    void resume();

private:
    // Keeps why a feed gave up (nothing when `failure` is empty), for
    // waitForFeeds; called from the feeders.
    void recordFailure(const std::string& failure);
    // Joins every feeder; returns what the feeds that gave up reported.
    std::vector<std::string> joinFeeders();

    std::filesystem::path runtimeDir_;
    pid_t pid_ = -1;
    std::string previousServer_;
    std::string previousRuntimeDir_;
    bool hadServer_ = false;
    bool hadRuntimeDir_ = false;
    bool paused_ = false;
    unsigned playCount_ = 0;
    std::chrono::milliseconds feedStallLimit_;
    std::vector<std::thread> feeders_;
    std::atomic<bool> stopLoops_{false};
    // Set by the destructor: every feed ends at once, also one that waits
    // for room in its FIFO.
    std::atomic<bool> closing_{false};
    std::mutex failuresMutex_;
    std::vector<std::string> feedFailures_;
};

// A full-scale-relative sine as s16 samples: amplitude in 0...1 of 32767.
std::vector<std::int16_t> sineS16(double frequency, double seconds, unsigned rate, double amplitude = 0.5,
                                  unsigned channels = 1);

}  // namespace test_support
