#pragma once
// Keeps a broken Xlib connection from ending the process: Xlib's default
// handler exits, which would let a vanished X server take the application
// with it. Each connection then records the loss in its own flag.
#include <X11/Xlib.h>

#include <atomic>

namespace platform::x11 {

// Installs, once per process, an I/O error handler that only returns, so each
// connection's own exit handler decides (other clients keep Xlib's default
// exit handler). The handler holds no state.
void keepProcessOnIOError();

// Makes a failure of display's connection set lost instead of exiting.
void recordIOErrorsIn(Display* display, std::atomic<bool>* lost);

}  // namespace platform::x11
