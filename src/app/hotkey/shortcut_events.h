#pragma once
// A road of the global shortcut other than the X11 key monitor: something
// that reports the shortcut's press and release (the desktop portal, or a
// compositor binding that runs our command) and says how it stands.
#include <functional>
#include <string>

#include "app/models/global_shortcut.h"
#include "app/models/global_shortcut_status.h"

namespace vantoril::app {

class ShortcutEvents {
public:
    using Handler = std::function<void()>;
    virtual ~ShortcutEvents() = default;
    // Replaces the shortcut and the handlers. A press in progress of another
    // shortcut ends with the old release handler.
    virtual void install(const GlobalShortcut& shortcut, Handler onPress, Handler onRelease) = 0;
    // Stops reporting; a press in progress gets no release.
    virtual void uninstall() = 0;
    virtual GlobalShortcutStatus status() const = 0;
    // Escape cancels through `onCancel` while it is set, where the road can
    // take Escape from the desktop; null stops it. Roads that cannot ignore it.
    virtual void setCancellation(Handler) {}
    // The capture the shortcut started is over, however it ended (its
    // release, a limit, an error, a cancel): a road that holds the keyboard
    // during a press lets it go, and forgets the press.
    virtual void captureEnded() {}

    // Runs, on the thread that changed it, when status() may have changed
    // (the desktop answered, the binding was heard); set by the owner.
    std::function<void()> onStatusChanged;
    // Runs with a message for the user when the road refused what the
    // desktop sent (a binding of an earlier shortcut); set by the owner.
    std::function<void(const std::string&)> onNotice;
};

}  // namespace vantoril::app
