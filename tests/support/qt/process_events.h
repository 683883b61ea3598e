#pragma once
// Runs the GUI's events while a test waits for what a server, a window
// manager or another thread does (bounded, as test_support::pollUntil).
#include <QApplication>
#include <chrono>

#include "support/common/poll.h"

namespace vantoril::testing {

template <class Condition>
bool processEventsUntil(Condition&& holds, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return test_support::pollUntil(
        [&] {
            QApplication::processEvents();
            return holds();
        },
        limit, std::chrono::milliseconds(5));
}

// Lets the GUI run for a while (pointer polling, replies from the server).
inline void processEventsFor(std::chrono::milliseconds time) {
    processEventsUntil([] { return false; }, time);
}

}  // namespace vantoril::testing
