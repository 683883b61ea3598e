#pragma once
// Plays recording cues through a PulseAudio playback stream. The connection
// and stream are opened for the first cue and closed on release; all
// PulseAudio work runs on the output's own thread, in the order asked.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/delivery/recording_cue_player.h"

namespace platform {
class PulseConnection;
class PulsePlaybackStream;
}  // namespace platform

namespace vantoril::app {

class PulseRecordingCueOutput final : public RecordingCueOutput {
public:
    // sinkName absent: the server's default output.
    explicit PulseRecordingCueOutput(std::string applicationName = "Vantoril",
                                     std::optional<std::string> sinkName = std::nullopt);
    // Closes the stream and ends the thread after the requests already made.
    ~PulseRecordingCueOutput() override;
    PulseRecordingCueOutput(const PulseRecordingCueOutput&) = delete;
    PulseRecordingCueOutput& operator=(const PulseRecordingCueOutput&) = delete;

    void play(std::shared_ptr<const RecordingCueBuffer> buffer) override;
    void release() override;

    // Blocks until every request made so far has been carried out.
    void waitUntilIdle();
    // How many playback streams have been opened so far.
    int streamsOpened();

private:
    void enqueue(std::function<void()> job);
    void run();
    void playOnQueue(const RecordingCueBuffer& buffer);
    void releaseOnQueue();

    std::string applicationName_;
    std::optional<std::string> sinkName_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> jobs_;
    bool busy_ = false;
    bool stopping_ = false;
    int streamsOpened_ = 0;

    // Touched only on the output's thread.
    std::unique_ptr<platform::PulseConnection> connection_;
    std::unique_ptr<platform::PulsePlaybackStream> stream_;

    std::thread thread_;
};

}  // namespace vantoril::app
