/*
 * Turns the store's capture mode profiles into list rows and a detail column, and tracks what the
 * page itself has open. The profiles stay in the store and are read again on each query; the
 * presenter keeps only the selected id, the draft being edited and the profile waiting for delete
 * confirmation. Duplicate and edit put a copy in the draft, and the store hears of it only when
 * the editor hands a profile to saveFromEditor(). Deletion likewise takes a request and then a
 * confirmation.
 */
#include "app/presenters/modes_screen.h"

#include "base/text/ascii.h"
#include "base/text/character_set.h"
#include "base/value/uuid.h"
#include "core/models/raw_enum.h"

namespace vantoril::app {

std::string_view captureSourceSymbol(capture::AudioCaptureSource source) {
    return source == capture::AudioCaptureSource::microphone ? "mic" : "desktopcomputer.and.speaker";
}

CaptureModeProfile newModeProfile() {
    CaptureModeProfile profile;
    profile.id = "custom." + base::text::asciiLowercased(base::UUID::random().uuidString());
    // ModeEditorPresenter::title() compares the name with this exact text, so the two have to
    // change together.
    profile.name = "New mode";
    return profile;
}

// Starts from a fresh profile so the copy gets its own id, then takes over the fields one by one.
// A field not copied here keeps its default in the duplicate.
CaptureModeProfile duplicateModeProfile(const CaptureModeProfile& source) {
    CaptureModeProfile profile = newModeProfile();
    profile.name = source.name + " Copy";
    profile.baseMode = source.baseMode;
    profile.captureSource = source.captureSource;
    profile.prompt = source.prompt;
    return profile;
}

std::string deleteModeTitle(const std::optional<CaptureModeProfile>& pending) {
    return "Delete " + (pending ? pending->name : std::string("mode")) + "?";
}

void ModesScreenPresenter::appear() {
    if (!selectedModeID_) selectedModeID_ = actions_.selectedModeProfileID();
}

std::vector<ModeRow> ModesScreenPresenter::rows(const std::vector<CaptureModeProfile>& profiles) const {
    const std::string active = actions_.selectedModeProfileID();
    std::vector<ModeRow> rows;
    for (const auto& profile : profiles) {
        // Active and highlighted are independent: the first is the mode the store uses, the second
        // the one the detail column shows. Until a selection is set, no row is highlighted.
        rows.push_back({profile.id, profile.name, capture::title(profile.captureSource),
                        std::string(modeSymbol(profile.baseMode)), profile.id == active,
                        selectedModeID_ && *selectedModeID_ == profile.id});
    }
    return rows;
}

std::vector<ModeRow> ModesScreenPresenter::builtInRows() const {
    std::vector<CaptureModeProfile> builtIns;
    for (const auto& profile : actions_.modeProfiles()) {
        if (profile.isBuiltIn()) builtIns.push_back(profile);
    }
    return rows(builtIns);
}

std::vector<ModeRow> ModesScreenPresenter::customRows() const { return rows(actions_.customModes()); }

std::optional<CaptureModeProfile> ModesScreenPresenter::selectedMode() const {
    // Without a selection the active mode stands in. An id that the store does not list gives no
    // mode, which leaves detail() empty and makes the actions below do nothing.
    const std::string id = selectedModeID_.value_or(actions_.selectedModeProfileID());
    for (const auto& profile : actions_.modeProfiles()) {
        if (profile.id == id) return profile;
    }
    return std::nullopt;
}

std::optional<ModeDetail> ModesScreenPresenter::detail() const {
    const auto mode = selectedMode();
    if (!mode) return std::nullopt;
    ModeDetail detail;
    detail.id = mode->id;
    detail.name = mode->name;
    detail.symbol = modeSymbol(mode->baseMode);
    detail.isProtected = mode->isBuiltIn();
    detail.modeDetail = core::detail(mode->baseMode);
    detail.styleTitle = core::title(mode->baseMode);
    detail.sourceTitle = capture::title(mode->captureSource);
    detail.sourceSymbol = captureSourceSymbol(mode->captureSource);
    detail.instructionIsPlaceholder = mode->prompt.empty();
    // Needs styleTitle from above: an empty prompt with a style titled "Notes" reads "Uses the
    // built-in notes instruction."
    detail.instruction = detail.instructionIsPlaceholder
                             ? "Uses the built-in " + base::text::asciiLowercased(detail.styleTitle) + " instruction."
                             : mode->prompt;
    const bool active = mode->id == actions_.selectedModeProfileID();
    detail.primaryTitle = active ? "Current mode" : "Use this mode";
    detail.primaryEnabled = !active;
    detail.secondaryButtons =
        detail.isProtected ? std::vector<std::string>{"Duplicate"} : std::vector<std::string>{"Edit", "Delete"};
    return detail;
}

void ModesScreenPresenter::useSelectedMode() {
    if (auto mode = selectedMode()) actions_.selectModeProfile(mode->id);
}

void ModesScreenPresenter::duplicateSelected() {
    // The built-in check here and in the next two methods matches the buttons detail() offers, so
    // a call for the wrong kind of mode has no effect.
    if (auto mode = selectedMode(); mode && mode->isBuiltIn()) editingMode_ = duplicateModeProfile(*mode);
}

void ModesScreenPresenter::editSelected() {
    if (auto mode = selectedMode(); mode && !mode->isBuiltIn()) editingMode_ = *mode;
}

void ModesScreenPresenter::requestDeleteSelected() {
    if (auto mode = selectedMode(); mode && !mode->isBuiltIn()) pendingDeletion_ = *mode;
}

void ModesScreenPresenter::saveFromEditor(const CaptureModeProfile& profile) {
    selectedModeID_ = profile.id;
    actions_.saveMode(profile);
    // Cleared last, because the caller may pass a reference to the profile held in editingMode_
    // itself.
    editingMode_.reset();
}

void ModesScreenPresenter::confirmDelete() {
    if (!pendingDeletion_) return;
    // Works on a copy, which stays valid even if pendingDeletion_ is cleared while deleteMode()
    // runs.
    const CaptureModeProfile pending = *pendingDeletion_;
    if (selectedModeID_ == pending.id) {
        // The selection moves to the built-in mode with the same base, so the detail column does
        // not point at a deleted id. This relies on built-in ids being the prefix followed by the
        // base mode's text.
        selectedModeID_ =
            std::string(CaptureModeProfile::builtInPrefix) + std::string(core::toString(pending.baseMode));
    }
    actions_.deleteMode(pending);
    pendingDeletion_.reset();
}

std::string ModeEditorPresenter::title() const { return mode_.name == "New mode" ? "Create a mode" : "Edit mode"; }

std::string ModeEditorPresenter::styleCaption() const { return std::string(core::detail(mode_.baseMode)); }

std::string ModeEditorPresenter::sourceCaption() const { return capture::detail(mode_.captureSource); }

bool ModeEditorPresenter::showsSystemAudioNote() const {
    return mode_.captureSource != capture::AudioCaptureSource::microphone;
}

bool ModeEditorPresenter::canSave() const { return !base::text::trimmed(mode_.name).empty(); }

}  // namespace vantoril::app
