/*
 * Gives the capsule its window, screen, pointer and cursor services on top of Qt, converting
 * between Qt's top-left coordinates and the space the capsule logic uses. Pointer data takes one
 * of two paths: a fitted window reports it from its own events, otherwise a timer polls the global
 * cursor. The placer and pointer sink are stored as well as passed on, so they can be set before
 * or after the panel is made. Snap indicators are separate windows that repaint when the shared
 * overlay model changes.
 */
#include "app/views/qt_capsule_desktop.h"

#include <QCursor>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QScreen>

#include "app/views/x11_desktop.h"

namespace vantoril::app {
namespace {

ScreenRect toRect(const QRect& r) {
    return currentScreenSpace().fromTopLeft(ScreenRect{static_cast<double>(r.x()), static_cast<double>(r.y()),
                                                       static_cast<double>(r.width()),
                                                       static_cast<double>(r.height())});
}

constexpr double kSnapSlotRadius = 20;

// One slot where the capsule can be dropped: translucent where the desktop
// composites, else opaque and shaped to the slot's rounded outline.
class SnapIndicator : public QWidget {
public:
    SnapIndicator(QuickAccessSnapTarget target, QuickAccessSnapOverlayModel& model, bool translucent)
        : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                               Qt::WindowDoesNotAcceptFocus | Qt::WindowTransparentForInput),
          target_(std::move(target)),
          model_(model),
          translucent_(translucent) {
        // The slots appear during a drag, so they must not take activation or focus from the
        // window the user is working in.
        setAttribute(Qt::WA_ShowWithoutActivating);
        if (translucent_) setAttribute(Qt::WA_TranslucentBackground);
        setAttribute(Qt::WA_X11DoNotAcceptFocus);
        setFixedSize(static_cast<int>(kCapsulePanelWidth), static_cast<int>(kCapsulePanelHeight));
        const ScreenRect topLeft = currentScreenSpace().toTopLeft(target_.panelFrame);
        move(static_cast<int>(topLeft.x), static_cast<int>(topLeft.y));
        // The mask is cut once at the selected scale of 1.05, so a change of selection needs only
        // a repaint and the larger outline is not clipped.
        if (!translucent_) setMask(roundedRegion(slotBox(1.05), kSnapSlotRadius));
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The selection is read at each paint, which is why the model's change callback only has
        // to call update().
        const bool selected = model_.selectedTargetID() == target_.id();
        QPainterPath path;
        path.addRoundedRect(slotBox(selected ? 1.05 : 1), kSnapSlotRadius, kSnapSlotRadius);
        const QColor fill = QColor::fromRgbF(0.47, 0.47, 0.49, selected ? 0.84 : 0.58);
        if (translucent_) {
            // The shadow is the same outline moved down by 2 pixels. It is painted first so that
            // the slot covers all but its lower edge.
            painter.fillPath(path.translated(0, 2), QColor::fromRgbF(0, 0, 0, selected ? 0.18 : 0.08));
            painter.fillPath(path, fill);
        } else {
            // The shape holds the selected size; the window colour shows
            // around the smaller unselected slot.
            const QColor base = palette().color(QPalette::Window);
            painter.fillRect(rect(), base);
            painter.fillPath(path, flattenedOver(fill, base));
        }
        painter.setPen(QPen(QColor::fromRgbF(1, 1, 1, selected ? 0.22 : 0.08), 0.8));
        painter.drawPath(path);
    }

private:
    // The slot by the capsule rule in the window's own bounds, flipped to the
    // window's top-down coordinates, scaled about its centre.
    QRectF slotBox(double scale) const {
        const ScreenRect slot =
            capsuleFrame({0, 0, kCapsulePanelWidth, kCapsulePanelHeight}, {kSnapIndicatorWidth, kSnapIndicatorHeight},
                         target_.placement.snapPoint.row);
        const double w = kSnapIndicatorWidth * scale;
        const double h = kSnapIndicatorHeight * scale;
        // Half the scaled size is taken off the centre, so a slot 100 wide at 1.05 grows by 2.5 on
        // each side. The height is subtracted from because y runs upward in the slot: a centre 20
        // up in a panel 100 high lies 80 down.
        return {slot.midX() - w / 2, kCapsulePanelHeight - slot.midY() - h / 2, w, h};
    }

    QuickAccessSnapTarget target_;
    // Held by reference and read on every paint, so the model must outlive the indicator,
    // including its fade-out.
    QuickAccessSnapOverlayModel& model_;
    bool translucent_;
};

}  // namespace

// Uses the serial number where there is one. Otherwise the name and size are joined, as in
// HDMI-1:1920x1080, so the ID then changes with the resolution.
std::string quickAccessDisplayID(const QScreen& screen) {
    if (!screen.serialNumber().isEmpty()) return screen.serialNumber().toStdString();
    return screen.name().toStdString() + ":" + std::to_string(screen.geometry().width()) + "x" +
           std::to_string(screen.geometry().height());
}

QtCapsuleDesktop::QtCapsuleDesktop(std::optional<bool> fitted)
    : fitted_(fitted.value_or(QGuiApplication::platformName().startsWith(QLatin1String("wayland")))) {
    // A poll every 33 ms is about 30 a second.
    poller_.setInterval(33);
    QObject::connect(&poller_, &QTimer::timeout, [this] { poll(); });
}

