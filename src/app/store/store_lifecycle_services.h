#pragma once
// What the store's start-up, reconciliation and shutdown ask of the rest of
// the application: devices, system integration, the capture
// bridge, media control, the and the capsule. Every operation
// does nothing by default, so a store without those services (tools, tests)
// still runs its whole life cycle; the composition root overrides what the
// application has.

#include <string>
#include <vector>

#include "base/concurrency/coroutine.h"
#include "capture/devices/audio_input_device.h"

namespace vantoril::app {

class StoreLifecycleServices {
public:
    virtual ~StoreLifecycleServices() = default;

    // Throws when the devices cannot be listed.
    virtual std::vector<capture::AudioInputDevice> inputDevices() { return {}; }
    virtual void refreshLaunchAtLoginStatus() {}
    virtual base::Async<void> refreshCLICommandInstallationStatus() { co_return; }
    virtual void applyLaunchAtLogin(bool enabled) { (void)enabled; }
    virtual void startCaptureBridge() {}
    virtual void stopCaptureBridge() {}
    virtual base::Async<void> prewarmMediaRemote() { co_return; }
    virtual void endPlaybackSuppression() {}
    virtual void uninstallHotkeyMonitor() {}
    virtual void cancelEditObservation() {}
    virtual void cancelMeetingReview() {}
    virtual void dismissRecordingPanel() {}
    // Re-places the capsule when it has a panel (screens may have changed).
    virtual void placeRecordingPanel() {}
    // Stops the capture transport; its samples are not needed at shutdown.
    virtual base::Async<void> stopCaptureTransport() { co_return; }
    virtual base::Async<void> cancelActiveStreaming() { co_return; }
};

}  // namespace vantoril::app
