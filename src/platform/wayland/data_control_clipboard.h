#pragma once
// The clipboard through the wlroots data-control protocol, which lets a
// client set and read the selection without a focused window, as a
// dictation delivered in the background must. A thread of its own serves
// the contents we offer (counting each read, the sign that a paste took
// them) and reads another client's selection within limits of time, size
// and count. Transfers in either direction run beside the thread's other
// work, so a slow owner or reader never holds up a set or a check of ours.
//
// Thread-safe; every call waits for the clipboard's thread, which never
// waits for another client.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/wayland/wayland_connection.h"

namespace platform::wayland {

// (MIME type, bytes) pairs; empty: an empty clipboard.
using ClipboardContents = std::vector<std::pair<std::string, std::string>>;

struct DataControlLimits {
    // How long a read of another client's selection may take, every
    // format of it together, from the call to the answer.
    std::chrono::milliseconds readLimit{2000};
    // How long a reader of ours may take to take one format.
    std::chrono::milliseconds serveLimit{2000};
    std::size_t maximumBytes = 64u << 20;  // all formats together
    std::size_t maximumFormats = 64;
    // Readers of ours served at once; a further one gets nothing.
    std::size_t maximumReaders = 64;
};

class DataControlClipboard {
public:
    // Throws WaylandError when the compositor cannot be reached or offers
    // no data control or seat.
    explicit DataControlClipboard(const std::string& socket, WaylandLimits limits = {},
                                  DataControlLimits dataLimits = {});
    ~DataControlClipboard();
    DataControlClipboard(const DataControlClipboard&) = delete;
    DataControlClipboard& operator=(const DataControlClipboard&) = delete;

    // Makes the contents the selection (empty contents clear it).
    void set(ClipboardContents contents);
    // The text in the usual text formats.
    static ClipboardContents textContents(const std::string& text);
    // How often a client read what was set last.
    int readCount() const;
    // Whether what was set last is still the selection, after the
    // compositor answered everything it was sent before (a copy another
    // client made a moment ago counts).
    bool ownsSelection() const;
    // The selection now: every format within the limits, ours without a
    // transfer. Nothing when the formats could not all be read whole
    // within readLimit of the call.
    std::optional<ClipboardContents> read();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::wayland
