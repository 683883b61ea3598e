#pragma once
// Tells the second click of a double click that removed a row from a list.
// Once a row is removed the rows below it move up, so that click lands on
// the next row: it must neither remove nor open it. A click on the rows
// counts as that second click while it was pressed within the double-click
// interval of the moment the moved rows could first be seen: they are drawn
// some time after the removing click was handled, longer on a busy machine,
// and a click made before they were drawn was not aimed at them. That lag,
// measured on this process's steady clock from when the removing click was
// handled, is added to the interval: the click was pressed no later than it
// was handled, so the rows showed at least that long after it.
// Click times are the window system's, in milliseconds, as the mouse
// events carry them, never the time a handler got to them. Each build of
// the rows has a number, counting up, so that a drawing of the rows that
// were shown when the click came does not pass for the moved ones.
#include <chrono>
#include <cstdint>
#include <optional>

namespace vantoril::app {

class RemovalClickGuard {
public:
    using Clock = std::chrono::steady_clock;

    // A click pressed at pressTime removed a row from the rows of build
    // shownRows; handledAt: when this process handled that click. Forgets
    // an earlier removal.
    void removed(std::uint64_t pressTime, Clock::time_point handledAt, std::uint64_t shownRows);
    // Rows of build `rows` were drawn at drawnAt; the first drawing of a
    // build after the removal's is when the moved rows could be seen.
    void rowsDrawn(std::uint64_t rows, Clock::time_point drawnAt);
    // Whether a click on the rows pressed at pressTime, handled at handledAt,
    // is the second click of the removing double click, to be ignored.
    bool ignores(std::uint64_t pressTime, Clock::time_point handledAt, std::chrono::milliseconds interval) const;

private:
    std::optional<std::uint64_t> removalPress_;
    Clock::time_point removalHandled_;
    std::uint64_t removalRows_ = 0;
    std::optional<Clock::time_point> drawnAt_;
};

}  // namespace vantoril::app
