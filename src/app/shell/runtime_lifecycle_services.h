#pragma once
// What the store's start-up, activation and shutdown reach of the real
// services: devices, launch at login, the command link, the capture bridge,
// the global shortcut, the capture transport and the capsule.

#include "app/store/store_lifecycle_services.h"

namespace vantoril::app {

class AppServices;

class RuntimeLifecycleServices final : public StoreLifecycleServices {
public:
    // `services` outlives this object.
    explicit RuntimeLifecycleServices(AppServices& services) : services_(services) {}

    std::vector<capture::AudioInputDevice> inputDevices() override;
    void refreshLaunchAtLoginStatus() override;
    base::Async<void> refreshCLICommandInstallationStatus() override;
    void applyLaunchAtLogin(bool enabled) override;
    void startCaptureBridge() override;
    void stopCaptureBridge() override;
    void uninstallHotkeyMonitor() override;
    void dismissRecordingPanel() override;
    void placeRecordingPanel() override;
    base::Async<void> stopCaptureTransport() override;
    base::Async<void> prewarmMediaRemote() override;
    void endPlaybackSuppression() override;
    void cancelEditObservation() override;
    base::Async<void> cancelActiveStreaming() override;

private:
    AppServices& services_;
};

}  // namespace vantoril::app
