/*
 * Derives what the microphone popover and the management list show from MicrophoneSettings, and
 * writes row button presses back to it. Both views take their order from the shared grouping, then
 * read favourite and selection marks from the settings. performRowButton() changes only the
 * settings, so content made earlier goes stale and has to be made again.
 */
#include "app/presenters/microphone_picker.h"

namespace vantoril::app {

MicrophoneDeviceGroups microphoneGroups(const MicrophoneSettings& settings) {
    return MicrophoneDeviceGroups::make(settings.inputDevices(), settings.favoriteInputDeviceUIDs(),
                                        settings.excludedInputDeviceUIDs());
}

std::string microphoneSelectionTitle(const MicrophoneSettings& settings) {
    const auto& uid = settings.inputDeviceUID();
    if (!uid) return defaultInputLabel(settings.inputDevices());
    // Searches the full device list, not the groups, so a selected device keeps its name even when
    // it is excluded.
    for (const auto& device : settings.inputDevices()) {
        if (device.uid == *uid) return device.name;
    }
    return "Unavailable microphone";
}

std::vector<MicrophoneRowButton> MicrophonePopoverRow::buttons(bool hovered) const {
    std::vector<MicrophoneRowButton> result;
    // A row without a device, such as the default row, has nothing to exclude or mark as
    // favourite.
    if (!device) return result;
    const std::string& name = device->name;
    using Action = MicrophoneRowButton::Action;
    // The exclusion button appears only under the pointer and comes first. A hovered ordinary
    // device gets "minus.circle" and "star"; without hover it gets no button, while a favourite
    // keeps its "star.fill".
    if (hovered) {
        if (isExcluded) {
            result.push_back({Action::include, "plus.circle", "Include " + name + " in microphone lists"});
        } else {
            result.push_back({Action::exclude, "minus.circle", "Exclude " + name + " from microphone lists"});
        }
    }
    if (hovered || isFavorite) {
        if (isFavorite) {
            result.push_back({Action::unfavorite, "star.fill", "Remove " + name + " from Favorites"});
        } else {
            result.push_back({Action::favorite, "star", "Add " + name + " to Favorites"});
        }
    }
    return result;
}

namespace {

MicrophonePopoverRow deviceRow(const MicrophoneSettings& settings, const capture::AudioInputDevice& device,
                               bool isExcluded) {
    MicrophonePopoverRow row;
    row.device = device;
    row.title = device.name;
    // With no stored UID the comparison is false for every device, and the checkmark goes to the
    // default row instead.
    const bool selected = settings.inputDeviceUID() == device.uid;
    row.symbol = selected ? "checkmark" : "mic";
    row.isExcluded = isExcluded;
    // Read from the settings rather than from the group, so an excluded device that is still in
    // the favourites set keeps its star.
    row.isFavorite = settings.favoriteInputDeviceUIDs().count(device.uid) != 0;
    // An excluded device can't be chosen until it is included again.
    row.chooseEnabled = !isExcluded;
    return row;
}

}  // namespace

MicrophonePopoverContent MicrophonePopoverContent::make(const MicrophoneSettings& settings) {
    MicrophonePopoverContent content;
    content.defaultRow.title = defaultInputLabel(settings.inputDevices());
    // Depends only on whether a UID is stored. If that device is unplugged, neither the default
    // row nor a device row has the checkmark.
    content.defaultRow.symbol = settings.inputDeviceUID() ? "speaker.wave.2" : "checkmark";
    const MicrophoneDeviceGroups groups = microphoneGroups(settings);
    for (const auto& device : groups.favorites) content.rows.push_back(deviceRow(settings, device, false));
    for (const auto& device : groups.available) content.rows.push_back(deviceRow(settings, device, false));
    // Excluded devices go to a separate list, while favourites and the others share one,
    // favourites first.
    for (const auto& device : groups.excluded) content.excludedRows.push_back(deviceRow(settings, device, true));
    return content;
}

void performRowButton(MicrophoneSettings& settings, const std::string& uid, MicrophoneRowButton::Action action) {
    switch (action) {
        case MicrophoneRowButton::Action::include: {
            // Back among the available devices, not the favourites.
            std::set<std::string> excluded = settings.excludedInputDeviceUIDs();
            // Works on a copy and stores the whole set in one call; erasing a UID that isn't there
            // changes nothing.
            excluded.erase(uid);
            settings.setExcludedInputDeviceUIDs(std::move(excluded));
            break;
        }
        case MicrophoneRowButton::Action::exclude: settings.setInputDeviceExcluded(uid, true); break;
        case MicrophoneRowButton::Action::favorite: settings.setInputDeviceFavorite(uid, true); break;
        case MicrophoneRowButton::Action::unfavorite: settings.setInputDeviceFavorite(uid, false); break;
    }
}

std::vector<MicrophoneManagementEntry> microphoneManagementEntries(const MicrophoneSettings& settings) {
    const MicrophoneDeviceGroups groups = microphoneGroups(settings);
    std::vector<MicrophoneManagementEntry> entries;
    // The grouping fixes only the order here. Each device is in exactly one group, so it yields
    // exactly one entry.
    for (const auto* group : {&groups.favorites, &groups.available, &groups.excluded}) {
        for (const auto& device : *group) {
            MicrophoneManagementEntry entry;
            entry.device = device;
            entry.isExcluded = settings.excludedInputDeviceUIDs().count(device.uid) != 0;
            entry.isFavorite = settings.favoriteInputDeviceUIDs().count(device.uid) != 0;
            // Exclusion wins over favourite for the status symbol. A device in both sets shows
            // "minus.circle", yet its favourite title still reads "Remove from Favorites", because
            // the two flags are kept apart.
            entry.statusSymbol = entry.isExcluded ? "minus.circle" : entry.isFavorite ? "star.fill" : "mic";
            entry.favoriteTitle = entry.isFavorite ? "Remove from Favorites" : "Add to Favorites";
            // These titles and symbols describe what a press will do, not the present state, so a
            // favourite shows "star.slash" here.
            entry.favoriteSymbol = entry.isFavorite ? "star.slash" : "star";
            entry.exclusionTitle = entry.isExcluded ? "Include in microphone lists" : "Exclude from lists";
            entry.exclusionSymbol = entry.isExcluded ? "plus.circle" : "minus.circle";
            entries.push_back(std::move(entry));
        }
    }
    return entries;
}

}  // namespace vantoril::app
