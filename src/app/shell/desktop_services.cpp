/*
 * Builds the services a dictation needs along one of two roads, X11 or Wayland. Each road opens
 * the connections its session offers, turns a connection error into a null pointer or a reason for
 * copying only, and then builds the same pasteboard, insertion, context and edit observer over
 * LiveDesktop or WaylandDesktop. The sound and media services follow and do not depend on the
 * road. Later a socket notifier passes window changes to the context service, and prewarmMedia
 * puts back an output left suppressed.
 */
#include "app/shell/desktop_services.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QSocketNotifier>

#include "app/clipboard/data_control_pasteboard.h"
#include "app/clipboard/qt_pasteboard.h"
#include "app/delivery/app_context_service.h"
#include "app/delivery/dictation_cleanup.h"
#include "app/delivery/insertion_edit_observer.h"
#include "app/delivery/live_desktop.h"
#include "app/delivery/wayland_desktop.h"
#include "app/portal/portal_remote_desktop.h"
#include "app/delivery/media_remote.h"
#include "app/delivery/playback_suppression_service.h"
#include "app/delivery/pulse_recording_cue_output.h"
#include "app/delivery/recording_cue_player.h"
#include "app/delivery/system_output_controller.h"
#include "app/shell/app_log.h"
#include "app/views/application_icon.h"
#include "app/store/capture_service_transport.h"
#include "app/store/desktop_insertion.h"
#include "base/fs/environment.h"
#include "platform/atspi/accessibility_bus.h"
#include "platform/pulse/pulse_connection.h"
#include "platform/wayland/data_control_clipboard.h"
#include "platform/wayland/toplevel_list.h"
#include "platform/wayland/virtual_keyboard.h"
#include "platform/x11/active_window.h"
#include "platform/x11/desktop_entry.h"
#include "platform/x11/display_environment.h"
#include "platform/x11/paste_chord.h"

namespace fs = std::filesystem;

namespace vantoril::app {

namespace {

constexpr auto kEditObservationDelay = std::chrono::seconds(60);

// The default output over PulseAudio, connected when first needed: a
// session whose sound server starts late, restarts or is missing still gets
// its volume back, and start-up never waits for the server.
class OnDemandPulseOutput final : public SystemOutputControlling {
public:
    explicit OnDemandPulseOutput(fs::path recordFile) : recordFile_(std::move(recordFile)) {}

    // Without a sound server there is no token, so the caller has nothing to restore later.
    std::optional<OutputSuppressionToken> suppress(OutputSuppressionMode mode) override {
        auto* controller = connected();
        return controller ? controller->suppress(mode) : std::nullopt;
    }
    // May connect anew: if the server restarted since suppress(), the token goes to a fresh
    // controller over the same record file. Without a server nothing happens.
    void restore(const OutputSuppressionToken& token) override {
        if (auto* controller = connected()) controller->restore(token);
    }
    // Only when a record exists, so a clean start never connects.
    void restorePendingFromPreviousRun() {
        // The error code keeps a missing file from throwing, and symlink_status does not follow
        // links, so a symbolic link at this path counts as no record.
        std::error_code error;
        if (!fs::is_regular_file(fs::symlink_status(recordFile_, error))) return;
        if (auto* controller = connected()) controller->restorePendingFromPreviousRun();
    }

private:
    // Returns the controller of a live connection, or null. A dropped connection is noticed at the
    // next call, which discards both objects and connects again; a failure is not remembered, so
    // each later call makes a new attempt.
    PulseSystemOutputController* connected() {
        if (connection_ && connection_->isConnected()) return controller_.get();
        controller_.reset();
        connection_.reset();
        try {
            connection_ = platform::PulseConnection::connect("Vantoril");
            controller_ = std::make_unique<PulseSystemOutputController>(connection_, recordFile_);
        } catch (const std::exception& error) {
            AppLog::capture().info("Output suppression unavailable: {}", error.what());
            connection_.reset();
        }
        return controller_.get();
    }

