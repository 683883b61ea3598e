#pragma once
// Waits for something another thread, process or server does. Never a time
// measure: true as soon as the condition holds, false only when it still
// does not after `limit` of real time (a bound for a loaded machine).

#include <chrono>
#include <thread>

#include "support/common/sanitized_build.h"

namespace test_support {

// The longest a test waits for the machine rather than for the behaviour it
// checks: a compositor, bus or server starting and answering, a window
// mapping, a model loading and transcribing. CI runs the suite at loads of
// four or five times the cores, where these take many times their usual
// time; a wait that holds ends as soon as its condition does. An
// instrumented build takes longer still.
inline constexpr std::chrono::seconds kMachineBound{120 * kSanitizedSlowdown};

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
