/*
 * Turns a broken Xlib connection into a flag: the process-wide handler merely returns, after which
 * Xlib calls that connection's exit handler, which stores true.
 */
#include "platform/x11/xlib_io_errors.h"

#include <mutex>

namespace platform::x11 {
namespace {

void noteIOError(Display*, void* userData) { static_cast<std::atomic<bool>*>(userData)->store(true); }

int returnFromIOError(Display*) { return 0; }

}  // namespace

void keepProcessOnIOError() {
    static std::once_flag once;
    std::call_once(once, [] { XSetIOErrorHandler(returnFromIOError); });
}

// Xlib keeps the raw pointer, so lost must outlive the connection.
void recordIOErrorsIn(Display* display, std::atomic<bool>* lost) { XSetIOErrorExitHandler(display, noteIOError, lost); }

}  // namespace platform::x11
