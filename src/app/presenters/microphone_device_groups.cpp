/*
 * Sorts the input devices into favourite, available and excluded groups and lays them out as rows
 * for a single-choice picker. MicrophonePickerOptions::make() captures the default label, the
 * stored choice and the groups, and rows() derives the list from these alone. A stored choice that
 * matches no device still gets a row of its own, so the picker can show it.
 */
#include "app/presenters/microphone_device_groups.h"

namespace vantoril::app {

MicrophoneDeviceGroups MicrophoneDeviceGroups::make(const std::vector<capture::AudioInputDevice>& devices,
                                                    const std::set<std::string>& favoriteUIDs,
                                                    const std::set<std::string>& excludedUIDs) {
    MicrophoneDeviceGroups groups;
    for (const auto& device : devices) {
        // Exclusion is tested before favourites; swapping the tests would put a device found in
        // both sets among the favourites.
        if (excludedUIDs.count(device.uid) != 0) {
            groups.excluded.push_back(device);
        } else if (favoriteUIDs.count(device.uid) != 0) {
            groups.favorites.push_back(device);
        } else {
            groups.available.push_back(device);
        }
    }
    return groups;
}

// The pointer refers into this object's own vectors, so it is valid only while the groups live
// unchanged. Null means no group has the UID.
const capture::AudioInputDevice* MicrophoneDeviceGroups::find(const std::string& uid) const {
    for (const auto* group : {&favorites, &available, &excluded}) {
        for (const auto& device : *group) {
            if (device.uid == uid) return &device;
        }
    }
    return nullptr;
}

// The result points into the caller's vector; don't pass a temporary and keep the pointer.
const capture::AudioInputDevice* defaultInputDevice(const std::vector<capture::AudioInputDevice>& devices) {
    for (const auto& device : devices) {
        if (device.isDefault) return &device;
    }
    return nullptr;
}

std::string defaultInputLabel(const std::vector<capture::AudioInputDevice>& devices) {
    const capture::AudioInputDevice* device = defaultInputDevice(devices);
    return device ? "System default (" + device->name + ")" : "System default";
}

std::optional<std::string> MicrophonePickerOptions::missingSelectedUID() const {
    // All three groups are searched, so a chosen device that was excluded later is not reported as
    // missing.
    if (!selectedUID || groups.find(*selectedUID)) return std::nullopt;
    return selectedUID;
}

std::vector<MicrophonePickerRow> MicrophonePickerOptions::rows() const {
    using Kind = MicrophonePickerRow::Kind;
    std::vector<MicrophonePickerRow> rows;
    rows.push_back({Kind::option, defaultLabel, std::nullopt, std::nullopt, true});
    // The row carries the missing UID as its value, which lets a picker match the stored choice to
    // a row instead of showing none selected.
    if (auto missing = missingSelectedUID())
        rows.push_back({Kind::option, "Unavailable microphone", {}, missing, true});
    if (!groups.favorites.empty()) {
        rows.push_back({Kind::section, "Favorites", {}, {}, true});
        for (const auto& device : groups.favorites)
            rows.push_back({Kind::option, device.name, "star.fill", device.uid, true});
    }
    if (!groups.available.empty()) {
        // "Other" makes sense only below a favourites section, so without one the heading is
        // plain.
        rows.push_back({Kind::section, groups.favorites.empty() ? "Microphones" : "Other microphones", {}, {}, true});
        for (const auto& device : groups.available) rows.push_back({Kind::option, device.name, {}, device.uid, true});
    }
    if (!groups.excluded.empty()) {
        rows.push_back({Kind::section, "Excluded", {}, {}, true});
        // Excluded devices are listed but disabled: visible, yet not to be chosen.
        for (const auto& device : groups.excluded) rows.push_back({Kind::option, device.name, {}, device.uid, false});
    }
    return rows;
}

MicrophonePickerOptions MicrophonePickerOptions::make(const std::vector<capture::AudioInputDevice>& devices,
                                                      const std::optional<std::string>& selectedUID,
                                                      const std::set<std::string>& favoriteUIDs,
                                                      const std::set<std::string>& excludedUIDs) {
    // The members are filled by position, so this order must follow their declaration in the
    // struct.
    return {defaultInputLabel(devices), selectedUID, MicrophoneDeviceGroups::make(devices, favoriteUIDs, excludedUIDs)};
}

}  // namespace vantoril::app
