#pragma once
// Lists the input devices (PulseAudio sources other than monitors) and binds
// a capture to one by its UID (the source name).

#include <optional>
#include <string>
#include <vector>

#include "capture/devices/audio_input_device.h"
#include "platform/pulse/pulse_connection.h"

namespace vantoril::capture::AudioInputDeviceCatalog {

// The name the capture module's PulseAudio clients present to the server.
inline constexpr const char* kClientName = "Vantoril";

// The input devices, the default first, then by name in file-manager order
// (numbers by value, case ignored); the sort is stable. Throws
// CaptureError(couldNotEnumerateInputDevices) when the server cannot be
// reached or the list cannot be read; never a partial list.
std::vector<AudioInputDevice> availableDevices();
std::vector<AudioInputDevice> availableDevices(platform::PulseConnection& connection);

// Resolves the device a capture binds to. No UID: nothing is queried and
// the capture records from the server's default source (nullopt). Otherwise
// the source of that name, which must exist and not be a monitor:
// inputDeviceUnavailable when there is none, couldNotEnumerateInputDevices
// when the list cannot be read.
std::optional<platform::PulseSourceInfo> configure(platform::PulseConnection& connection,
                                                   const std::optional<std::string>& inputDeviceUID);

}  // namespace vantoril::capture::AudioInputDeviceCatalog