    fs::path recordFile_;
    std::shared_ptr<platform::PulseConnection> connection_;
    std::unique_ptr<PulseSystemOutputController> controller_;
};

}  // namespace

platform::x11::DisplayEnvironment DesktopServices::sessionDisplay(const base::fs::Environment& environment) {
    return {environment.nonEmptyValue("DISPLAY"), environment.nonEmptyValue("WAYLAND_DISPLAY"),
            environment.nonEmptyValue("XDG_SESSION_TYPE")};
}

DesktopServices::DesktopServices(base::Executor& executor, base::Clock& clock, const base::fs::Environment& environment,
                                 std::shared_ptr<capture::AudioCaptureService> capture,
                                 DesktopServicesOptions options) {
    const auto display = sessionDisplay(environment);
    transport_ = std::make_unique<CaptureServiceTransport>(std::move(capture));
    // Both conditions are needed, because buildWayland dereferences waylandDisplay. With Wayland
    // routes but no WAYLAND_DISPLAY the X11 road runs, and its own display check decides the
    // reason.
    if (options.routes.isWayland() && display.waylandDisplay)
        buildWayland(executor, clock, display, options);
    else
        buildX11(executor, clock, display, options);
    if (degradedReason_) AppLog::insertion().info("Dictations are only copied: {}", *degradedReason_);

    cueOutput_ = std::make_unique<PulseRecordingCueOutput>("Vantoril");
    cues_ = std::make_unique<RecordingCuePlayer>(*cueOutput_, executor);
    // playback_ takes references to media_ and output_, so both come first here and in the
    // declarations, which also makes them outlive it.
    media_ = std::make_unique<MprisMediaRemoteController>(platform::MprisClient());
    output_ = std::make_unique<OnDemandPulseOutput>(options.stateFolder / outputRecordName);
    playback_ = std::make_unique<PlaybackSuppressionService>(*media_, *output_);
    cleaner_ = std::make_unique<UnavailableDictationCleaner>();
}

// Each road calls this last, once the context service that the handler reports to exists. Without
// a Qt application there is no notifier, and followsActiveWindow() stays false.
void DesktopServices::watch(int fileDescriptor) {
    // The active-window changes arrive on the X connection or the
    // compositor's; Qt's loop watches it so the context service sees every
    // application that comes to the front, not only the one in front at a
    // capture.
    if (!QCoreApplication::instance()) return;
    notifier_ = std::make_unique<QSocketNotifier>(fileDescriptor, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { activeWindowChanged(); });
}

// Has to run before the road's desktop object is made, because that object receives
// accessibility_.get(), which is null after a failure here.
void DesktopServices::joinAccessibilityBus() {
    try {
        accessibility_ = std::make_unique<platform::atspi::AccessibilityBus>();
    } catch (const std::exception& error) {
        // Pasting still works; only selections and edit reading go.
        AppLog::insertion().info("Accessibility bus unavailable: {}", error.what());
    }
}

// Afterwards windows_ and keys_ either both exist or are both null, and degradedReason_ is set
// exactly when they are null.
void DesktopServices::buildX11(base::Executor& executor, base::Clock& clock,
                               const platform::x11::DisplayEnvironment& display,
                               const DesktopServicesOptions& options) {
    degradedReason_ = display.x11UnavailableReason();
    if (!degradedReason_) {
        try {
            windows_ = std::make_unique<platform::x11::ActiveWindowWatcher>(
                *display.display, platform::x11::desktopEntryDataDirectories());
            keys_ = std::make_unique<platform::x11::XTestKeyPoster>(*display.display);
        } catch (const std::exception& error) {
            // If the key poster fails after the watcher opened, the watcher goes too: the code
            // below tests windows_ alone to tell whether the desktop can be used.
            degradedReason_ = error.what();
            windows_.reset();
            keys_.reset();
        }
    }
    if (windows_) joinAccessibilityBus();
    live_ = std::make_unique<LiveDesktop>(windows_.get(), keys_.get(), accessibility_.get(), clock, &executor);

    // The user's clipboard is kept over the session's X display; without
    // one nothing is pasted either, and the dictation stays copied.
    pasteboard_ = std::make_unique<QtPasteboard>(windows_ ? display.display : std::nullopt);
    // Without a watcher the three callbacks stay empty. The lambdas hold raw pointers, which stay
    // valid because insertion_ is declared after windows_ and live_ and is destroyed before them.
    DesktopWindows desktopWindows;
    if (auto* windows = windows_.get()) {
        LiveDesktop* live = live_.get();
        desktopWindows.frontmostWindow = [live]() -> std::optional<std::uint32_t> {
            if (auto front = live->frontmost()) return front->window;
            return std::nullopt;
        };
        desktopWindows.activateWindow = [windows](std::uint32_t window) { return windows->activate(window); };
        desktopWindows.activateApplication = [live](const std::string& id) { return live->activate(id); };
    }
    insertion_ =
        std::make_unique<DesktopInsertion>(*pasteboard_, live_->textInsertionEnvironment(), std::move(desktopWindows));
    context_ = std::make_unique<AppContextService>(live_->appContextEnvironment(), options.ownIdentifier);
    // Isolation swaps the environment and not the observer, so editObserver() and the destructor's
    // cancel() have an object either way.
    editObserver_ = std::make_unique<InsertionEditObserver>(
        executor, options.inertEditObservation ? InsertionEditEnvironment::inert() : live_->insertionEditEnvironment(),
        kEditObservationDelay);

    if (windows_) watch(windows_->fileDescriptor());
}

// Each route is tried by itself, so a failure costs only what depends on it. For example, when the
// virtual keyboard fails but data control opens, pasteKeys_ stays null, degradedReason_ holds the
// keyboard's error, and the pasteboard still goes through data control.
void DesktopServices::buildWayland(base::Executor& executor, base::Clock& clock,
                                   const platform::x11::DisplayEnvironment& display,
                                   const DesktopServicesOptions& options) {
    const std::string& socket = *display.waylandDisplay;
    const SessionRoutes& routes = options.routes;
    // The routes' own reason stands until a failure below replaces it. If keyboard and clipboard
    // both fail, the clipboard's error is the one kept.
    degradedReason_ = routes.copyOnlyReason;
    if (routes.context == ContextRoute::foreignToplevel) {
        try {
            // A failure sets no reason, since the paste keys are opened without this list. It does
            // cost the accessibility bus, the window callbacks and the notifier, which all depend
            // on toplevels_ below.
            toplevels_ = std::make_unique<platform::wayland::ToplevelList>(socket);
        } catch (const std::exception& error) {
            AppLog::insertion().info("The compositor's windows are unknown: {}", error.what());
        }
    }
    if (routes.paste == PasteRoute::virtualKeyboard) {
        try {
            keyboard_ = std::make_unique<platform::wayland::VirtualKeyboard>(socket);
            pasteKeys_ = std::make_unique<VirtualKeyboardKeys>(*keyboard_);
        } catch (const std::exception& error) {
            degradedReason_ = error.what();
        }
    } else if (routes.paste == PasteRoute::portalRemoteDesktop) {
        // The desktop asks the user once, now rather than at the first paste.
        auto portal = std::make_unique<PortalRemoteDesktop>(QDBusConnection::sessionBus());
        portal->start();
        pasteKeys_ = std::move(portal);
    }
    if (routes.clipboard == ClipboardRoute::dataControl) {
        try {
            pasteboard_ = std::make_unique<DataControlPasteboard>(
                std::make_unique<platform::wayland::DataControlClipboard>(socket));
        } catch (const std::exception& error) {
            degradedReason_ = error.what();
            pasteKeys_.reset();  // keys would paste whatever was there before
        }
    }
    // The toolkit's clipboard, which keeps nothing of the user's.
    if (!pasteboard_) pasteboard_ = std::make_unique<QtPasteboard>(std::nullopt);
    // Fields are read for the application the toplevel list shows in front.
    if (toplevels_) joinAccessibilityBus();
    // Made only after the last place that can reset pasteKeys_, because it receives the raw
    // pointer. The list, the keys and the bus can each be null here.
    wayland_ = std::make_unique<WaylandDesktop>(
        toplevels_.get(), pasteKeys_.get(), accessibility_.get(), clock, &executor,
        WaylandDesktopOptions{std::string(kApplicationIconName), options.ownIdentifier,
                              platform::x11::desktopEntryDataDirectories(), options.beforePasteKeys});
    DesktopWindows desktopWindows;
    if (auto* toplevels = toplevels_.get()) {
        WaylandDesktop* wayland = wayland_.get();
        desktopWindows.frontmostWindow = [toplevels]() -> std::optional<std::uint32_t> {
            if (auto front = toplevels->activated()) return front->id;
            return std::nullopt;
        };
        desktopWindows.activateWindow = [toplevels](std::uint32_t window) { return toplevels->activate(window); };
        desktopWindows.activateApplication = [wayland](const std::string& id) { return wayland->activate(id); };
    }
    insertion_ = std::make_unique<DesktopInsertion>(*pasteboard_, wayland_->textInsertionEnvironment(),
                                                    std::move(desktopWindows));
    context_ = std::make_unique<AppContextService>(wayland_->appContextEnvironment(), options.ownIdentifier);
    editObserver_ = std::make_unique<InsertionEditObserver>(
        executor,
        options.inertEditObservation ? InsertionEditEnvironment::inert() : wayland_->insertionEditEnvironment(),
        kEditObservationDelay);
    if (toplevels_) watch(toplevels_->fileDescriptor());
}

// The notifier goes first, so no descriptor event reaches a service being torn down. The other
// members follow in reverse order of declaration, which frees the services before the desktop
// objects and connections they point to.
DesktopServices::~DesktopServices() {
    notifier_.reset();
    // The store is gone: nothing waits for a paste any more.
    editObserver_->cancel();
}

// Runs only from the notifier, so notifier_ is set, and windows_ is set whenever toplevels_ is
// null: watch() is given a descriptor of one or the other.
void DesktopServices::activeWindowChanged() {
    if (toplevels_) {
        toplevels_->toplevels();  // takes the compositor's news
        // A lost compositor leaves the descriptor readable for good.
        if (!toplevels_->connected()) notifier_->setEnabled(false);
        // Unlike the X11 branch, this reports the front application on every wake-up, without
        // testing whether it changed.
        context_->applicationActivated(wayland_->frontmost());
        return;
    }
    // Taken before the connection check, so a change that was read just before the display went
    // away is still reported.
    const bool changed = windows_->takeActiveWindowChange();
    if (!windows_->connected()) notifier_->setEnabled(false);
    if (!changed) return;
    context_->applicationActivated(live_->appContextEnvironment().frontmostApplication());
}

base::Async<void> DesktopServices::prewarmMedia() {
    // The cast relies on the constructor, which always stores an OnDemandPulseOutput in output_.
    static_cast<OnDemandPulseOutput&>(*output_).restorePendingFromPreviousRun();
    auto prewarm = playback_->prewarm();
    co_await prewarm;
}

}  // namespace vantoril::app
