/*
 * Takes the capsule's panel through a capture, places it on a display and lets the user drag it to
 * a snap point. Calls such as show, update and hide write to model_, and updatePointerHover then
 * decides whether the panel receives mouse events. The panel is made on the first configure or
 * show; before that, update, updatePartialTranscript and fail do nothing. A press creates
 * dragState_, which the later pointer events advance and a drop clears. Work that finishes later
 * checks alive_ before it touches the presenter.
 */
#include "app/presenters/recording_panel_presenter.h"

#include <cmath>

#include "app/presenters/capsule_presentation.h"

namespace vantoril::app {

RecordingPanelPresenter::RecordingPanelPresenter(CapsuleDesktop& desktop, base::Executor& executor, base::Clock& clock)
    : desktop_(desktop), executor_(executor), clock_(clock) {}

RecordingPanelPresenter::~RecordingPanelPresenter() {
    // Released first, so a hide already posted or a move still under way finds its weak pointer
    // expired and leaves the destroyed presenter alone.
    alive_.reset();
    cancelPendingHide();
    if (tracking_) desktop_.stopPointerTracking();
}

// The model is filled before the panel is made from it. A later call replaces the settings and
// callbacks but keeps the existing panel.
void RecordingPanelPresenter::configure(RecordingPanelConfiguration configuration) {
    alwaysVisible_ = configuration.alwaysVisible;
    model_.setShortcutLabel(std::move(configuration.shortcutLabel));
    model_.setActivationBehavior(configuration.activationBehavior);
    model_.setModes(std::move(configuration.modes));
    model_.setSelectedModeID(std::move(configuration.selectedModeID));
    model_.setPlacement(std::move(configuration.placement));
    model_.setAccentColor(configuration.accentColor);
    model_.onRecord = std::move(configuration.onRecord);
    model_.onSelectMode = std::move(configuration.onSelectMode);
    model_.onOpenApp = std::move(configuration.onOpenApp);
    model_.onPlacementChange = std::move(configuration.onPlacementChange);
    ensurePanel(configuration.readLevel);
    // ensurePanel ignores its reader when the panel already exists, so a new one has to be set
    // here. An empty reader leaves the current one in place.
    if (configuration.readLevel) panel_->setLevelReader(configuration.readLevel);
    place();
    // A capture in progress keeps the capsule on screen even when it is not configured to be
    // always visible.
    if (alwaysVisible_ || model_.phase() != RecordingPanelPhase::idle) {
        panel_->orderFront();
        updatePointerHover();
    } else {
        panel_->orderOut();
    }
}

void RecordingPanelPresenter::show(RecordingPanelCapture capture) {
    // Without this, the delayed hide of an earlier failure could take down the capsule of the new
    // capture.
    cancelPendingHide();
    model_.setPhase(RecordingPanelPhase::preparing);
    model_.setModelName(std::move(capture.modelName));
    model_.setLanguageName(std::move(capture.languageName));
    model_.setActiveMode(capture.mode);
    model_.setActiveModeName(std::move(capture.modeName));
    model_.setPartialTranscript({});
    ensurePanel(capture.readLevel);
    if (capture.readLevel) panel_->setLevelReader(capture.readLevel);
    place();
    panel_->orderFront();
    updatePointerHover();
}

void RecordingPanelPresenter::update(RecordingPanelPhase phase) {
    if (!panel_) return;
    model_.setPhase(phase);
    updatePointerHover();
}

void RecordingPanelPresenter::updatePartialTranscript(std::string text) {
    if (!panel_) return;
    model_.setPartialTranscript(std::move(text));
}

void RecordingPanelPresenter::fail() {
    if (!panel_) return;
    model_.setPhase(RecordingPanelPhase::failed);
    // The failed phase stays on screen for the delay; completeHide then returns the model to idle.
    hide(kFailureHideDelay);
}

void RecordingPanelPresenter::cancelPendingHide() {
    // Cancelling the timer cannot take back a task it has already posted. The new number makes
    // such a task stop at its own check.
    ++hideGeneration_;
    if (hideTimer_) clock_.cancelTimer(*hideTimer_);
    hideTimer_.reset();
}

void RecordingPanelPresenter::hide(base::Clock::Duration after) {
    cancelPendingHide();
    // A zero or negative delay hides before this call returns, without a timer or a posted task.
    if (after <= base::Clock::Duration::zero()) {
        completeHide();
        return;
    }
    // If this hide captures 5 and show() then raises the counter to 6, the posted task compares 5
    // with 6 and does nothing.
    const std::uint64_t generation = hideGeneration_;
    std::weak_ptr<int> alive = alive_;
    base::Executor& executor = executor_;
    // The timer callback itself reads no member and uses only the captured executor reference,
    // since the presenter may be gone by then. The checks and the hide run in the posted task, so
    // the executor has to outlive the timer.
    hideTimer_ = clock_.startTimer(clock_.now() + after, [this, &executor, alive, generation] {
        executor.post([this, alive, generation] {
            // A hide cancelled or replaced meanwhile never runs.
            if (alive.expired() || generation != hideGeneration_) return;
            hideTimer_.reset();
            completeHide();
        });
    });
}

void RecordingPanelPresenter::completeHide() {
    // The model returns to idle even when no panel exists; only the window handling below needs
    // one.
    model_.setPhase(RecordingPanelPhase::idle);
    model_.setPartialTranscript({});
    if (!panel_) return;
    if (alwaysVisible_) {
        panel_->orderFront();
        updatePointerHover();
    } else {
        panel_->orderOut();
    }
}

void RecordingPanelPresenter::reposition() {
    // A capsule being dragged stays with the pointer: its drop places it.
    if (panel_ && !isMovingCapsule()) place();
}

void RecordingPanelPresenter::dismiss() {
    cancelPendingHide();
    // Cleared so that a later hide orders the panel out instead of bringing it back to the front.
    // Another configure can turn it on again.
    alwaysVisible_ = false;
    // With the drag state gone, a drop reported later by the compositor is ignored in
    // finishMoveWithPointer.
    dragState_.reset();
    hideOverlay(true);
    model_.setPhase(RecordingPanelPhase::idle);
    model_.setPartialTranscript({});
    model_.setPointerHovering(false);
    model_.setHoveredControl(std::nullopt);
    model_.setPositioning(false);
    if (panel_) panel_->orderOut();
    if (tracking_) {
        desktop_.stopPointerTracking();
        tracking_ = false;
    }
}

void RecordingPanelPresenter::ensurePanel(const LevelReader& reader) {
    if (panel_) return;
    panel_ = desktop_.makePanel(model_, reader);
    // The panel starts out ignoring the mouse; updatePointerHover turns that off while the pointer
    // is over the capsule.
    panel_->setIgnoresMouseEvents(true);
    if (!tracking_) {
        desktop_.startPointerTracking(*this);
        tracking_ = true;
    }
}

// Chooses the display in a fixed order: the one named by the placement, the one under the pointer,
// the main screen, then the first in the list. With no screens at all the panel stays where it is.
void RecordingPanelPresenter::place() {
    if (!panel_) return;
    const std::vector<QuickAccessScreen> screens = desktop_.screens();
    if (screens.empty()) return;
    const QuickAccessScreen* chosen = nullptr;
    const QuickAccessPlacement& placement = model_.placement();
    // A display that is no longer connected matches nothing and falls through to the next choice.
    // The placement itself is left unchanged, so the display is used again once it returns.
    if (placement.displayID) {
        for (const auto& screen : screens) {
            if (screen.displayID == *placement.displayID) {
                chosen = &screen;
                break;
            }
        }
    }
    if (!chosen) {
        const ScreenPoint mouse = desktop_.mouseLocation();
        for (const auto& screen : screens) {
            if (screen.frame.contains(mouse)) {
                chosen = &screen;
                break;
            }
        }
    }
    if (!chosen) {
        const auto main = desktop_.mainScreen();
        // The main screen's index is checked against this list before use, so an index out of
        // range falls back to the first screen.
        chosen = main && *main < screens.size() ? &screens[*main] : &screens.front();
    }
    const ScreenRect frame =
        QuickAccessSnapGrid::panelFrame(chosen->visibleFrame, panel_->frame().size(), placement.snapPoint);
    panel_->setOrigin(frame.origin());
}

void RecordingPanelPresenter::updatePointerHover() {
    if (!panel_ || !panel_->isVisible()) {
        model_.setPointerHovering(false);
        model_.setHoveredControl(std::nullopt);
        return;
    }
    // During a drag with snap indicators the panel has to keep receiving the mouse wherever the
    // pointer is, and the hover values stay as updateDrag cleared them.
    if (model_.isPositioning()) {
        panel_->setIgnoresMouseEvents(false);
        return;
    }
    const ScreenPoint mouse = desktop_.mouseLocation();
    const ScreenRect panelFrame = panel_->frame();
    const long row = model_.placement().snapPoint.row;
    if (model_.phase() != RecordingPanelPhase::idle) {
        model_.setPointerHovering(false);
        const ScreenRect pill = capsuleFrame(panelFrame, {kActiveCapsuleWidth, kActiveCapsuleHeight}, row);
        const bool inside = pill.contains(mouse);
        // During a capture the record control is the only one offered, and only over the active
        // capsule; elsewhere on the panel the mouse is ignored.
        model_.setHoveredControl(inside ? std::optional(QuickAccessControl::record) : std::nullopt);
        panel_->setIgnoresMouseEvents(!inside);
    } else {
        // The thin pill opens the controls; they stay open anywhere on the
        // larger expanded capsule.
        const ScreenRect hit =
            QuickAccessHitTarget::rect(panelFrame, model_.isPointerHovering(), model_.placement().snapPoint);
        // The area tested depends on the hover state from the previous call, so it has to be
        // computed before setPointerHovering stores the new one. This keeps the expanded capsule
        // from closing when the pointer leaves the thin pill's area.
        const bool hovering = hit.contains(mouse);
        model_.setPointerHovering(hovering);
        model_.setHoveredControl(
            hovering ? QuickAccessHitTarget::control(mouse, panelFrame, model_.placement().snapPoint) : std::nullopt);
        panel_->setIgnoresMouseEvents(!hovering);
    }
    panel_->invalidateCursorRects();
}

// Returns true in one case only: a local release that ends a move of the capsule. Events that are
// not local can continue or end a move but never begin one.
bool RecordingPanelPresenter::handlePointer(CapsulePointerEvent event, bool local) {
    if (local) {
        switch (event) {
            case CapsulePointerEvent::leftDown: beginPotentialDrag(); return false;
            case CapsulePointerEvent::leftUp: {
                // Read before finishDrag, which clears the drag state.
                const bool moved = isMovingCapsule();
                finishDrag();
                return moved;
            }
            case CapsulePointerEvent::leftDragged:
                if (dragState_) {
                    updateDrag();
                } else {
                    updatePointerHover();
                }
                return false;
            case CapsulePointerEvent::moved: updatePointerHover(); return false;
        }
        return false;
    }
    switch (event) {
        case CapsulePointerEvent::leftDown: break;
        case CapsulePointerEvent::leftUp:
            if (isMovingCapsule()) {
                finishDrag();
            } else {
                updatePointerHover();
            }
            break;
        case CapsulePointerEvent::leftDragged:
            if (isMovingCapsule()) {
                updateDrag();
            } else {
                updatePointerHover();
            }
            break;
        case CapsulePointerEvent::moved: updatePointerHover(); break;
    }
    return false;
}

void RecordingPanelPresenter::beginPotentialDrag() {
    // Only a visible, idle capsule can be picked up, so a capture in progress never starts a drag.
    if (!panel_ || !panel_->isVisible() || model_.phase() != RecordingPanelPhase::idle || !desktop_.canDragCapsule())
        return;
    const ScreenPoint mouse = desktop_.mouseLocation();
    const ScreenRect frame = panel_->frame();
    const ScreenRect capsule =
        QuickAccessHitTarget::rect(frame, model_.isPointerHovering(), model_.placement().snapPoint);
    if (!capsule.contains(mouse)) return;
    // The offset keeps the same spot of the panel under the pointer. A press at (110, 57) on a
    // panel at (100, 50) stores (10, 7), and a pointer at (210, 157) later puts the origin at
    // (200, 150).
    dragState_ = DragState{mouse, {mouse.x - frame.x, mouse.y - frame.y}, frame, false};
}

void RecordingPanelPresenter::updateDrag() {
    if (!panel_ || !dragState_ || dragState_->movedByCompositor) return;
    const ScreenPoint mouse = desktop_.mouseLocation();
    if (!dragState_->isDragging) {
        const double dx = mouse.x - dragState_->startLocation.x;
        const double dy = mouse.y - dragState_->startLocation.y;
        // The straight distance from the press counts, so 3 across and 4 up make 5. Below the
        // threshold nothing moves and the press can still end as a click.
        if (std::hypot(dx, dy) < kDragThreshold) return;
        dragState_->isDragging = true;
        std::weak_ptr<int> alive = alive_;
        switch (panel_->moveWithPointer([this, alive](std::optional<ScreenPoint> dropped) {
            if (!alive.expired()) finishMoveWithPointer(dropped);
        })) {
            case CapsulePanel::CompositorMove::started:
                // No slots: their windows would stand where the compositor likes.
                dragState_->movedByCompositor = true;
                return;
            // Dropping the state ends this attempt; another drag needs a new press.
            case CapsulePanel::CompositorMove::refused: dragState_.reset(); return;
            case CapsulePanel::CompositorMove::unsupported: break;
        }
        // From here the presenter moves the panel itself. Positioning is set before the hover
        // values are cleared, so updatePointerHover leaves them alone until the drop.
        model_.setPositioning(true);
        model_.setPointerHovering(false);
        model_.setHoveredControl(std::nullopt);
        // This has to come before the targets are filled in, because hideOverlay empties
        // overlayTargets_ and the selection.
        hideOverlay(false);
        overlayTargets_ = currentSnapTargets();
        desktop_.showSnapIndicators(overlayTargets_, overlay_);
        panel_->setIgnoresMouseEvents(false);
        panel_->orderFront();
        desktop_.setCursor(CapsuleCursor::closedHand);
    }
    panel_->setOrigin({mouse.x - dragState_->pointerOffset.x, mouse.y - dragState_->pointerOffset.y});
    const auto nearest =
        QuickAccessSnapGrid::nearestTarget(mouse, overlayTargets_, {kSnapIndicatorWidth, kSnapIndicatorHeight});
    // finishDrag takes its drop target from this selection, so the highlighted slot is the one the
    // capsule lands in.
    overlay_.setSelectedTargetID(nearest ? std::optional(nearest->id()) : std::nullopt);
}

void RecordingPanelPresenter::finishDrag() {
    if (!panel_ || !dragState_ || dragState_->movedByCompositor) return;
    // Copied because the original frame is still needed after the state is cleared.
    const DragState drag = *dragState_;
    dragState_.reset();
    if (!drag.isDragging) return;
    // Read before hideOverlay, which clears both the selection and the targets it is looked up in.
    const std::optional<QuickAccessSnapTarget> target = selectedTarget();
    model_.setPositioning(false);
    hideOverlay(true);
    desktop_.setCursor(CapsuleCursor::arrow);
    settle(target, drag.originalFrame);
}

void RecordingPanelPresenter::finishMoveWithPointer(std::optional<ScreenPoint> dropped) {
    // Accepts a drop only for a move the compositor carried out; finishDrag skips exactly those,
    // so each drag is settled by one of the two.
    if (!panel_ || !dragState_ || !dragState_->movedByCompositor) return;
    const DragState drag = *dragState_;
    dragState_.reset();
    std::optional<QuickAccessSnapTarget> target;
    // No snap slots were shown during such a move, so the targets are computed now from the
    // current screens. Without a drop point the target stays empty and settle puts the panel back.
    if (dropped)
        target = QuickAccessSnapGrid::nearestTarget(*dropped, currentSnapTargets(),
                                                    {kSnapIndicatorWidth, kSnapIndicatorHeight});
    settle(target, drag.originalFrame);
}

void RecordingPanelPresenter::settle(const std::optional<QuickAccessSnapTarget>& target,
                                     const ScreenRect& originalFrame) {
    if (!target) {
        panel_->setOrigin(originalFrame.origin());
    } else {
        // The placement is stored before the callback and the animation, so a reposition in the
        // meantime already aims at the new spot.
        model_.setPlacement(target->placement);
        model_.onPlacementChange(target->placement);
        const ScreenPoint origin = target->panelFrame.origin();
        std::weak_ptr<int> alive = alive_;
        panel_->animateOrigin(origin, [this, alive, origin] {
            // The animation may end after the presenter is gone, so alive is tested before any
            // member is read.
            if (alive.expired() || !panel_) return;
            panel_->setOrigin(origin);
        });
    }
    updatePointerHover();
}

void RecordingPanelPresenter::hideOverlay(bool animated) {
    overlayTargets_.clear();
    overlay_.setSelectedTargetID(std::nullopt);
    desktop_.hideSnapIndicators(animated);
}

std::optional<QuickAccessSnapTarget> RecordingPanelPresenter::selectedTarget() const {
    if (!overlay_.selectedTargetID()) return std::nullopt;
    for (const auto& target : overlayTargets_) {
        if (target.id() == *overlay_.selectedTargetID()) return target;
    }
    return std::nullopt;
}

std::vector<QuickAccessSnapTarget> RecordingPanelPresenter::currentSnapTargets() const {
    std::vector<QuickAccessDisplayFrame> displays;
    for (const auto& screen : desktop_.screens()) displays.push_back({screen.displayID, screen.visibleFrame});
    // Targets follow the order of the screens, and nearestTarget keeps the earlier one on a tie,
    // so that order decides between equally near slots.
    return QuickAccessSnapGrid::targets(displays, {kCapsulePanelWidth, kCapsulePanelHeight});
}

}  // namespace vantoril::app
