#pragma once
// Waits for something another thread, process or server does. Never a time
// measure: true as soon as the condition holds, false only when it still
// does not after `limit` of real time (a bound for a loaded machine).

#include <chrono>
#include <thread>

namespace test_support {

template <class Condition>
bool pollUntil(Condition&& holds, std::chrono::milliseconds limit = std::chrono::seconds(20),
               std::chrono::milliseconds interval = std::chrono::milliseconds(2)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!holds()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(interval);
    }
    return true;
}

}  // namespace test_support
