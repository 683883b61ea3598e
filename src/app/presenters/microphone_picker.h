#pragma once
// The microphone popover picker and the management menu without a toolkit:
// the title of the picker button, the rows of the popover with the buttons
// each row shows, and the entries of the "Manage microphones" menu. Neither
// keeps state: the device list is the store's, the choice and the two UID
// sets are preferences, all reached through MicrophoneSettings, so every
// list shows the same state at once.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/presenters/microphone_device_groups.h"
#include "capture/devices/audio_input_device.h"

namespace vantoril::app {

// What the microphone controls read and change; the store and the
// preferences implement it. GUI thread only.
class MicrophoneSettings {
public:
    virtual ~MicrophoneSettings() = default;
    virtual const std::vector<capture::AudioInputDevice>& inputDevices() const = 0;
    virtual const std::optional<std::string>& inputDeviceUID() const = 0;
    // Absent: capture follows the system default.
    virtual void setInputDeviceUID(std::optional<std::string> uid) = 0;
    virtual const std::set<std::string>& favoriteInputDeviceUIDs() const = 0;
    virtual const std::set<std::string>& excludedInputDeviceUIDs() const = 0;
    // Marking a favourite also takes the UID out of the excluded set.
    virtual void setInputDeviceFavorite(const std::string& uid, bool isFavorite) = 0;
    // Excluding also takes the UID out of the favourites and clears the
    // choice when it names the UID.
    virtual void setInputDeviceExcluded(const std::string& uid, bool isExcluded) = 0;
    virtual void setExcludedInputDeviceUIDs(std::set<std::string> uids) = 0;
    // Lists the devices again away from the GUI thread; the device list
    // changes when the answer comes (empty when the listing fails).
    virtual void refreshInputDevices() = 0;
};

// The picker button's title: the default-input label without a choice, the
// chosen device's name (excluded devices too), or "Unavailable microphone".
std::string microphoneSelectionTitle(const MicrophoneSettings& settings);

MicrophoneDeviceGroups microphoneGroups(const MicrophoneSettings& settings);

// A small button a device row shows.
struct MicrophoneRowButton {
    enum class Action { include, exclude, favorite, unfavorite };
    Action action;
    std::string symbol;
    std::string tooltip;  // also the accessibility label
    friend bool operator==(const MicrophoneRowButton&, const MicrophoneRowButton&) = default;
};

struct MicrophonePopoverRow {
    // Absent for the system-default row.
    std::optional<capture::AudioInputDevice> device;
    std::string title;
    std::string symbol;  // "checkmark" for the choice
    bool isExcluded = false;
    bool isFavorite = false;
    bool chooseEnabled = true;

    // Include or exclude (while hovered), then the star (while hovered or a
    // favourite). None for the default row.
    std::vector<MicrophoneRowButton> buttons(bool hovered) const;
    friend bool operator==(const MicrophonePopoverRow&, const MicrophonePopoverRow&) = default;
};

struct MicrophonePopoverContent {
    MicrophonePopoverRow defaultRow;
    std::vector<MicrophonePopoverRow> rows;          // favourites, then the others
    std::vector<MicrophonePopoverRow> excludedRows;  // after a divider, when any

    static MicrophonePopoverContent make(const MicrophoneSettings& settings);
};

// What a row's button does to the settings.
void performRowButton(MicrophoneSettings& settings, const std::string& uid, MicrophoneRowButton::Action action);

struct MicrophoneManagementEntry {
    capture::AudioInputDevice device;
    std::string statusSymbol;  // "minus.circle", "star.fill" or "mic"
    std::string favoriteTitle;
    std::string favoriteSymbol;
    std::string exclusionTitle;
    std::string exclusionSymbol;
    bool isFavorite = false;
    bool isExcluded = false;
    friend bool operator==(const MicrophoneManagementEntry&, const MicrophoneManagementEntry&) = default;
};

inline constexpr const char* kNoMicrophonesFound = "No microphones found";

// One entry per connected device: favourites, the others, the excluded.
std::vector<MicrophoneManagementEntry> microphoneManagementEntries(const MicrophoneSettings& settings);

}  // namespace vantoril::app
