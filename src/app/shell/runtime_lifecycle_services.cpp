/*
 * Forwards the store's lifecycle calls to the services that do the work, holding nothing but a
 * reference to AppServices. Each call looks its service up afresh. The capture bridge and the
 * recording panel may be absent, and their calls then do nothing; the other services are used
 * without a check and must exist by the time they are called.
 */
#include "app/shell/runtime_lifecycle_services.h"

#include "app/delivery/insertion_edit_observer.h"
#include "app/delivery/playback_suppression_service.h"
#include "app/shell/app_services.h"
#include "app/shell/desktop_services.h"
#include "app/store/capture_service_transport.h"
#include "capture/devices/audio_input_device_catalog.h"

namespace vantoril::app {

namespace {

// The samples a buffered capture kept are not needed at shutdown.
base::Async<void> stopCapture(CaptureServiceTransport* transport) {
    // The operation stays in a named local, which lives in the coroutine frame until the await is
    // over. Its result is dropped, which lets the function return Async<void>.
    auto stop = transport->stop();
    co_await stop;
}

}  // namespace

std::vector<capture::AudioInputDevice> RuntimeLifecycleServices::inputDevices() {
    return capture::AudioInputDeviceCatalog::availableDevices();
}

void RuntimeLifecycleServices::refreshLaunchAtLoginStatus() {
    services_.systemIntegration->refreshLaunchAtLoginStatus();
}

// The refresh is a plain call with nothing to await; co_return makes the function a coroutine, as
// the interface's Async<void> asks.
base::Async<void> RuntimeLifecycleServices::refreshCLICommandInstallationStatus() {
    services_.systemIntegration->refreshCLICommandInstallationStatus();
    co_return;
}

void RuntimeLifecycleServices::applyLaunchAtLogin(bool enabled) {
    services_.systemIntegration->applyLaunchAtLogin(enabled);
}

void RuntimeLifecycleServices::startCaptureBridge() {
    if (services_.captureBridge) services_.captureBridge->start();
}

void RuntimeLifecycleServices::stopCaptureBridge() {
    if (services_.captureBridge) services_.captureBridge->stop();
}

void RuntimeLifecycleServices::uninstallHotkeyMonitor() { services_.hotkeys->uninstall(); }

void RuntimeLifecycleServices::dismissRecordingPanel() {
    // The panel is fetched once and tested before use, so a shutdown without a panel passes
    // through.
    if (auto* panel = services_.recordingPanel()) panel->dismiss();
}

void RuntimeLifecycleServices::placeRecordingPanel() {
    if (auto* panel = services_.recordingPanel()) panel->place();
}

// The coroutine holds a bare pointer to the transport, so the desktop services must stay alive
// until the returned work has finished.
base::Async<void> RuntimeLifecycleServices::stopCaptureTransport() {
    return stopCapture(&services_.desktop->transport());
}

base::Async<void> RuntimeLifecycleServices::prewarmMediaRemote() { return services_.desktop->prewarmMedia(); }

void RuntimeLifecycleServices::endPlaybackSuppression() { services_.desktop->playbackSuppression().endImmediately(); }

void RuntimeLifecycleServices::cancelEditObservation() { services_.desktop->editObserver().cancel(); }

base::Async<void> RuntimeLifecycleServices::cancelActiveStreaming() { return services_.coordinator->cancelStreaming(); }

}  // namespace vantoril::app
