#include "app/views/capsule_window.h"

#include <cmath>

#include <QApplication>
#include <QEasingCurve>
#include <QEnterEvent>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QWindow>
#include <utility>

#include "app/models/application_identity.h"
#include "app/presenters/capsule_presentation.h"

namespace vantoril::app {

ScreenSpace currentScreenSpace() {
    const QScreen* primary = QGuiApplication::primaryScreen();
    return ScreenSpace(primary ? primary->geometry().height() : 0);
}

CapsuleWindow::CapsuleWindow(RecordingPanelModel& model, bool translucent, bool fitted)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus |
                           Qt::NoDropShadowWindowHint),
      model_(model),
      translucent_(translucent),
      fitted_(fitted),
      view_(new RecordingPanelView(model, this, translucent)) {
    setAttribute(Qt::WA_ShowWithoutActivating);
    if (translucent_) setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_X11DoNotAcceptFocus);
    setAttribute(Qt::WA_X11NetWmWindowTypeUtility);
    setFocusPolicy(Qt::NoFocus);
    setWindowTitle(QString::fromUtf8(kCapsuleWindowTitle.data(), kCapsuleWindowTitle.size()));
    setFixedSize(static_cast<int>(kCapsulePanelWidth), static_cast<int>(kCapsulePanelHeight));
    view_->installEventFilter(this);
    settling_.setSingleShot(true);
    settling_.setInterval(kFittedSettleTime);
    connect(&settling_, &QTimer::timeout, this, [this] { settled(); });
    glide_.setDuration(260);
    glide_.setEasingCurve(QEasingCurve::OutCubic);
    connect(&glide_, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& value) { moveCanvas(value.toPointF()); });
    connect(&glide_, &QVariantAnimation::finished, this, [this] {
        // Taken first: done may start the next glide.
        std::function<void()> done = std::exchange(glideDone_, nullptr);
        if (done) done();
    });
    if (fitted_) {
        token_ = model_.observe([this] { fitToCapsule(); });
        fitToCapsule();
        winId();
        windowHandle()->installEventFilter(this);
    } else if (!translucent_) {
        token_ = model_.observe([this] { reshape(); });
        reshape();
    }
}

CapsuleWindow::~CapsuleWindow() {
    pointerMove_.reset();
    glide_.stop();
    if (fitted_ || !translucent_) model_.stopObserving(token_);
}

void CapsuleWindow::reshape() { setMask(view_->outline()); }

void CapsuleWindow::fitToCapsule() {
    const QRectF capsule = view_->capsuleRect();
    const QRect area = capsule.toAlignedRect();
    if (area != fittedArea_) {
        fittedArea_ = area;
        settling_.start();
        view_->move(-area.topLeft());
        setFixedSize(area.size());
        placeFittedWindow();
    }
    // The whole window takes input, rounded corners too: sway finds a
    // floating window by its rectangle, so a click in a corner that the
    // input region left out would give the capsule the keyboard and reach
    // no window at all. Only where nothing blends the alpha channel is the
    // window shaped to the capsule's outline.
    if (translucent_) return;
    const QRegion outline =
        roundedRegion(capsule.translated(-QPointF(area.topLeft())), capsuleShape(presentation(model_)).cornerRadius);
    if (outline != outline_) {
        outline_ = outline;
        setMask(outline);
    }
}

void CapsuleWindow::setPlacer(CapsuleWindowPlacer placer) {
    placer_ = std::move(placer);
    if (fitted_) placeFittedWindow();
}

void CapsuleWindow::moveCanvas(QPointF topLeft) {
    if (!fitted_) {
        move(topLeft.toPoint());
        return;
    }
    canvasOrigin_ = topLeft;
    placeFittedWindow();
}

void CapsuleWindow::placeFittedWindow() {
    const QPoint topLeft = canvasOrigin_.toPoint() + fittedArea_.topLeft();
    // The toolkit keeps the position even where the compositor ignores it.
    move(topLeft);
    if (placer_.place) placer_.place(topLeft.x(), topLeft.y());
}

std::optional<ScreenPoint> CapsuleWindow::pointerLocation() const {
    if (!pointer_) return std::nullopt;
    const QPointF global = canvasOrigin_ + *pointer_;
    return currentScreenSpace().fromTopLeft(ScreenPoint{global.x(), global.y()});
}

ScreenRect CapsuleWindow::frame() const {
    const QRectF g =
        fitted_ ? QRectF(canvasOrigin_, QSizeF(kCapsulePanelWidth, kCapsulePanelHeight)) : QRectF(geometry());
    return currentScreenSpace().fromTopLeft(ScreenRect{g.x(), g.y(), g.width(), g.height()});
}

