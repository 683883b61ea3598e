#pragma once
// The Modes page and its editor without a toolkit: the list rows, the
// detail column, and the page's own state (the mode shown, the mode being
// edited, the mode waiting for its delete confirmation) with what each
// control does to it and to the store.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/models/capture_mode_profile.h"
#include "app/presenters/mode_symbols.h"
#include "app/presenters/modes_page_actions.h"

namespace vantoril::app {

std::string_view captureSourceSymbol(capture::AudioCaptureSource source);

struct ModeRow {
    std::string id;
    std::string name;
    std::string sourceTitle;
    std::string symbol;
    bool isActive = false;
    bool isHighlighted = false;
    friend bool operator==(const ModeRow&, const ModeRow&) = default;
};

struct ModeDetail {
    std::string id;
    std::string name;
    std::string symbol;
    bool isProtected = false;
    std::string modeDetail;  // the base mode's one line
    std::string styleTitle;
    std::string sourceTitle;
    std::string sourceSymbol;
    std::string instruction;
    bool instructionIsPlaceholder = false;
    std::string primaryTitle;  // "Current mode" or "Use this mode"
    bool primaryEnabled = true;
    // "Duplicate" for a built-in; "Edit" and "Delete" for a custom mode.
    std::vector<std::string> secondaryButtons;
    friend bool operator==(const ModeDetail&, const ModeDetail&) = default;
};

inline constexpr const char* kCustomModesHint =
    "Create a mode for calls, interviews, voice notes, or a specific audio source.";
inline constexpr const char* kDeleteModeMessage =
    "App rules that referenced this mode will retain its base transcription style.";

// A fresh profile: "custom." and a new lower-case UUID.
CaptureModeProfile newModeProfile();
CaptureModeProfile duplicateModeProfile(const CaptureModeProfile& profile);
std::string deleteModeTitle(const std::optional<CaptureModeProfile>& pending);

class ModesScreenPresenter {
public:
    explicit ModesScreenPresenter(ModesPageActions& actions) : actions_(actions) {}

    // The active mode becomes the selection when none is set.
    void appear();
    std::vector<ModeRow> builtInRows() const;
    std::vector<ModeRow> customRows() const;
    std::optional<CaptureModeProfile> selectedMode() const;
    std::optional<ModeDetail> detail() const;

    void selectRow(const std::string& id) { selectedModeID_ = id; }
    void useSelectedMode();
    void newMode() { editingMode_ = newModeProfile(); }
    void duplicateSelected();
    void editSelected();
    void requestDeleteSelected();
    // The editor handed back a profile: selects it, saves it, closes.
    void saveFromEditor(const CaptureModeProfile& profile);
    void cancelEditor() { editingMode_.reset(); }
    void confirmDelete();
    void dismissDelete() { pendingDeletion_.reset(); }

    const std::optional<std::string>& selectedModeID() const { return selectedModeID_; }
    const std::optional<CaptureModeProfile>& editingMode() const { return editingMode_; }
    const std::optional<CaptureModeProfile>& pendingDeletion() const { return pendingDeletion_; }

private:
    std::vector<ModeRow> rows(const std::vector<CaptureModeProfile>& profiles) const;

    ModesPageActions& actions_;
    std::optional<std::string> selectedModeID_;
    std::optional<CaptureModeProfile> editingMode_;
    std::optional<CaptureModeProfile> pendingDeletion_;
};

// The mode editor's copy of a profile and what follows from it.
class ModeEditorPresenter {
public:
    explicit ModeEditorPresenter(CaptureModeProfile mode) : mode_(std::move(mode)) {}
    CaptureModeProfile& mode() { return mode_; }
    const CaptureModeProfile& mode() const { return mode_; }

    // "Create a mode" while the name is exactly "New mode".
    std::string title() const;
    std::string styleCaption() const;
    std::string sourceCaption() const;
    bool showsSystemAudioNote() const;
    // Off while the name is blank once white space is trimmed.
    bool canSave() const;

    static constexpr std::string_view kSubtitle =
        "A mode configures transcription behavior and the physical audio path.";
    static constexpr std::string_view kSystemAudioNote =
        "System audio is recorded from the sound server's monitor of the default output.";
    static constexpr std::string_view kInstructionPlaceholder = "Optional terms, formatting, or domain guidance";

private:
    CaptureModeProfile mode_;
};

}  // namespace vantoril::app
