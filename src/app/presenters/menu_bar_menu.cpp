/*
 * Builds the tray menu as a flat list of entries from one state snapshot, with nested children for
 * the mode, language, timing and microphone submenus. Small helpers make the text, divider, action
 * and choice entries, and menuBarMenu() appends them in display order. Nothing is kept between
 * calls, so a changed state needs a new menu. What the user picks is carried by an entry's action
 * together with its value, not by its title.
 */
#include "app/presenters/menu_bar_menu.h"

#include "app/presenters/microphone_device_groups.h"
#include "app/presenters/mode_symbols.h"

#include "base/text/graphemes.h"
#include "core/models/raw_enum.h"

namespace vantoril::app {

namespace {

constexpr std::size_t kLiveTranscriptCharacters = 30;

// Text lines are disabled because they only inform; their action stays none.
MenuEntry textEntry(std::string title, std::string symbol = {}) {
    MenuEntry entry;
    entry.kind = MenuEntry::Kind::text;
    entry.title = std::move(title);
    entry.symbol = std::move(symbol);
    entry.enabled = false;
    return entry;
}

MenuEntry divider() {
    MenuEntry entry;
    entry.kind = MenuEntry::Kind::divider;
    return entry;
}

MenuEntry action(std::string title, MenuAction what, std::string symbol = {}, bool enabled = true) {
    MenuEntry entry;
    entry.title = std::move(title);
    entry.action = what;
    entry.symbol = std::move(symbol);
    entry.enabled = enabled;
    return entry;
}

// A choice is an action that also carries the value to select, so many entries can share one
// MenuAction.
MenuEntry choice(std::string title, MenuAction what, std::string value, bool checked) {
    MenuEntry entry = action(std::move(title), what);
    entry.value = std::move(value);
    entry.checked = checked;
    return entry;
}

// Cuts at grapheme boundaries, so neither a UTF-8 sequence nor a combined character such as an
// accented letter is split.
std::string firstCharacters(const std::string& text, std::size_t count) {
    const auto boundaries = base::text::graphemeBoundaries(text);
    // boundaries holds the start of every character and the end.
    if (boundaries.size() <= count + 1) return text;
    // The boundary at index count is the byte offset where the first dropped character starts.
    // With count 30, a text of 31 characters has 32 boundaries and is cut at the last character's
    // start; one of 30 has 31 and is returned whole above.
    return text.substr(0, boundaries[count]);
}

// A failed capture counts as idle, so the menu offers a new recording after an error.
bool isIdleLike(MenuCapturePhase phase) { return phase == MenuCapturePhase::idle || phase == MenuCapturePhase::failed; }

}  // namespace

// A name of 30 characters stays as it is; one of 31 becomes 27 plus three dots, which is 30 again,
// so no result is longer than 30.
std::string shortenedMenuName(const std::string& name) {
    if (base::text::graphemeCount(name) < 31) return name;
    return firstCharacters(name, 27) + "...";
}

std::string microphoneMenuTitle(const std::optional<std::string>& selectedUID,
                                const std::vector<capture::AudioInputDevice>& devices) {
    // A stored UID that matches no device gives the unavailable text rather than falling back to
    // the default device, so the title doesn't hide that the choice is gone.
    if (selectedUID) {
        for (const auto& device : devices) {
            if (device.uid == *selectedUID) return shortenedMenuName(device.name);
        }
        return "Unavailable microphone";
    }
    const auto* device = defaultInputDevice(devices);
    // The limit applies to the whole title. "Default (" and ")" take 10 characters, so a device
    // name of 21 already reaches 31 and is cut to its first 18 characters plus the dots, without
    // the closing bracket.
    return shortenedMenuName(device ? "Default (" + device->name + ")" : "Default microphone");
}

std::string captureMenuTitle(MenuCapturePhase phase, bool stallShown) {
    // The order matters: a shown stall overrides the title of every phase, and the phases left at
    // the end, preparing and finalizing included, read as a recording to stop.
    if (stallShown) return "Stop waiting (audio is kept)";
    if (phase == MenuCapturePhase::transcribingFile) return "Transcribing file\u2026";
    if (isIdleLike(phase)) return "Start recording";
    return "Stop recording";
}

std::vector<MenuEntry> menuBarMenu(const MenuBarMenuState& state) {
    std::vector<MenuEntry> menu;
    // The action is the same in each phase; only title, symbol and enabled state change. While a
    // file is transcribed the entry stays visible but disabled.
    menu.push_back(action(captureMenuTitle(state.phase, state.stallShown), MenuAction::toggleCapture,
                          isIdleLike(state.phase) ? "waveform.circle" : "stop.circle.fill",
                          state.phase != MenuCapturePhase::transcribingFile));
    menu.push_back(textEntry("Shortcut  " + state.shortcutText));
    if (state.engineLoadingDescription) menu.push_back(textEntry(*state.engineLoadingDescription));
    if (state.lowDiskLine) menu.push_back(textEntry(*state.lowDiskLine, "externaldrive.badge.exclamationmark"));
    if (!state.shortcutActive) {
        menu.push_back(action("Fix inactive shortcut\u2026", MenuAction::fixShortcut, "exclamationmark.triangle"));
    }
    if (!state.partialTranscript.empty()) {
        // Shows the start of the partial text, at most 30 characters, and adds no dots when it is
        // cut.
        menu.push_back(textEntry(firstCharacters(state.partialTranscript, kLiveTranscriptCharacters)));
    }
    menu.push_back(divider());

    MenuEntry modes;
    modes.kind = MenuEntry::Kind::submenu;
    for (const auto& profile : state.modeProfiles) {
        const bool selected = profile.id == state.selectedModeProfileID;
        modes.children.push_back(choice(profile.name, MenuAction::selectMode, profile.id, selected));
        // The submenu is titled with the selected mode's name, shortened, while the child entry
        // keeps the full name.
        if (selected) {
            modes.title = shortenedMenuName(profile.name);
            modes.symbol = modeSymbol(profile.baseMode);
        }
    }
    menu.push_back(std::move(modes));

    MenuEntry languages;
    languages.kind = MenuEntry::Kind::submenu;
    languages.title = "Language";
    const auto& rawLanguages = core::RawEnum<core::SpeechLanguage>::rawValues;
    for (std::size_t i = 0; i < rawLanguages.size(); ++i) {
        // The index doubles as the enum value, so the enumerators must count up from 0 in the
        // order of rawValues; otherwise an entry would show one language and select another.
        const auto language = static_cast<core::SpeechLanguage>(i);
        languages.children.push_back(choice(std::string(core::displayName(language)), MenuAction::selectLanguage,
                                            std::string(rawLanguages[i]), language == state.language));
    }
    menu.push_back(std::move(languages));

    MenuEntry timing;
    timing.kind = MenuEntry::Kind::submenu;
    timing.title = "Timing";
    // The values are the spellings listed at MenuAction::selectTiming; changing one here means
    // changing whatever reads it.
    timing.children.push_back(
        choice("Live partials", MenuAction::selectTiming, "live", state.timing == core::TranscriptionTiming::live));
    timing.children.push_back(choice("After recording", MenuAction::selectTiming, "afterRecording",
                                     state.timing == core::TranscriptionTiming::afterRecording));
    menu.push_back(std::move(timing));
    menu.push_back(divider());

    MenuEntry microphones;
    microphones.kind = MenuEntry::Kind::submenu;
    microphones.title = microphoneMenuTitle(state.inputDeviceUID, state.inputDevices);
    microphones.symbol = "mic";
    const auto* systemDefault = defaultInputDevice(state.inputDevices);
    // The empty value stands for the system default and is checked when no UID is stored. If a UID
    // is stored but its device is absent, no entry for a present device matches it and only the
    // title tells of the missing choice.
    microphones.children.push_back(
        choice(systemDefault ? "System default (" + systemDefault->name + ")" : "System default",
               MenuAction::selectMicrophone, "", !state.inputDeviceUID));
    for (const auto& device : state.inputDevices) {
        // Comparing the optional with a string is false when it is empty, so no separate check is
        // needed.
        microphones.children.push_back(choice(shortenedMenuName(device.name), MenuAction::selectMicrophone, device.uid,
                                              state.inputDeviceUID == device.uid));
    }
    menu.push_back(std::move(microphones));
    menu.push_back(action("Refresh microphones", MenuAction::refreshMicrophones));
    menu.push_back(divider());
    menu.push_back(action("Open Vantoril", MenuAction::openMainWindow));
    // This entry is greyed out when there is nothing to fix, whereas the update entry below is
    // left out altogether.
    menu.push_back(action("Fix a word in the last transcript\u2026", MenuAction::fixLastTranscript, {},
                          state.canFixLastTranscript));
    menu.push_back(action("Vocabulary\u2026", MenuAction::openVocabulary));
    menu.push_back(action("Settings\u2026", MenuAction::openSettings));
    if (state.canCheckForUpdates)
        menu.push_back(action("Check for Updates\u2026", MenuAction::checkForUpdates, "arrow.triangle.2.circlepath"));
    menu.push_back(divider());
    menu.push_back(action("Quit Vantoril", MenuAction::quit));
    return menu;
}

}  // namespace vantoril::app