void CapsuleWindow::setOrigin(ScreenPoint origin) {
    glide_.stop();
    glideDone_ = nullptr;
    const ScreenRect topLeft =
        currentScreenSpace().toTopLeft(ScreenRect{origin.x, origin.y, kCapsulePanelWidth, kCapsulePanelHeight});
    moveCanvas(QPointF(std::round(topLeft.x), std::round(topLeft.y)));
}

void CapsuleWindow::animateOrigin(ScreenPoint origin, std::function<void()> done) {
    glide_.stop();
    const ScreenRect target =
        currentScreenSpace().toTopLeft(ScreenRect{origin.x, origin.y, kCapsulePanelWidth, kCapsulePanelHeight});
    glide_.setStartValue(fitted_ ? canvasOrigin_ : QPointF(pos()));
    glide_.setEndValue(QPointF(target.x, target.y));
    glideDone_ = std::move(done);
    glide_.start();
}

void CapsuleWindow::orderFront() {
    if (!QWidget::isVisible()) show();
    raise();
}

void CapsuleWindow::orderOut() { hide(); }

void CapsuleWindow::setIgnoresMouseEvents(bool ignores) {
    if (ignores == ignoresMouse_) return;
    ignoresMouse_ = ignores;
    // The fitted window covers only the capsule, all of it taking input.
    if (fitted_) return;
    // On the window itself, so the toolkit updates the input shape without
    // hiding and re-showing the widget.
    winId();
    windowHandle()->setFlag(Qt::WindowTransparentForInput, ignores);
}

bool CapsuleWindow::trackPointer(QEvent* event) {
    // The toolkit also sends the view an enter where it last saw the
    // pointer when the view moves; only the compositor's own enter counts.
    // A button or a move the compositor sent proves the pointer is on the
    // window (or held by it), also when its enter came before a leave heard
    // while the window changed size.
    const QEvent::Type type = event->type();
    const bool fromPointer =
        (type == QEvent::MouseMove || type == QEvent::MouseButtonPress || type == QEvent::MouseButtonRelease) &&
        event->spontaneous();
    if (fitted_ && fromPointer) pointerOnWindow_ = true;
    if (fitted_ && !pointerOnWindow_) return false;
    switch (type) {
        case QEvent::Enter:
            pointer_ = static_cast<QEnterEvent*>(event)->position();
            leavePending_ = false;
            return true;
        case QEvent::Leave: pointer_.reset(); return true;
        case QEvent::MouseMove:
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
            pointer_ = static_cast<QMouseEvent*>(event)->position();
            leavePending_ = false;
            if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton)
                pressed_ = type == QEvent::MouseButtonPress ? pointer_ : std::nullopt;
            return true;
        default: return false;
    }
}

void CapsuleWindow::settled() {
    if (!leavePending_) return;
    leavePending_ = false;
    pointer_.reset();
    if (sink_) sink_->handlePointer(CapsulePointerEvent::moved, true);
}

CapsulePanel::CompositorMove CapsuleWindow::moveWithPointer(
    std::function<void(std::optional<ScreenPoint> dropped)> done) {
    // Only the fitted window hears the pointer beyond it, and only while
    // the button is held.
    if (!fitted_) return CompositorMove::unsupported;
    if (!placer_.place || pointerMove_ || !pointer_) return CompositorMove::refused;
    // The pointer's places are told from where the compositor had the
    // window when the button went down: it is still there.
    if (placer_.locate) {
        if (const std::optional<QPoint> topLeft = placer_.locate()) {
            canvasOrigin_ = QPointF(*topLeft - fittedArea_.topLeft());
            move(*topLeft);
        }
    }
    // The capsule keeps its look while dragged: a leave heard while the
    // window last changed size no longer counts (it would close the
    // controls and shrink the window from under the pointer).
    settling_.stop();
    leavePending_ = false;
    glide_.stop();
    glideDone_ = nullptr;
    // The window follows with the point pressed under the pointer, also
    // when a quick flick left the window before the drag was seen.
    const QPointF grab = pressed_.value_or(*pointer_);
    pointerMove_ =
        PointerMove{canvasOrigin_ + QPointF(fittedArea_.topLeft()), grab, canvasOrigin_ + *pointer_, std::move(done)};
    canvasOrigin_ = pointerMove_->pointer - grab;
    placeFittedWindow();
    return CompositorMove::started;
}

