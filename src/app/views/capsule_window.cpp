#include "app/views/capsule_window.h"

#include <QEasingCurve>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QWindow>
#include <utility>

#include "app/models/application_identity.h"

namespace vantoril::app {

ScreenSpace currentScreenSpace() {
    const QScreen* primary = QGuiApplication::primaryScreen();
    return ScreenSpace(primary ? primary->geometry().height() : 0);
}

CapsuleWindow::CapsuleWindow(RecordingPanelModel& model, bool translucent)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus |
                           Qt::NoDropShadowWindowHint),
      model_(model),
      translucent_(translucent),
      view_(new RecordingPanelView(model, this, translucent)) {
    setAttribute(Qt::WA_ShowWithoutActivating);
    if (translucent_) setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_X11DoNotAcceptFocus);
    setAttribute(Qt::WA_X11NetWmWindowTypeUtility);
    setFocusPolicy(Qt::NoFocus);
    setWindowTitle(QString::fromUtf8(kCapsuleWindowTitle.data(), kCapsuleWindowTitle.size()));
    setFixedSize(static_cast<int>(kCapsulePanelWidth), static_cast<int>(kCapsulePanelHeight));
    view_->installEventFilter(this);
    glide_.setDuration(260);
    glide_.setEasingCurve(QEasingCurve::OutCubic);
    connect(&glide_, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& value) { move(value.toPointF().toPoint()); });
    connect(&glide_, &QVariantAnimation::finished, this, [this] {
        // Taken first: done may start the next glide.
        std::function<void()> done = std::exchange(glideDone_, nullptr);
        if (done) done();
    });
    if (!translucent_) {
        token_ = model_.observe([this] { reshape(); });
        reshape();
    }
}

CapsuleWindow::~CapsuleWindow() {
    glide_.stop();
    if (!translucent_) model_.stopObserving(token_);
}

void CapsuleWindow::reshape() { setMask(view_->outline()); }

ScreenRect CapsuleWindow::frame() const {
    const QRect g = geometry();
    return currentScreenSpace().fromTopLeft(ScreenRect{static_cast<double>(g.x()), static_cast<double>(g.y()),
                                                       static_cast<double>(g.width()),
                                                       static_cast<double>(g.height())});
}

void CapsuleWindow::setOrigin(ScreenPoint origin) {
    glide_.stop();
    glideDone_ = nullptr;
    const ScreenRect topLeft =
        currentScreenSpace().toTopLeft(ScreenRect{origin.x, origin.y, kCapsulePanelWidth, kCapsulePanelHeight});
    move(static_cast<int>(std::round(topLeft.x)), static_cast<int>(std::round(topLeft.y)));
}

void CapsuleWindow::animateOrigin(ScreenPoint origin, std::function<void()> done) {
    glide_.stop();
    const ScreenRect target =
        currentScreenSpace().toTopLeft(ScreenRect{origin.x, origin.y, kCapsulePanelWidth, kCapsulePanelHeight});
    glide_.setStartValue(QPointF(pos()));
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
    // On the window itself, so the toolkit updates the input shape without
    // hiding and re-showing the widget.
    winId();
    windowHandle()->setFlag(Qt::WindowTransparentForInput, ignores);
}

bool CapsuleWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched != view_ || !sink_) return QWidget::eventFilter(watched, event);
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
