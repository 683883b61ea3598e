#pragma once
// The recording capsule's state: what the capsule view draws and the four
// callbacks it invokes. The presenter is its only writer apart from the two
// fields the view writes (hoveredControl, selectedModeID). Assigning a value
// equal to the current one notifies no observer. GUI thread only.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/models/capture_mode_profile.h"
#include "app/models/global_shortcut.h"
#include "app/models/preference_types.h"
#include "core/models/transcription_mode.h"

namespace vantoril::app {

enum class RecordingPanelPhase { idle, preparing, listening, finalizing, stalled, failed };

enum class QuickAccessControl { mode, record, openApp };

// An sRGB colour with its opacity, components 0...1.
struct RgbaColor {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 1;
    static RgbaColor fromHex(std::uint32_t rgb, double alpha = 1);
    friend bool operator==(const RgbaColor&, const RgbaColor&) = default;
};

// A colour that follows the appearance: one value for light, one for dark.
struct DynamicRgbaColor {
    RgbaColor light;
    RgbaColor dark;
    const RgbaColor& resolved(bool darkAppearance) const { return darkAppearance ? dark : light; }
    friend bool operator==(const DynamicRgbaColor&, const DynamicRgbaColor&) = default;
};

// Capsule sizes in points (the panel and the snap grid use the same rule).
inline constexpr double kIdleCapsuleWidth = 46;
inline constexpr double kIdleCapsuleHeight = 7;
inline constexpr double kHoveredCapsuleWidth = 116;
inline constexpr double kHoveredCapsuleHeight = 36;
inline constexpr double kActiveCapsuleWidth = 72;
inline constexpr double kActiveCapsuleHeight = 32;

class RecordingPanelModel {
public:
    using Observer = std::function<void()>;
    using Token = std::uint64_t;

    RecordingPanelModel();
    RecordingPanelModel(const RecordingPanelModel&) = delete;
    RecordingPanelModel& operator=(const RecordingPanelModel&) = delete;

    Token observe(Observer observer);
    void stopObserving(Token token);

    RecordingPanelPhase phase() const { return phase_; }
    void setPhase(RecordingPanelPhase value) { assign(phase_, value); }
    const std::string& modelName() const { return modelName_; }
    void setModelName(std::string value) { assign(modelName_, std::move(value)); }
    const std::string& languageName() const { return languageName_; }
    void setLanguageName(std::string value) { assign(languageName_, std::move(value)); }
    core::TranscriptionMode activeMode() const { return activeMode_; }
    void setActiveMode(core::TranscriptionMode value) { assign(activeMode_, value); }
    const std::string& activeModeName() const { return activeModeName_; }
    void setActiveModeName(std::string value) { assign(activeModeName_, std::move(value)); }
    const std::string& partialTranscript() const { return partialTranscript_; }
    void setPartialTranscript(std::string value) { assign(partialTranscript_, std::move(value)); }
    const std::string& shortcutLabel() const { return shortcutLabel_; }
    void setShortcutLabel(std::string value) { assign(shortcutLabel_, std::move(value)); }
    CaptureActivationBehavior activationBehavior() const { return activationBehavior_; }
    void setActivationBehavior(CaptureActivationBehavior value) { assign(activationBehavior_, value); }
    const std::vector<CaptureModeProfile>& modes() const { return modes_; }
    void setModes(std::vector<CaptureModeProfile> value) { assign(modes_, std::move(value)); }
    const std::string& selectedModeID() const { return selectedModeID_; }
    void setSelectedModeID(std::string value) { assign(selectedModeID_, std::move(value)); }
    const QuickAccessPlacement& placement() const { return placement_; }
    void setPlacement(QuickAccessPlacement value) { assign(placement_, std::move(value)); }
    bool isPointerHovering() const { return isPointerHovering_; }
    void setPointerHovering(bool value) { assign(isPointerHovering_, value); }
    const std::optional<QuickAccessControl>& hoveredControl() const { return hoveredControl_; }
    void setHoveredControl(std::optional<QuickAccessControl> value) { assign(hoveredControl_, value); }
    bool isPositioning() const { return isPositioning_; }
    void setPositioning(bool value) { assign(isPositioning_, value); }
    const DynamicRgbaColor& accentColor() const { return accentColor_; }
    void setAccentColor(DynamicRgbaColor value) { assign(accentColor_, value); }

    // Called by the view; the defaults do nothing. Whoever configures the
    // model replaces them.
    std::function<void()> onRecord = [] {};
    std::function<void(const std::string& profileID)> onSelectMode = [](const std::string&) {};
    std::function<void()> onOpenApp = [] {};
    std::function<void(const QuickAccessPlacement&)> onPlacementChange = [](const QuickAccessPlacement&) {};

    // "Ready. Ctrl+Alt+Space", "Listening in English, Meeting mode", ...
    std::string accessibilitySummary() const;
    // The symbol of the active mode; none for dictation.
    std::optional<std::string> activeModeSymbol() const;
    // The first profile whose id is selectedModeID.
    const CaptureModeProfile* selectedProfile() const;

    static DynamicRgbaColor defaultAccentColor();

private:
    template <class T>
    void assign(T& field, T value) {
        if (field == value) return;
        field = std::move(value);
        notify();
    }
    void notify();

    RecordingPanelPhase phase_ = RecordingPanelPhase::idle;
    std::string modelName_;
    std::string languageName_;
    core::TranscriptionMode activeMode_ = core::TranscriptionMode::dictation;
    std::string activeModeName_;
    std::string partialTranscript_;
    std::string shortcutLabel_;
    CaptureActivationBehavior activationBehavior_ = CaptureActivationBehavior::hold;
    std::vector<CaptureModeProfile> modes_;
    std::string selectedModeID_ = "builtin.dictation";
    QuickAccessPlacement placement_;
    bool isPointerHovering_ = false;
    std::optional<QuickAccessControl> hoveredControl_;
    bool isPositioning_ = false;
    DynamicRgbaColor accentColor_;

    std::map<Token, Observer> observers_;
    Token lastToken_ = 0;
};

// The mode's own symbol: none for dictation.
std::optional<std::string> capsuleModeSymbol(core::TranscriptionMode mode);

}  // namespace vantoril::app
