#pragma once
// Lists the input devices again without blocking the GUI thread: the
// listing (which talks to the sound server) runs on a thread of its own and
// its answer is handed to the GUI executor. At most one listing runs at a
// time; refreshes asked for meanwhile are folded into one more listing
// after it. A listing that has not answered within the time limit counts as
// failed (an empty list) and its late answer, if one comes, is delivered
// then. At most maximumDevices devices are kept.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "base/concurrency/executor.h"
#include "base/time/clock.h"
#include "capture/devices/audio_input_device.h"

namespace vantoril::app {

class MicrophoneDeviceRefresher {
public:
    // Blocks; may throw (a failed listing gives an empty list).
    using ListDevices = std::function<std::vector<capture::AudioInputDevice>()>;
    // Runs on the executor with the new list.
    using Deliver = std::function<void(std::vector<capture::AudioInputDevice>)>;

    struct Limits {
        base::Clock::Duration time = std::chrono::seconds(5);
        std::size_t maximumDevices = 256;
    };

    // executor and clock must outlive every listing this object starts.
    MicrophoneDeviceRefresher(base::Executor& executor, base::Clock& clock, ListDevices list, Deliver deliver,
                              Limits limits);
    MicrophoneDeviceRefresher(base::Executor& executor, base::Clock& clock, ListDevices list, Deliver deliver)
        : MicrophoneDeviceRefresher(executor, clock, std::move(list), std::move(deliver), Limits{}) {}
    // Never waits for a listing in flight: its answer is dropped.
    ~MicrophoneDeviceRefresher();
    MicrophoneDeviceRefresher(const MicrophoneDeviceRefresher&) = delete;
    MicrophoneDeviceRefresher& operator=(const MicrophoneDeviceRefresher&) = delete;

    // GUI thread.
    void refresh();
    bool isListing() const { return flight_ != nullptr; }

private:
    struct Flight;
    void start();
    void finish(const std::shared_ptr<Flight>& flight, std::vector<capture::AudioInputDevice> devices);
    void expire(const std::shared_ptr<Flight>& flight);
    void deliver(std::vector<capture::AudioInputDevice> devices);

    base::Executor& executor_;
    base::Clock& clock_;
    ListDevices list_;
    Deliver deliver_;
    Limits limits_;
    std::shared_ptr<Flight> flight_;
    bool again_ = false;
    // Handlers posted from other threads check it before touching this.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace vantoril::app
