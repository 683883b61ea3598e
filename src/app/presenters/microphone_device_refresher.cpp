#include "app/presenters/microphone_device_refresher.h"

#include <optional>

#include "base/concurrency/task.h"

namespace vantoril::app {

// One listing: its thread and whether the time limit already answered.
struct MicrophoneDeviceRefresher::Flight {
    std::optional<base::Task<std::vector<capture::AudioInputDevice>>> task;
    std::optional<base::Clock::TimerId> timer;
    bool expired = false;
};

MicrophoneDeviceRefresher::MicrophoneDeviceRefresher(base::Executor& executor, base::Clock& clock, ListDevices list,
                                                     Deliver deliver, Limits limits)
    : executor_(executor), clock_(clock), list_(std::move(list)), deliver_(std::move(deliver)), limits_(limits) {}

MicrophoneDeviceRefresher::~MicrophoneDeviceRefresher() {
    alive_.reset();
    if (flight_ && flight_->timer) clock_.cancelTimer(*flight_->timer);
}

void MicrophoneDeviceRefresher::refresh() {
    if (flight_) {
        again_ = true;
        return;
    }
    start();
}

void MicrophoneDeviceRefresher::start() {
    auto flight = std::make_shared<Flight>();
    flight_ = flight;
    std::weak_ptr<int> alive = alive_;
    base::Executor& executor = executor_;
    // The flight owns its task and the answer's job holds the flight, so a
    // listing that outlives this object ends in that job (or on its own
    // thread), never in a destructor that waits on the GUI thread.
    flight->task.emplace(base::Task<std::vector<capture::AudioInputDevice>>::detached([list = list_] {
        try {
            return list();
        } catch (...) {
            return std::vector<capture::AudioInputDevice>{};
        }
    }));
    flight->task->whenDone([this, &executor, alive, flight] {
        executor.post([this, alive, flight] {
            if (alive.expired()) return;
            finish(flight, flight->task->wait());
        });
    });
    flight->timer =
        clock_.startTimer(clock_.now() + limits_.time, [this, &executor, alive, weakFlight = std::weak_ptr(flight)] {
            executor.post([this, alive, weakFlight] {
                if (alive.expired()) return;
                if (auto flight = weakFlight.lock()) expire(flight);
            });
        });
}

void MicrophoneDeviceRefresher::expire(const std::shared_ptr<Flight>& flight) {
    if (flight != flight_ || flight->expired) return;
    flight->expired = true;
    deliver({});
}

void MicrophoneDeviceRefresher::finish(const std::shared_ptr<Flight>& flight,
                                       std::vector<capture::AudioInputDevice> devices) {
    if (flight != flight_) return;
    if (flight->timer) clock_.cancelTimer(*flight->timer);
    flight_.reset();
    if (devices.size() > limits_.maximumDevices) devices.resize(limits_.maximumDevices);
    if (again_) {
        again_ = false;
        start();
    }
    deliver(std::move(devices));
}

void MicrophoneDeviceRefresher::deliver(std::vector<capture::AudioInputDevice> devices) {
    // The receiver may destroy this object: nothing touches it afterwards.
    Deliver receiver = deliver_;
    receiver(std::move(devices));
}

}  // namespace vantoril::app
