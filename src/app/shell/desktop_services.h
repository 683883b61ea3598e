#pragma once
// The capture road's services over the real desktop and sound server: the
// capture transport, delivery over the clipboard, the XTEST paste chord and
// the accessibility bus, the application context, the edit observer, the
// recording cues, playback suppression and the clean-up component.
//
// A Wayland session takes the roads the session routes chose: the
// clipboard through data control, the paste chord through a virtual
// keyboard or the portal's remote-desktop keyboard, the windows from the
// compositor's toplevel list, the focused field over the accessibility
// bus. A session
// without a usable display, or a Wayland desktop that offers none of them,
// gets the degraded forms: every dictation is only copied and the store
// says why. GUI thread only.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/session/session_routes.h"
#include "base/concurrency/coroutine.h"
#include "platform/x11/display_environment.h"

class QSocketNotifier;

namespace base {
class Executor;
class Clock;
namespace fs {
class Environment;
}
}  // namespace base

namespace vantoril::capture {
class AudioCaptureService;
}

namespace platform {
namespace x11 {
class ActiveWindowWatcher;
class XTestKeyPoster;
}  // namespace x11
namespace atspi {
class AccessibilityBus;
}
namespace wayland {
class ToplevelList;
class VirtualKeyboard;
}  // namespace wayland
}  // namespace platform

namespace vantoril::app {

class AppContextService;
class CaptureServiceTransport;
class DesktopInsertion;
class DictationCleaning;
class InsertionEditObserver;
class LiveDesktop;
class PasteKeys;
class WaylandDesktop;
class MprisMediaRemoteController;
class Pasteboard;
class PlaybackSuppressionService;
class PulseRecordingCueOutput;
class RecordingCuePlayer;
class SystemOutputControlling;

struct DesktopServicesOptions {
    // The folder of the output-suppression record (put back after a crash).
    std::filesystem::path stateFolder;
    // This application's desktop id: never a dictation target.
    std::string ownIdentifier;
    // Edit observation learns nothing (QA isolation).
    bool inertEditObservation = false;
    // The session's roads of the paste, the clipboard and the context.
    SessionRoutes routes;
    // Runs before each paste chord on Wayland (see WaylandDesktopOptions).
    std::function<void()> beforePasteKeys = {};
};

class DesktopServices {
public:
    // Name of the record of a suppressed output, in the state folder.
    static constexpr const char* outputRecordName = "output-suppression.json";

    // `executor`, `clock` and `capture` outlive the services.
    DesktopServices(base::Executor& executor, base::Clock& clock, const base::fs::Environment& environment,
                    std::shared_ptr<capture::AudioCaptureService> capture, DesktopServicesOptions options);
    ~DesktopServices();
    DesktopServices(const DesktopServices&) = delete;
    DesktopServices& operator=(const DesktopServices&) = delete;

    // The display server the environment names (DISPLAY, WAYLAND_DISPLAY,
    // XDG_SESSION_TYPE).
    static platform::x11::DisplayEnvironment sessionDisplay(const base::fs::Environment& environment);

    // Why dictations are only copied; absent when the desktop can paste.
    const std::optional<std::string>& degradedReason() const noexcept { return degradedReason_; }

    CaptureServiceTransport& transport() noexcept { return *transport_; }
    DesktopInsertion& insertion() noexcept { return *insertion_; }
    AppContextService& context() noexcept { return *context_; }
    InsertionEditObserver& editObserver() noexcept { return *editObserver_; }
    RecordingCuePlayer& cues() noexcept { return *cues_; }
    PlaybackSuppressionService& playbackSuppression() noexcept { return *playback_; }
    DictationCleaning& cleaner() noexcept { return *cleaner_; }

    // Connects to the media players once, and puts back an output a
    // previous run left lowered or muted.
    base::Async<void> prewarmMedia();
    // Follows the active window, so the context service knows the last
    // application in front; false without X11.
    bool followsActiveWindow() const noexcept { return notifier_ != nullptr; }

private:
    // The X11 road, or the Wayland one the routes choose; each sets the
    // pasteboard, the insertion and the context, and what to watch.
    void buildX11(base::Executor& executor, base::Clock& clock, const platform::x11::DisplayEnvironment& display,
                  const DesktopServicesOptions& options);
    void buildWayland(base::Executor& executor, base::Clock& clock, const platform::x11::DisplayEnvironment& display,
                      const DesktopServicesOptions& options);
    // The accessibility bus for the focused field's selection and text;
    // without one, both roads paste all the same.
    void joinAccessibilityBus();
    void watch(int fileDescriptor);
    void activeWindowChanged();

    std::optional<std::string> degradedReason_;
    std::unique_ptr<platform::x11::ActiveWindowWatcher> windows_;
    std::unique_ptr<platform::x11::XTestKeyPoster> keys_;
    std::unique_ptr<platform::atspi::AccessibilityBus> accessibility_;
    std::unique_ptr<LiveDesktop> live_;
    std::unique_ptr<platform::wayland::ToplevelList> toplevels_;
    std::unique_ptr<platform::wayland::VirtualKeyboard> keyboard_;
    std::unique_ptr<PasteKeys> pasteKeys_;
    std::unique_ptr<WaylandDesktop> wayland_;
    std::unique_ptr<Pasteboard> pasteboard_;
    std::unique_ptr<CaptureServiceTransport> transport_;
    std::unique_ptr<DesktopInsertion> insertion_;
    std::unique_ptr<AppContextService> context_;
    std::unique_ptr<InsertionEditObserver> editObserver_;
    std::unique_ptr<PulseRecordingCueOutput> cueOutput_;
    std::unique_ptr<RecordingCuePlayer> cues_;
    std::unique_ptr<MprisMediaRemoteController> media_;
    std::unique_ptr<SystemOutputControlling> output_;
    std::unique_ptr<PlaybackSuppressionService> playback_;
    std::unique_ptr<DictationCleaning> cleaner_;
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace vantoril::app
