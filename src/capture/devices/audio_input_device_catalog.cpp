/*
 * Lists the PulseAudio sources that can serve as an input device and finds the one a given UID
 * names. Both tasks read the sources through listSources and leave out monitors, which carry
 * playback and not a microphone. A base::Error from the connection leaves as a CaptureError with
 * the original attached.
 */
#include "capture/devices/audio_input_device_catalog.h"

#include <algorithm>

#include "base/text/collation.h"
#include "capture/errors/capture_error.h"

namespace vantoril::capture::AudioInputDeviceCatalog {

namespace {

std::vector<platform::PulseSourceInfo> listSources(platform::PulseConnection& connection) {
    try {
        return connection.sources();
    } catch (const base::Error&) {
        throw CaptureError(CaptureError::Kind::couldNotEnumerateInputDevices, std::current_exception());
    }
}

}  // namespace

std::vector<AudioInputDevice> availableDevices() {
    // This connection lives for the one call; the other overload borrows the caller's.
    std::unique_ptr<platform::PulseConnection> connection;
    try {
        connection = platform::PulseConnection::connect(kClientName);
    } catch (const base::Error&) {
        throw CaptureError(CaptureError::Kind::couldNotEnumerateInputDevices, std::current_exception());
    }
    return availableDevices(*connection);
}

std::vector<AudioInputDevice> availableDevices(platform::PulseConnection& connection) {
    std::string defaultName;
    try {
        defaultName = connection.serverInfo().defaultSourceName;
    } catch (const base::Error&) {
        throw CaptureError(CaptureError::Kind::couldNotEnumerateInputDevices, std::current_exception());
    }
    std::vector<AudioInputDevice> devices;
    for (const auto& source : listSources(connection)) {
        // A source without a name would have an empty UID, by which it could not be told apart
        // later.
        if (source.isMonitor || source.name.empty()) continue;
        // When the server's default is a monitor, it was skipped above and no device is marked as
        // default.
        devices.push_back({source.name, source.description, source.name == defaultName});
    }
    std::stable_sort(devices.begin(), devices.end(), [](const AudioInputDevice& a, const AudioInputDevice& b) {
        // The default goes first whatever its name: a default "Webcam" precedes "Built-in". The
        // remaining devices follow by name.
        if (a.isDefault != b.isDefault) return a.isDefault;
        return base::text::localizedStandardCompare(a.name, b.name) < 0;
    });
    return devices;
}

std::optional<platform::PulseSourceInfo> configure(platform::PulseConnection& connection,
                                                   const std::optional<std::string>& inputDeviceUID) {
    // No UID is not an error: the empty result leaves the choice to the caller. A UID that matches
    // nothing throws instead, so a chosen device is not silently replaced by another.
    if (!inputDeviceUID) return std::nullopt;
    for (auto& source : listSources(connection))
        if (!source.isMonitor && source.name == *inputDeviceUID) return source;
    throw CaptureError(CaptureError::Kind::inputDeviceUnavailable);
}

}  // namespace vantoril::capture::AudioInputDeviceCatalog
