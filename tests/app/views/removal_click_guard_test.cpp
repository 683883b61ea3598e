#include "app/views/removal_click_guard.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

using std::chrono::milliseconds;
using vantoril::app::RemovalClickGuard;

// A click pressed at 1,000 ms (window system time) removed a row of the
// rows built first, handled at `removal` on the steady clock; the guard is
// asked about a later click on the rows, with a 400 ms interval.
TEST(RemovalClickGuard, TellsTheSecondClickFromTheTimesOfTheClicksAndOfTheDrawing) {
    const milliseconds interval(400);
    const struct {
        const char* name;
        std::optional<std::pair<std::uint64_t, int>> drawn;  // build and ms after the removal was handled
        std::uint64_t pressTime;
        int handledAfter;  // ms after the removal was handled
        bool ignored;
    } cases[] = {
        {"a double click, the rows drawn at once", std::pair{2u, 20}, 1300, 300, true},
        {"a double click handled long after", std::pair{2u, 20}, 1300, 5000, true},
        {"just inside the interval", std::pair{2u, 0}, 1399, 400, true},
        {"at the end of the interval", std::pair{2u, 0}, 1400, 400, false},
        {"after the interval, the rows drawn at once", std::pair{2u, 20}, 1500, 500, false},
        {"rows drawn late, a click as they showed", std::pair{2u, 600}, 1700, 710, true},
        {"rows drawn late, a click the interval after they showed", std::pair{2u, 600}, 2000, 1000, false},
        {"rows not drawn yet when the click is handled", std::nullopt, 1500, 900, true},
        {"only the rows shown at the removal drawn", std::pair{1u, 10}, 1500, 900, true},
        {"a click pressed before the removing one", std::pair{2u, 20}, 900, 300, false},
    };
    const auto removal = RemovalClickGuard::Clock::now();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RemovalClickGuard guard;
        EXPECT_FALSE(guard.ignores(c.pressTime, removal + milliseconds(c.handledAfter), interval));
        guard.removed(1000, removal, 1);
        if (c.drawn) guard.rowsDrawn(c.drawn->first, removal + milliseconds(c.drawn->second));
        EXPECT_EQ(guard.ignores(c.pressTime, removal + milliseconds(c.handledAfter), interval), c.ignored);
    }
}

// The first drawing of the moved rows counts, not a later one; a removal
// by a later click starts over from that click and its rows.
TEST(RemovalClickGuard, TheFirstDrawingCountsAndALaterRemovalStartsOver) {
    const milliseconds interval(400);
    const auto start = RemovalClickGuard::Clock::now();
    RemovalClickGuard guard;
    guard.removed(1000, start, 1);
    guard.rowsDrawn(2, start + milliseconds(10));
    guard.rowsDrawn(3, start + milliseconds(900));
    EXPECT_FALSE(guard.ignores(1500, start + milliseconds(950), interval));
    guard.removed(2000, start + milliseconds(1000), 2);
    EXPECT_TRUE(guard.ignores(2300, start + milliseconds(1300), interval));
    guard.rowsDrawn(2, start + milliseconds(1010));  // the rows shown at that removal
    EXPECT_TRUE(guard.ignores(2500, start + milliseconds(1500), interval));
    guard.rowsDrawn(3, start + milliseconds(1020));
    EXPECT_FALSE(guard.ignores(2500, start + milliseconds(1500), interval));
}

}  // namespace
