#pragma once
// The compositor's toplevel windows as the wlroots foreign-toplevel protocol
// lists them: application id, title and whether it is the activated one;
// and asking the compositor to activate one. The list follows the
// compositor's changes each time it is read.
//
// One thread at a time.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/wayland/wayland_connection.h"

namespace platform::wayland {

struct Toplevel {
    std::uint32_t id = 0;  // ours, unique for the list's life
    std::string appID;
    std::string title;
    bool activated = false;
};

struct ToplevelLimits {
    // Windows followed; a desktop has far fewer.
    std::size_t maximumToplevels = 1024;
    // Bytes of an application id or title kept.
    std::size_t maximumText = 1024;
};

class ToplevelList {
public:
    // Throws WaylandError when the compositor cannot be reached or does not
    // list its toplevels.
    explicit ToplevelList(const std::string& socket, WaylandLimits limits = {}, ToplevelLimits toplevelLimits = {});
    ~ToplevelList();
    ToplevelList(const ToplevelList&) = delete;
    ToplevelList& operator=(const ToplevelList&) = delete;

    // The windows as the compositor last described them; reads its news
    // first. Empty when the connection broke.
    std::vector<Toplevel> toplevels();
    // The activated window, when there is one.
    std::optional<Toplevel> activated();
    // Asks the compositor to activate the window; false when it is gone.
    bool activate(std::uint32_t id);
    // Readable when the compositor has news; reading the list takes them.
    int fileDescriptor() const;
    bool connected() const noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::wayland