void CapsuleWindow::giveKeyboardBack() {
    if (!placer_.giveKeyboardBack) return;
    // An open menu of the capsule's (the mode menu) takes the keys through
    // the window's keyboard, and sway closes it once the keyboard goes
    // elsewhere: the keyboard goes back once the menu closed.
    if (QWidget* popup = QApplication::activePopupWidget()) {
        popup->installEventFilter(this);
        return;
    }
    placer_.giveKeyboardBack();
}

void CapsuleWindow::endPointerMove(bool dropped) {
    PointerMove ended = std::move(*pointerMove_);
    pointerMove_.reset();
    pressed_.reset();
    // The compositor gave the window the keyboard with the press that began
    // the move.
    giveKeyboardBack();
    std::optional<ScreenPoint> at;
    if (dropped) {
        canvasOrigin_ = ended.pointer - ended.grab;
        placeFittedWindow();
        at = currentScreenSpace().fromTopLeft(ScreenPoint{ended.pointer.x(), ended.pointer.y()});
    }
    ended.done(at);
}

bool CapsuleWindow::followPointerMove(QObject* watched, QEvent* event) {
    if (watched != windowHandle()) return false;
    const QEvent::Type type = event->type();
    if (type == QEvent::Leave) {
        // The compositor took the pointer elsewhere without a release (a
        // binding of its own, another grab): dropped where it was last.
        pointer_.reset();
        pointerOnWindow_ = false;
        endPointerMove(true);
        return false;
    }
    if (type != QEvent::MouseMove && type != QEvent::MouseButtonPress && type != QEvent::MouseButtonRelease)
        return false;
    if (!event->spontaneous()) return true;
    PointerMove& moving = *pointerMove_;
    const auto* mouse = static_cast<QMouseEvent*>(event);
    moving.pointer = moving.windowAtPress + mouse->position();
    if (!(mouse->buttons() & Qt::LeftButton)) {
        // Let go: the pointer holds the window where it was dropped.
        pointer_ = moving.grab;
        endPointerMove(true);
        return true;
    }
    if (type == QEvent::MouseMove) {
        canvasOrigin_ = moving.pointer - moving.grab;
        placeFittedWindow();
    }
    return true;
}

void CapsuleWindow::hideEvent(QHideEvent* event) {
    if (pointerMove_) endPointerMove(false);
    QWidget::hideEvent(event);
}

bool CapsuleWindow::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Hide && watched != view_ && watched != windowHandle()) {
        // A menu that held the keyboard closed: once it is gone, the keyboard
        // goes back where the compositor left it on the window.
        watched->removeEventFilter(this);
        QTimer::singleShot(0, this, [this] { giveKeyboardBack(); });
        return false;
    }
    // Until the move ends the window's events tell only that; the event
    // that ends it goes on as any other.
    if (pointerMove_) {
        const bool swallowed = followPointerMove(watched, event);
        if (pointerMove_ || swallowed) return swallowed;
    }
    if (fitted_ && watched == windowHandle()) {
        // The compositor's enter and leave of the window, before the view's.
        if (event->type() == QEvent::Enter) pointerOnWindow_ = true;
        if (event->type() == QEvent::Leave) {
            pointerOnWindow_ = false;
            // The compositor may have left the keyboard here, which the
            // window never takes.
            giveKeyboardBack();
            // While the compositor applies a new size and place, the pointer
            // may leave the old window before the new one takes it back.
            if (settling_.isActive()) {
                leavePending_ = true;
            } else {
                pointer_.reset();
                if (sink_) sink_->handlePointer(CapsulePointerEvent::moved, true);
            }
        }
        return false;
    }
    if (watched != view_) return QWidget::eventFilter(watched, event);
    const bool moved = trackPointer(event);
    if (!sink_) return false;
    if (fitted_ && (event->type() == QEvent::Enter || event->type() == QEvent::Leave)) {
        if (!moved) return false;
        // What tells hovering where the pointer over other windows is unknown.
        sink_->handlePointer(CapsulePointerEvent::moved, true);
        return false;
    }
    auto* mouse = dynamic_cast<QMouseEvent*>(event);
    if (!mouse) return false;
    switch (event->type()) {
        case QEvent::MouseButtonPress:
            if (mouse->button() == Qt::LeftButton) sink_->handlePointer(CapsulePointerEvent::leftDown, true);
            return false;
        case QEvent::MouseButtonRelease:
            return mouse->button() == Qt::LeftButton && sink_->handlePointer(CapsulePointerEvent::leftUp, true);
        case QEvent::MouseMove:
            sink_->handlePointer(
                (mouse->buttons() & Qt::LeftButton) ? CapsulePointerEvent::leftDragged : CapsulePointerEvent::moved,
                true);
            return false;
        default: return false;
    }
}

}  // namespace vantoril::app
