#pragma once
// The one rule by which every microphone list turns the device list and the
// user's favourite and excluded sets into three groups, and the option list
// a single-choice microphone picker shows (the menu bar's, the home page's).
// Pure values, recomputed at every redraw.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "capture/devices/audio_input_device.h"

namespace vantoril::app {

struct MicrophoneDeviceGroups {
    std::vector<capture::AudioInputDevice> favorites;
    std::vector<capture::AudioInputDevice> available;
    std::vector<capture::AudioInputDevice> excluded;

    // Every device in exactly one group, in the order of devices. A UID in
    // both sets is excluded only; UIDs that match no device give no entry.
    static MicrophoneDeviceGroups make(const std::vector<capture::AudioInputDevice>& devices,
                                       const std::set<std::string>& favoriteUIDs,
                                       const std::set<std::string>& excludedUIDs);

    // The device of this UID in any group.
    const capture::AudioInputDevice* find(const std::string& uid) const;

    friend bool operator==(const MicrophoneDeviceGroups&, const MicrophoneDeviceGroups&) = default;
};

// The first device flagged default, or null.
const capture::AudioInputDevice* defaultInputDevice(const std::vector<capture::AudioInputDevice>& devices);

// "System default (" + the first default device's name + ")", or "System
// default" when no device is flagged default.
std::string defaultInputLabel(const std::vector<capture::AudioInputDevice>& devices);

// One row of the picker: a section heading or a choice whose value is the
// UID it stands for (absent: the system default).
struct MicrophonePickerRow {
    enum class Kind { option, section };
    Kind kind = Kind::option;
    std::string text;
    std::optional<std::string> symbol;
    std::optional<std::string> value;
    bool enabled = true;
    friend bool operator==(const MicrophonePickerRow&, const MicrophonePickerRow&) = default;
};

struct MicrophonePickerOptions {
    std::string defaultLabel;
    std::optional<std::string> selectedUID;
    MicrophoneDeviceGroups groups;

    // The stored choice when no device of the groups has it.
    std::optional<std::string> missingSelectedUID() const;
    // The default row, the unavailable row for a missing choice, then the
    // favourites, the other devices and the excluded (disabled) devices
    // under their headings.
    std::vector<MicrophonePickerRow> rows() const;

    static MicrophonePickerOptions make(const std::vector<capture::AudioInputDevice>& devices,
                                        const std::optional<std::string>& selectedUID,
                                        const std::set<std::string>& favoriteUIDs,
                                        const std::set<std::string>& excludedUIDs);
};

}  // namespace vantoril::app
