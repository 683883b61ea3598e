#pragma once
// RecordingPanelPresenter puts the recording capsule on screen: it owns the
// capsule's model, creates its panel on first need, decides when the panel
// is shown, follows the pointer (hover and drag to a snap point) and hides
// the capsule after a failure. The store drives it through
// RecordingPanelPresenting; the windowing system is reached through
// CapsuleDesktop and CapsulePanel, so the rules here run without a display.
// Everything runs on the GUI executor; the delayed hide and the end of the
// snap animation come back to it and do nothing once the presenter is gone.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/models/capture_mode_profile.h"
#include "app/models/global_shortcut.h"
#include "app/models/preference_types.h"
#include "app/presenters/quick_access_geometry.h"
#include "app/presenters/recording_panel_model.h"
#include "base/concurrency/executor.h"
#include "base/time/clock.h"
#include "core/models/transcription_mode.h"

namespace vantoril::app {

// The capture's input level, 0...1; read once per display frame.
using LevelReader = std::function<float()>;

struct RecordingPanelConfiguration {
    bool alwaysVisible = false;
    std::string shortcutLabel;
    CaptureActivationBehavior activationBehavior = CaptureActivationBehavior::hold;
    std::vector<CaptureModeProfile> modes;
    std::string selectedModeID;
    QuickAccessPlacement placement;
    DynamicRgbaColor accentColor = RecordingPanelModel::defaultAccentColor();
    std::function<void()> onRecord = [] {};
    std::function<void(const std::string&)> onSelectMode = [](const std::string&) {};
    std::function<void()> onOpenApp = [] {};
    std::function<void(const QuickAccessPlacement&)> onPlacementChange = [](const QuickAccessPlacement&) {};
    LevelReader readLevel;
};

struct RecordingPanelCapture {
    std::string modelName;
    std::string languageName;
    core::TranscriptionMode mode = core::TranscriptionMode::dictation;
    std::string modeName;
    LevelReader readLevel;
};

// How the store holds the capsule presenter.
class RecordingPanelPresenting {
public:
    virtual ~RecordingPanelPresenting() = default;
    // At bootstrap and whenever interaction settings, the shortcut or the
    // mode profiles change.
    virtual void configure(RecordingPanelConfiguration configuration) = 0;
    // A capture starts (before audio capture starts): phase preparing.
    virtual void show(RecordingPanelCapture capture) = 0;
    // listening, finalizing or stalled; only with a panel.
    virtual void update(RecordingPanelPhase phase) = 0;
    virtual void updatePartialTranscript(std::string text) = 0;
    // Shows the failure, then hides 1.8 s later; only with a panel.
    virtual void fail() = 0;
    virtual void hide(base::Clock::Duration after) = 0;
    // Places the panel again (screens may have changed), unless it is
    // being dragged.
    virtual void reposition() = 0;
    // At shutdown.
    virtual void dismiss() = 0;
};

// A screen as the presenter sees it, in bottom-left screen points.
struct QuickAccessScreen {
    std::string displayID;
    ScreenRect frame;
    ScreenRect visibleFrame;  // without panels and docks
};

// The capsule's floating window.
class CapsulePanel {
public:
    virtual ~CapsulePanel() = default;
    virtual ScreenRect frame() const = 0;
    virtual void setOrigin(ScreenPoint origin) = 0;
    // Moves there with an ease-out over 0.26 s, then runs done on the GUI
    // thread.
    virtual void animateOrigin(ScreenPoint origin, std::function<void()> done) = 0;
    // Shown above other windows without activating the application or
    // taking the input focus.
    virtual void orderFront() = 0;
    virtual void orderOut() = 0;
    virtual bool isVisible() const = 0;
    // Clicks pass through to the window underneath while ignored.
    virtual void setIgnoresMouseEvents(bool ignores) = 0;
    virtual void setLevelReader(LevelReader reader) = 0;
    virtual void invalidateCursorRects() {}
    // Where the compositor places windows itself and tells a window of the
    // pointer only while it is on the window or holds a button pressed
    // there: the window follows the pointer on its own, through the
    // compositor's placing, while the button is held. Once started, done
    // runs once, with the pointer's place when the button was let go, or
    // nothing when the move was cut short. Unsupported: the presenter moves
    // the window itself.
    enum class CompositorMove { unsupported, started, refused };
    virtual CompositorMove moveWithPointer(std::function<void(std::optional<ScreenPoint> dropped)> done) {
        (void)done;
        return CompositorMove::unsupported;
    }
};

// The snap slot highlighted while the capsule is dragged.
class QuickAccessSnapOverlayModel {
public:
    const std::optional<std::string>& selectedTargetID() const { return selectedTargetID_; }
    void setSelectedTargetID(std::optional<std::string> id) {
        if (id == selectedTargetID_) return;
        selectedTargetID_ = std::move(id);
        if (onChange) onChange();
    }
    std::function<void()> onChange;

private:
    std::optional<std::string> selectedTargetID_;
};

enum class CapsuleCursor { arrow, closedHand };

// Pointer events the desktop reports. Local ones reach the capsule's own
// window; global ones happen over other windows and are only observed.
enum class CapsulePointerEvent { leftDown, leftUp, moved, leftDragged };

class CapsulePointerSink {
public:
    virtual ~CapsulePointerSink() = default;
    // True when the event is swallowed (a local mouse-up that ended a drag).
    virtual bool handlePointer(CapsulePointerEvent event, bool local) = 0;
};

// What the presenter needs of the windowing system.
class CapsuleDesktop {
public:
    virtual ~CapsuleDesktop() = default;
    virtual std::vector<QuickAccessScreen> screens() const = 0;
    // Index into screens() of the main screen, if any.
    virtual std::optional<std::size_t> mainScreen() const = 0;
    virtual ScreenPoint mouseLocation() const = 0;
    // A hidden 240 x 160 panel showing model; it reports pointer events to
    // the sink given to startPointerTracking.
    virtual std::unique_ptr<CapsulePanel> makePanel(RecordingPanelModel& model, LevelReader reader) = 0;
    // One slot window per target.
    virtual void showSnapIndicators(const std::vector<QuickAccessSnapTarget>& targets,
                                    QuickAccessSnapOverlayModel& model) = 0;
    virtual void hideSnapIndicators(bool animated) = 0;
    virtual void setCursor(CapsuleCursor cursor) = 0;
    virtual void startPointerTracking(CapsulePointerSink& sink) = 0;
    virtual void stopPointerTracking() = 0;
    // Whether the capsule can be dragged to a snap point here: the pointer
    // is followed over other windows and the slots can be placed.
    virtual bool canDragCapsule() const { return true; }
};

inline constexpr double kCapsulePanelWidth = 240;
inline constexpr double kCapsulePanelHeight = 160;
inline constexpr double kSnapIndicatorWidth = 144;
inline constexpr double kSnapIndicatorHeight = 40;
inline constexpr double kDragThreshold = 5;

class RecordingPanelPresenter : public RecordingPanelPresenting, private CapsulePointerSink {
public:
    // desktop, executor and clock (a continuous one) must outlive the
    // presenter.
    RecordingPanelPresenter(CapsuleDesktop& desktop, base::Executor& executor, base::Clock& clock);
    ~RecordingPanelPresenter() override;
    RecordingPanelPresenter(const RecordingPanelPresenter&) = delete;
    RecordingPanelPresenter& operator=(const RecordingPanelPresenter&) = delete;

