#pragma once
// The capsule's floating window: frameless, above other windows, a tool
// window that is never activated and never takes the input focus (on X11
// its WM_HINTS input field is false; on sway a no_focus rule for its title
// does it), so the dictated text still reaches
// the window that had the focus. Clicks pass through it while it ignores
// the mouse. Its frame is reported in bottom-left screen points; the one
// conversion to the toolkit's coordinates is ScreenSpace.
// Where no compositing manager blends the alpha channel, the window is
// opaque and shaped to the capsule's rounded outline instead of translucent.
//
// Fitted to the capsule (Wayland): a client there can neither let clicks
// through a window nor see the pointer over other windows, and a compositor
// may give the keyboard to whatever window the pointer enters. The window
// then covers only the capsule as it is drawn (the pill, the hovered
// controls or the recording pill, without the drawn tooltip), all of it
// taking input; the 240 x 160 canvas stays the frame the
// presenter places, and the window stands where the capsule lies in it.
// Where the compositor places windows itself, the placer asks it to put the
// window's top-left corner there; the pointer is known only from the
// window's own enter, move and leave events. Dragged, the window has the
// placer put it under the pointer at each move the compositor reports while
// the button is held, wherever the pointer went (the compositor's own move
// tells nothing once the pointer is off the window); the button let go
// drops it there.
#include <QCursor>
#include <QTimer>
#include <QVariantAnimation>
#include <QWidget>
#include <chrono>
#include <functional>
#include <optional>

#include "app/presenters/recording_panel_presenter.h"
#include "app/views/recording_panel_view.h"

namespace vantoril::app {

// The primary screen's height, which the conversion flips about.
ScreenSpace currentScreenSpace();

// How long a fitted window's resize and move may take the compositor.
inline constexpr std::chrono::milliseconds kFittedSettleTime{500};

// Where the compositor places windows itself: how the window's top-left
// corner is put at a point of the toolkit's virtual desktop (top-left
// origin), and where the compositor has it now, which a move of its own
// (one of its bindings) may have changed (nothing when it cannot say).
// Such a compositor may also give the window the keyboard when the pointer
// enters or clicks it: once the pointer left (or a move ended),
// giveKeyboardBack hands it to the window that had it before, where the
// compositor left it on the capsule.
struct CapsuleWindowPlacer {
    std::function<void(int left, int top)> place;
    std::function<std::optional<QPoint>()> locate;
    std::function<void()> giveKeyboardBack;
};

class CapsuleWindow : public QWidget, public CapsulePanel {
public:
    // translucent: whether the desktop blends the window's alpha channel;
    // fitted: the window covers only the capsule (see above).
    explicit CapsuleWindow(RecordingPanelModel& model, bool translucent = true, bool fitted = false);
    ~CapsuleWindow() override;

    ScreenRect frame() const override;
    void setOrigin(ScreenPoint origin) override;
    void animateOrigin(ScreenPoint origin, std::function<void()> done) override;
    void orderFront() override;
    void orderOut() override;
    bool isVisible() const override { return QWidget::isVisible(); }
    void setIgnoresMouseEvents(bool ignores) override;
    void setLevelReader(LevelReader reader) override { view_->setReadRMS(std::move(reader)); }
    void invalidateCursorRects() override { view_->refreshCursor(view_->mapFromGlobal(QCursor::pos()).toPointF()); }
    CompositorMove moveWithPointer(std::function<void(std::optional<ScreenPoint> dropped)> done) override;

    bool ignoresMouseEvents() const { return ignoresMouse_; }
    bool isTranslucent() const { return translucent_; }
    bool isFitted() const { return fitted_; }
    // Where the fitted window stands in the canvas (top-left origin).
    QRect fittedArea() const { return fittedArea_; }
    // The pointer over the window, from its own events; nothing once it left.
    std::optional<ScreenPoint> pointerLocation() const;
    void setPlacer(CapsuleWindowPlacer placer);
    bool isGliding() const { return glide_.state() == QAbstractAnimation::Running; }
    RecordingPanelView* view() const { return view_; }
    // Local pointer events go here first; a true answer swallows them.
    void setPointerSink(CapsulePointerSink* sink) { sink_ = sink; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    // Follows the capsule's outline with the window's shape (opaque look).
    void reshape();
    // Sizes the fitted window to the capsule's look.
    void fitToCapsule();
    // Puts the canvas's top-left corner there (toolkit coordinates).
    void moveCanvas(QPointF topLeft);
    void placeFittedWindow();
    // Keeps the pointer's canvas position from the view's events; true
    // when it changed what is known of the pointer.
    bool trackPointer(QEvent* event);
    // The fitted window's new size and place are in force: a leave heard
    // meanwhile that no enter followed counts now.
    void settled();
    // Where the compositor gave the window the keyboard, hands it back.
    void giveKeyboardBack();
    // The move with the pointer ended (dropped where the pointer is) or
    // was cut short.
    void endPointerMove(bool dropped);
    // Follows the window's events during that move; true swallows one.
    bool followPointerMove(QObject* watched, QEvent* event);

    RecordingPanelModel& model_;
    RecordingPanelModel::Token token_ = 0;
    bool translucent_;
    bool fitted_;
    RecordingPanelView* view_;
    CapsuleWindowPlacer placer_;
    QPointF canvasOrigin_;
    QRect fittedArea_;
    QRegion outline_;                 // the opaque fitted window's shape
    std::optional<QPointF> pointer_;  // in canvas coordinates
    std::optional<QPointF> pressed_;  // where the left button went down
    // Runs from each change of the fitted window's size (see trackPointer).
    QTimer settling_;
    bool leavePending_ = false;
    // Whether the compositor has the pointer on the window.
    bool pointerOnWindow_ = false;
    CapsulePointerSink* sink_ = nullptr;
    // While the window follows the pointer with the button held: sway
    // keeps telling the window where the pointer is, also beyond it, from
    // where the window stood when the button went down, and tells it when
    // the button is let go.
    struct PointerMove {
        QPointF windowAtPress;  // the window's top-left corner then
        QPointF grab;           // where the pointer holds the canvas
        QPointF pointer;        // where it is now
        std::function<void(std::optional<ScreenPoint>)> done;
    };
    std::optional<PointerMove> pointerMove_;
    bool ignoresMouse_ = false;
    // One glide, owned and reused: a new drop stops the running one.
    QVariantAnimation glide_;
    std::function<void()> glideDone_;
};

}  // namespace vantoril::app
