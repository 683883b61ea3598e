#pragma once
// Reads the CLIPBOARD selection of another application over a connection of
// its own. On X11 a read is a conversation with the owner: we ask for its
// TARGETS, then for each format we keep, and the owner answers in its own
// time, sometimes in pieces (INCR). A slow or hung owner, or a huge value,
// therefore holds up whoever reads; readClipboard waits for the owner for
// at most the time limit (the X server's own replies come at once, as for
// any client) and keeps at most the byte limit. It blocks the calling
// thread all the while, so it belongs on a worker thread, never on the GUI
// thread.
//
// Kept formats, each named by the MIME type a clipboard owner would offer it
// under again: "text/plain" (UTF-8, read from UTF8_STRING or
// text/plain;charset=utf-8), "text/html", "text/uri-list",
// "x-special/gnome-copied-files" (a file manager's copy or cut) and
// "image/png". Other targets are left alone.
//
// Thread-safe: every call opens and closes its own connection.
#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error/error.h"

namespace platform::x11 {

struct ClipboardReadLimits {
    // The whole read: the owner lookup, TARGETS and every kept format,
    // INCR transfers included.
    static constexpr std::chrono::milliseconds defaultTime{2000};
    // All kept formats together.
    static constexpr std::size_t defaultBytes = 64 * 1024 * 1024;
    // Targets an owner may list; later ones are not looked at.
    static constexpr int maximumTargets = 1024;

    std::chrono::milliseconds time = defaultTime;
    std::size_t bytes = defaultBytes;
};

// One format of the clipboard's contents.
struct ClipboardFormat {
    std::string mimeType;
    std::string data;

    friend bool operator==(const ClipboardFormat&, const ClipboardFormat&) = default;
};

class ClipboardReadError : public base::Error {
public:
    enum class Kind {
        connectionFailed,  // no connection to the display
        connectionLost,    // the connection broke during the read
        timedOut,          // the owner did not finish within the time limit
        tooLarge,          // the kept formats exceed the byte limit
        malformed,         // the owner answered with something no reader can use
    };
    ClipboardReadError(Kind kind, const std::string& message);
    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

// The clipboard's kept formats, in the order listed above; empty when no
// application owns the clipboard or the owner offers none of them. A format
// the owner lists but refuses to convert is left out. Connects to display
// (empty: $DISPLAY). Throws ClipboardReadError, and base::CancellationError
// once stop is requested; nothing is returned in part.
std::vector<ClipboardFormat> readClipboard(const std::string& display, const ClipboardReadLimits& limits = {},
                                           std::stop_token stop = {});

}  // namespace platform::x11