// The overlay callback captures this object and the override cursor belongs to the whole
// application, so both have to be released here.
QtCapsuleDesktop::~QtCapsuleDesktop() {
    hideSnapIndicators(false);
    if (overrideCursor_) QGuiApplication::restoreOverrideCursor();
}

std::vector<QuickAccessScreen> QtCapsuleDesktop::screens() const {
    std::vector<QuickAccessScreen> result;
    for (const QScreen* screen : QGuiApplication::screens()) {
        result.push_back(
            {quickAccessDisplayID(*screen), toRect(screen->geometry()), toRect(screen->availableGeometry())});
    }
    return result;
}

// The index refers to the list from screens(), which walks the same Qt list in the same order.
// Without a primary screen there is no index.
std::optional<std::size_t> QtCapsuleDesktop::mainScreen() const {
    const auto list = QGuiApplication::screens();
    const auto index = list.indexOf(QGuiApplication::primaryScreen());
    if (index < 0) return std::nullopt;
    return static_cast<std::size_t>(index);
}

ScreenPoint QtCapsuleDesktop::mouseLocation() const {
    if (fitted_) {
        // Off every screen while the pointer is not on the capsule.
        constexpr double kNowhere = -1e9;
        const std::optional<ScreenPoint> pointer = window_ ? window_->pointerLocation() : std::nullopt;
        return pointer.value_or(ScreenPoint{kNowhere, kNowhere});
    }
    const QPoint p = QCursor::pos();
    return currentScreenSpace().fromTopLeft(ScreenPoint{static_cast<double>(p.x()), static_cast<double>(p.y())});
}

// The caller owns the window; window_ only keeps it within reach for later placer, sink and
// pointer calls. The sink may still be null here if tracking has not started.
std::unique_ptr<CapsulePanel> QtCapsuleDesktop::makePanel(RecordingPanelModel& model, LevelReader reader) {
    auto window = std::make_unique<CapsuleWindow>(model, desktopComposites(), fitted_);
    window->setPlacer(placer_);
    window->setLevelReader(std::move(reader));
    window->setPointerSink(sink_);
    window_ = window.get();
    return window;
}

void QtCapsuleDesktop::showSnapIndicators(const std::vector<QuickAccessSnapTarget>& targets,
                                          QuickAccessSnapOverlayModel& model) {
    // Any earlier set is removed first, which also detaches the old model's callback.
    hideSnapIndicators(false);
    overlay_ = &model;
    model.onChange = [this] {
        for (auto& indicator : indicators_) {
            if (indicator) indicator->update();
        }
    };
    const bool translucent = desktopComposites();
    for (const auto& target : targets) {
        auto* indicator = new SnapIndicator(target, model, translucent);
        indicator->setWindowOpacity(1);
        indicator->show();
        indicators_.emplace_back(indicator);
    }
}

void QtCapsuleDesktop::hideSnapIndicators(bool animated) {
    // The callback goes before the windows do, so a later model change cannot reach this object.
    if (overlay_) overlay_->onChange = nullptr;
    overlay_ = nullptr;
    for (auto& indicator : indicators_) {
        if (!indicator) continue;
        if (animated) {
            // With no start value set, the fade runs from the current opacity. The windows have no
            // parent, so each is deleted explicitly when its fade ends.
            auto* fade = new QPropertyAnimation(indicator.data(), "windowOpacity", indicator.data());
            fade->setDuration(120);
            fade->setEndValue(0.0);
            QObject::connect(fade, &QPropertyAnimation::finished, indicator.data(), &QObject::deleteLater);
            fade->start(QAbstractAnimation::DeleteWhenStopped);
        } else {
            indicator->deleteLater();
        }
    }
    indicators_.clear();
}

void QtCapsuleDesktop::setCursor(CapsuleCursor cursor) {
    // Qt stacks override cursors, so the earlier one is popped before another is pushed. Two
    // closedHand calls in a row still leave just one to restore.
    if (overrideCursor_) QGuiApplication::restoreOverrideCursor();
    overrideCursor_ = cursor == CapsuleCursor::closedHand;
    if (overrideCursor_) QGuiApplication::setOverrideCursor(Qt::ClosedHandCursor);
}

void QtCapsuleDesktop::startPointerTracking(CapsulePointerSink& sink) {
    sink_ = &sink;
    if (window_) window_->setPointerSink(sink_);
    // Starting from the present position means that the first poll reports nothing unless the
    // pointer has moved.
    lastPointer_ = QCursor::pos();
    poller_.start();
}

void QtCapsuleDesktop::stopPointerTracking() {
    poller_.stop();
    sink_ = nullptr;
    if (window_) window_->setPointerSink(nullptr);
}

void QtCapsuleDesktop::setWindowPlacer(CapsuleWindowPlacer placer) {
    placer_ = std::move(placer);
    if (window_) window_->setPlacer(placer_);
}

void QtCapsuleDesktop::poll() {
    // The fitted window hears the pointer from its own events alone.
    if (fitted_ || !sink_ || !window_ || !window_->isVisible()) return;
    const QPoint now = QCursor::pos();
    if (now == lastPointer_) return;
    lastPointer_ = now;
    // Moves over the capsule's own window arrive as its events.
    if (window_->geometry().contains(now) && !window_->ignoresMouseEvents()) return;
    sink_->handlePointer(CapsulePointerEvent::moved, false);
}

}  // namespace vantoril::app