    void configure(RecordingPanelConfiguration configuration) override;
    void show(RecordingPanelCapture capture) override;
    void update(RecordingPanelPhase phase) override;
    void updatePartialTranscript(std::string text) override;
    void fail() override;
    void hide(base::Clock::Duration after) override;
    void reposition() override;
    void dismiss() override;

    RecordingPanelModel& model() { return model_; }
    const QuickAccessSnapOverlayModel& snapOverlay() const { return overlay_; }
    const std::vector<QuickAccessSnapTarget>& snapTargets() const { return overlayTargets_; }
    bool hasPanel() const { return panel_ != nullptr; }
    bool isAlwaysVisible() const { return alwaysVisible_; }
    bool isTrackingPointer() const { return tracking_; }

    // The hover rules, run on every pointer move and after phase changes.
    void updatePointerHover();
    bool handlePointer(CapsulePointerEvent event, bool local) override;

    static constexpr base::Clock::Duration kFailureHideDelay = std::chrono::milliseconds(1800);

private:
    struct DragState {
        ScreenPoint startLocation;
        ScreenPoint pointerOffset;
        ScreenRect originalFrame;
        bool isDragging = false;
        // The panel follows the pointer on its own
        // (CapsulePanel::moveWithPointer).
        bool movedByCompositor = false;
    };

    void ensurePanel(const LevelReader& reader);
    void place();
    void completeHide();
    void cancelPendingHide();
    void beginPotentialDrag();
    void updateDrag();
    void finishDrag();
    void finishMoveWithPointer(std::optional<ScreenPoint> dropped);
    // Ends a drag at the target, or where it began without one.
    void settle(const std::optional<QuickAccessSnapTarget>& target, const ScreenRect& originalFrame);
    void hideOverlay(bool animated);
    std::optional<QuickAccessSnapTarget> selectedTarget() const;
    std::vector<QuickAccessSnapTarget> currentSnapTargets() const;
    bool isMovingCapsule() const { return dragState_ && dragState_->isDragging; }

    CapsuleDesktop& desktop_;
    base::Executor& executor_;
    base::Clock& clock_;
    RecordingPanelModel model_;
    QuickAccessSnapOverlayModel overlay_;
    std::vector<QuickAccessSnapTarget> overlayTargets_;
    std::unique_ptr<CapsulePanel> panel_;
    std::optional<base::Clock::TimerId> hideTimer_;
    std::uint64_t hideGeneration_ = 0;
    bool alwaysVisible_ = false;
    bool tracking_ = false;
    std::optional<DragState> dragState_;
    // Handlers posted from the clock's thread or an animation check it.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace vantoril::app
