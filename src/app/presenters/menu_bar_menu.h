#pragma once
// The tray menu's entries as data: titles, symbols, visibility, enabled and
// checked states read from one snapshot of the store, and the action each
// entry asks for. The view builds a QMenu from them and calls back.

#include <optional>
#include <string>
#include <vector>

#include "app/models/capture_mode_profile.h"
#include "capture/devices/audio_input_device.h"
#include "core/models/speech_language.h"
#include "core/models/transcription_mode.h"

namespace vantoril::app {

enum class MenuCapturePhase { idle, failed, preparing, recording, finalizing, transcribingFile };

// What the menu reads of the store and the preferences.
struct MenuBarMenuState {
    MenuCapturePhase phase = MenuCapturePhase::idle;
    bool stallShown = false;
    std::string shortcutText;  // modifier symbols, a space, the key label
    std::optional<std::string> engineLoadingDescription;
    std::optional<std::string> lowDiskLine;
    bool shortcutActive = true;
    std::string partialTranscript;
    std::vector<CaptureModeProfile> modeProfiles;
    std::string selectedModeProfileID;
    core::SpeechLanguage language = core::SpeechLanguage::automatic;
    core::TranscriptionTiming timing = core::TranscriptionTiming::live;
    std::vector<capture::AudioInputDevice> inputDevices;
    std::optional<std::string> inputDeviceUID;
    // The newest history entry has raw text to fix.
    bool canFixLastTranscript = false;
    // A build that ships an updater; otherwise the package manager updates.
    bool canCheckForUpdates = false;
};

enum class MenuAction {
    none,
    toggleCapture,
    fixShortcut,
    selectMode,        // value: the profile id
    selectLanguage,    // value: the language's raw value
    selectTiming,      // value: "live" or "afterRecording"
    selectMicrophone,  // value: the device uid, empty for the system default
    refreshMicrophones,
    openMainWindow,
    fixLastTranscript,
    openVocabulary,
    openSettings,
    checkForUpdates,
    quit,
};

struct MenuEntry {
    enum class Kind { action, text, divider, submenu };
    Kind kind = Kind::action;
    std::string title;
    std::string symbol;  // empty: none
    bool enabled = true;
    bool checked = false;
    MenuAction action = MenuAction::none;
    std::string value;
    std::vector<MenuEntry> children;  // submenus
};

// The whole menu, top to bottom.
std::vector<MenuEntry> menuBarMenu(const MenuBarMenuState& state);

// Names of 31 or more user-perceived characters: the first 27 and "...".
std::string shortenedMenuName(const std::string& name);
// The microphone submenu's title.
std::string microphoneMenuTitle(const std::optional<std::string>& selectedUID,
                                const std::vector<capture::AudioInputDevice>& devices);
// The title of the capture entry and its symbol.
std::string captureMenuTitle(MenuCapturePhase phase, bool stallShown);

}  // namespace vantoril::app
