#include "app/shell/runtime_lifecycle_services.h"

#include "app/shell/app_services.h"
#include "capture/devices/audio_input_device_catalog.h"

namespace vantoril::app {

namespace {

base::Async<void> stopCapture(std::shared_ptr<capture::AudioCaptureService> capture) {
    if (capture) {
        auto stop = capture->stop();
        co_await stop;
    }
}

}  // namespace

std::vector<capture::AudioInputDevice> RuntimeLifecycleServices::inputDevices() {
    return capture::AudioInputDeviceCatalog::availableDevices();
}

void RuntimeLifecycleServices::refreshLaunchAtLoginStatus() {
    services_.systemIntegration->refreshLaunchAtLoginStatus();
}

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

void RuntimeLifecycleServices::uninstallHotkeyMonitor() { services_.hotkeyMonitor->uninstall(); }

void RuntimeLifecycleServices::dismissRecordingPanel() {
    if (auto* panel = services_.options().recordingPanel) panel->dismiss();
}

void RuntimeLifecycleServices::placeRecordingPanel() {
    if (auto* panel = services_.options().recordingPanel) panel->place();
}

base::Async<void> RuntimeLifecycleServices::stopCaptureTransport() { return stopCapture(services_.audioCapture); }

}  // namespace vantoril::app
