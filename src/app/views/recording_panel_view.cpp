/*
 * Draws the capsule and its tooltip on one fixed canvas and turns mouse events there into model
 * calls. The look is not stored: painting, hit testing and geometry each ask presentation(model_)
 * afresh, so they follow the same model state. A model notification runs modelChanged, which
 * places the waveform child, refreshes the texts and queues a repaint; paintEvent then draws from
 * the same rectangles that controlAt tests. Between paints only the drawn surface is kept,
 * together with the key it was drawn for.
 */
#include "app/views/recording_panel_view.h"

#include <QActionGroup>
#include <QApplication>
#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>

#include "app/views/capsule_symbols.h"
#include "app/views/qt_text.h"

namespace vantoril::app {
namespace {

constexpr double kControlSize = 30;
constexpr double kControlGap = 4;
// The tooltip's side padding, the gap between title and badge on one line,
// the badge's own side padding, and what the tooltip keeps from the canvas'
// sides (its shadow falls there).
constexpr double kTooltipPadding = 11;
constexpr double kTooltipBadgeGap = 9;
constexpr double kBadgePadding = 6;
constexpr double kTooltipCanvasMargin = 4;
// Top and bottom padding and the gap between the lines of a wrapped tooltip.
constexpr double kTooltipWrapPadding = 5;
constexpr double kTooltipLineGap = 2;

// Both the measuring in tooltipLayout and the drawing in paintEvent take their fonts from here;
// sizes or weights that differ between the two would let text overrun its rectangle.
QFont tooltipFont(const QFont& base, double size, QFont::Weight weight) {
    QFont font = base;
    font.setPointSizeF(size);
    font.setWeight(weight);
    return font;
}

}  // namespace

QColor toQColor(const RgbaColor& colour) {
    return QColor::fromRgbF(static_cast<float>(colour.red), static_cast<float>(colour.green),
                            static_cast<float>(colour.blue), static_cast<float>(colour.alpha));
}

// Mixes each channel by the colour's alpha: white at alpha 0.5 over black gives 0.5 grey. The base
// counts as opaque, its own alpha is not read.
QColor flattenedOver(const QColor& colour, const QColor& base) {
    const float a = colour.alphaF();
    return QColor::fromRgbF(colour.redF() * a + base.redF() * (1 - a), colour.greenF() * a + base.greenF() * (1 - a),
                            colour.blueF() * a + base.blueF() * (1 - a), 1);
}

// A region has no partly covered pixels, so the curve is flattened to a polygon and its points
// rounded to whole coordinates.
QRegion roundedRegion(const QRectF& rect, double radius) {
    QPainterPath path;
    path.addRoundedRect(rect, radius, radius);
    return QRegion(path.toFillPolygon().toPolygon());
}

RecordingPanelView::RecordingPanelView(RecordingPanelModel& model, QWidget* parent, bool translucent)
    : QWidget(parent), model_(model), waveform_(new LiveLevelWaveformView(this)), translucent_(translucent) {
    setFixedSize(static_cast<int>(kCapsuleCanvasWidth), static_cast<int>(kCapsuleCanvasHeight));
    if (translucent_) setAttribute(Qt::WA_TranslucentBackground);
    // Without tracking, Qt reports moves only while a button is held, and the hover controls would
    // not light up.
    setMouseTracking(true);
    setFocusPolicy(Qt::NoFocus);
    waveform_->setBarCount(11);
    waveform_->setSpacing(2.2);
    waveform_->hide();
    // The callback captures this, so the token is kept for the destructor. The direct call that
    // follows sets up the first state without waiting for a model change.
    token_ = model_.observe([this] { modelChanged(); });
    modelChanged();
}

// The model is used here one last time, so it must outlive the view; a callback left registered
// would run on a destroyed widget.
RecordingPanelView::~RecordingPanelView() { model_.stopObserving(token_); }

bool RecordingPanelView::darkAppearance() const { return palette().color(QPalette::Window).lightness() < 128; }

QRectF RecordingPanelView::capsuleRect() const {
    const QuickAccessPresentation look = presentation(model_);
    const CapsuleShape shape = capsuleShape(look);
    const double centreY = surfaceCenterY(look, model_.placement().snapPoint.row);
    return {kCapsuleCanvasWidth / 2 - shape.width / 2, centreY - shape.height / 2, shape.width, shape.height};
}

// Always laid out for the hovered look, whatever look is current. The row is 3 * 30 + 2 * 4 = 98
// wide and starts at 120 - 49 = 71. The enum's numeric value is the slot, so value 1 starts at 71
// + 34 = 105; reordering the enum moves the controls.
QRectF RecordingPanelView::controlRect(QuickAccessControl control) const {
    const double centreY = surfaceCenterY(QuickAccessPresentation::hovered, model_.placement().snapPoint.row);
    const double rowWidth = 3 * kControlSize + 2 * kControlGap;
    const double left =
        kCapsuleCanvasWidth / 2 - rowWidth / 2 + static_cast<int>(control) * (kControlSize + kControlGap);
    return {left, centreY - kControlSize / 2, kControlSize, kControlSize};
}

QRegion RecordingPanelView::outline() const {
    QRegion region = roundedRegion(capsuleRect(), capsuleShape(presentation(model_)).cornerRadius);
    // The radius 8 has to match the tooltip back drawn in paintEvent, or a shaped window would cut
    // its corners wrongly.
    if (const auto tooltip = tooltipRect()) region += roundedRegion(*tooltip, 8);
    return region;
}

std::optional<QRectF> RecordingPanelView::tooltipRect() const {
    const auto layout = tooltipLayout();
    if (!layout) return std::nullopt;
    return layout->box;
}

// Measures first, then decides on one line or two, then cuts over-long texts, and places the box
// last because its centre depends on its height. paintEvent and outline() both rely on this
// result, so the painted tooltip and the window's shape agree.
std::optional<CapsuleTooltipLayout> RecordingPanelView::tooltipLayout() const {
    const auto tooltip = controlTooltip(model_);
    if (!tooltip) return std::nullopt;
    const QFontMetricsF titleMetrics(tooltipFont(font(), 12, QFont::Medium));
    const QFontMetricsF badgeMetrics(tooltipFont(font(), 10, QFont::DemiBold));
    const double widest = kCapsuleCanvasWidth - 2 * kTooltipCanvasMargin;
    const double badgeHeight = badgeMetrics.height() + 6;

    CapsuleTooltipLayout layout;
    layout.title = toQString(tooltip->title);
    double titleWidth = titleMetrics.horizontalAdvance(layout.title);
    double badgeWidth = 0;
    if (tooltip->badge) {
        layout.badge = toQString(*tooltip->badge);
        badgeWidth = badgeMetrics.horizontalAdvance(*layout.badge) + 2 * kBadgePadding;
    }
    double oneLine = kTooltipPadding + titleWidth + kTooltipPadding;
    if (layout.badge) oneLine += kTooltipBadgeGap + badgeWidth;
    // Decided on the full texts, before any is cut. On the 240 canvas the widest box is 232: a
    // title of 150 and a badge of 60 need 11 + 150 + 11 + 9 + 60 = 241, so the badge wraps and the
    // box becomes 22 + 150 = 172 wide.
    const bool wraps = oneLine > widest;
    // A text too wide for a line of its own keeps its start and ends in an
    // ellipsis; the rectangles are measured on what is drawn.
    const double room = widest - 2 * kTooltipPadding;
    if (titleWidth > room) {
        layout.title = titleMetrics.elidedText(layout.title, Qt::ElideRight, room);
        titleWidth = titleMetrics.horizontalAdvance(layout.title);
    }
    // badgeWidth includes the badge's own padding, so with a room of 210 the text itself may take
    // 210 - 12 = 198.
    if (layout.badge && badgeWidth > room) {
        layout.badge = badgeMetrics.elidedText(*layout.badge, Qt::ElideRight, room - 2 * kBadgePadding);
        badgeWidth = badgeMetrics.horizontalAdvance(*layout.badge) + 2 * kBadgePadding;
    }

    const double width = wraps ? 2 * kTooltipPadding + std::max(titleWidth, badgeWidth) : std::min(oneLine, widest);
    const double height =
        wraps ? 2 * kTooltipWrapPadding + titleMetrics.height() + kTooltipLineGap + badgeHeight : kCapsuleTooltipHeight;
    const double centreY = tooltipCenterY(presentation(model_), model_.placement().snapPoint.row, height);
    layout.box = QRectF(kCapsuleCanvasWidth / 2 - width / 2, centreY - height / 2, width, height);
    const double left = layout.box.left() + kTooltipPadding;
    if (wraps) {
        const double titleTop = layout.box.top() + kTooltipWrapPadding;
        layout.titleRect = QRectF(left, titleTop, titleWidth, titleMetrics.height());
        layout.badgeRect = QRectF(left, titleTop + titleMetrics.height() + kTooltipLineGap, badgeWidth, badgeHeight);
    } else {
        layout.titleRect = QRectF(left, layout.box.top(), titleWidth, layout.box.height());
        // Set even when there is no badge, then with zero width; readers have to go by
        // layout.badge, as paintEvent does.
        layout.badgeRect = QRectF(left + titleWidth + kTooltipBadgeGap, layout.box.center().y() - badgeHeight / 2,
                                  badgeWidth, badgeHeight);
    }
    return layout;
}

// Runs once from the constructor and then on each notification. It handles what lives outside
// paintEvent: the waveform child, the accessible name and the native tooltip.
void RecordingPanelView::modelChanged() {
    const QuickAccessPresentation look = presentation(model_);
    const bool active = look == QuickAccessPresentation::active;
    const ActivePill pill = activePill(model_);
    if (active) {
        const QRectF capsule = capsuleRect();
        // Ten for the mode symbol and five for the gap after it; paintEvent steps back by the same
        // amounts from the waveform, so change them together.
        const double symbolWidth = pill.modeSymbol ? 10 + 5 : 0;
        const double rowWidth = symbolWidth + pill.waveformWidth;
        // Symbol and waveform are centred as one row. With a symbol and a waveform 50 wide the row
        // is 65, starts at 120 - 32.5 = 87.5, and the waveform begins at 102.5, rounded to 103.
        const double left = capsule.center().x() - rowWidth / 2 + symbolWidth;
        waveform_->setGeometry(QRect(static_cast<int>(std::round(left)),
                                     static_cast<int>(std::round(capsule.center().y() - 10.5)),
                                     static_cast<int>(pill.waveformWidth), 21));
        waveform_->setTint(toQColor(model_.accentColor().resolved(darkAppearance())));
    }
    waveform_->setVisible(active);
    // setReduceMotion only stores its flag; this call is where the waveform receives it.
    waveform_->setMode(pill.waveformMode, reduceMotion_);
    setAccessibleName(toQString(capsuleAccessibilityLabel(model_)));
    if (look == QuickAccessPresentation::failed) {
        setToolTip(toQString(pill.help));
    } else if (look == QuickAccessPresentation::active) {
        setToolTip(toQString(pill.help));
    } else if (look == QuickAccessPresentation::hovered && model_.hoveredControl()) {
        setToolTip(toQString(hoverControlLabel(*model_.hoveredControl(), model_).help));
    } else {
        // Clears the help text of the previous look, which would otherwise keep popping up over
        // the idle bar.
        setToolTip({});
    }
    update();
}

// While active or failed the whole capsule rectangle answers as the record control, so a caller
// must check the look before reading it as a request to record. The other looks, such as the idle
// bar, have no controls.
std::optional<QuickAccessControl> RecordingPanelView::controlAt(QPointF point) const {
    switch (presentation(model_)) {
        case QuickAccessPresentation::hovered:
            for (QuickAccessControl control :
                 {QuickAccessControl::mode, QuickAccessControl::record, QuickAccessControl::openApp}) {
                // Tests the drawn circle rather than its 30 x 30 square, so the square's corners
                // do not react.
                QPainterPath circle;
                circle.addEllipse(controlRect(control));
                if (circle.contains(point)) return control;
            }
            return std::nullopt;
        case QuickAccessPresentation::active:
        case QuickAccessPresentation::failed:
            if (capsuleRect().contains(point)) return QuickAccessControl::record;
            return std::nullopt;
        default: return std::nullopt;
    }
}

void RecordingPanelView::refreshCursor(QPointF pos) {
    // The capsule as the pointer tracking sees it: the pill while a capture
    // runs, the expanded or the thin bar while idle.
    QSizeF size(kIdleCapsuleWidth, kIdleCapsuleHeight);
    if (model_.phase() != RecordingPanelPhase::idle) {
        size = {kActiveCapsuleWidth, kActiveCapsuleHeight};
    } else if (model_.isPointerHovering()) {
        size = {kHoveredCapsuleWidth, kHoveredCapsuleHeight};
    }
    // On the 160 high canvas, a frame spanning y 10 to 40 upwards turns into a rectangle whose top
    // is at 160 - 40 = 120.
    const ScreenRect area = capsuleFrame({0, 0, kCapsuleCanvasWidth, kCapsuleCanvasHeight},
                                         {size.width(), size.height()}, model_.placement().snapPoint.row);
    // capsuleFrame counts y upwards; the canvas counts it downwards.
    const QRectF rect(area.x, kCapsuleCanvasHeight - area.maxY(), area.width, area.height);
    // Checked first so the closed hand stays even when the pointer runs ahead of the capsule
    // during a drag.
    if (model_.isPositioning()) {
        setCursor(Qt::ClosedHandCursor);
    } else if (rect.contains(pos)) {
        setCursor(Qt::PointingHandCursor);
    } else {
        unsetCursor();
    }
}

void RecordingPanelView::mouseMoveEvent(QMouseEvent* event) {
    refreshCursor(event->position());
    // Both controls are read before updateHover changes the model. The old one is released before
    // the new one is reported, and moving within one control releases nothing.
    const auto previous = model_.hoveredControl();
    const auto now = controlAt(event->position());
    if (previous && previous != now) updateHover(model_, *previous, false);
    if (now) updateHover(model_, *now, true);
    QWidget::mouseMoveEvent(event);
}

// No move event follows once the pointer is outside, so the last control would stay lit without
// this.
void RecordingPanelView::leaveEvent(QEvent* event) {
    if (model_.hoveredControl()) updateHover(model_, *model_.hoveredControl(), false);
    QWidget::leaveEvent(event);
}

// Qt sends the release to the widget that took the press, even if the pointer has left it. The
// release point decides, so a press dragged off the controls does nothing.
void RecordingPanelView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    const auto control = controlAt(event->position());
    if (!control) return;
    const QuickAccessPresentation look = presentation(model_);
    // The look comes before the control: controlAt names the pill record too, and testing that
    // first would send a click on a running capture to onRecord.
    if (look == QuickAccessPresentation::active || look == QuickAccessPresentation::failed) {
        clickActivePill(model_);
    } else if (*control == QuickAccessControl::record) {
        model_.onRecord();
    } else if (*control == QuickAccessControl::openApp) {
        model_.onOpenApp();
    } else {
        openModeMenu();
    }
}

void RecordingPanelView::openModeMenu() {
    // The old menu may still be in the middle of handling an event, so its deletion waits for the
    // event loop.
    if (modeMenu_) modeMenu_->deleteLater();
    modeMenu_ = new QMenu(this);
    auto* group = new QActionGroup(modeMenu_);
    for (const ModeMenuItem& item : modeMenuItems(model_)) {
        QAction* action = modeMenu_->addAction(toQString(item.name));
        action->setCheckable(true);
        action->setChecked(item.checked);
        group->addAction(action);
        // The id is copied into the lambda because the item list is gone by the time an action is
        // triggered.
        connect(action, &QAction::triggered, this, [this, id = item.id] { chooseMode(model_, id); });
    }
    const QRectF anchor = controlRect(QuickAccessControl::mode);
    // popup returns at once, so the menu has to outlive this function; the view owns it as its
    // parent.
    modeMenu_->popup(mapToGlobal(anchor.bottomLeft().toPoint()));
}

void RecordingPanelView::drawSurface(QPainter& painter, const SurfaceKey& key, const QColor& fill) const {
    QPainterPath surface;
    surface.addRoundedRect(key.capsule, key.cornerRadius, key.cornerRadius);
    const QColor shadow = toQColor(key.style.shadow);
    // The rings are filled shapes lying on top of each other, so the shadow is densest next to the
    // capsule. A shadow radius of 12 grows them by 2, 4 and 6, at full, half and a third of the
    // shadow's alpha. Opaque, the loop does not run at all.
    for (int ring = 1; translucent_ && ring <= 3; ++ring) {
        QColor faded = shadow;
        faded.setAlphaF(shadow.alphaF() / ring);
        const double grow = key.style.shadowRadius * ring / 6;
        QPainterPath halo;
        halo.addRoundedRect(key.capsule.translated(0, key.style.shadowOffsetY).adjusted(-grow, -grow, grow, grow),
                            key.cornerRadius + grow, key.cornerRadius + grow);
        painter.fillPath(halo, faded);
    }
    painter.fillPath(surface, fill);
    painter.setPen(QPen(toQColor(key.style.stroke), 0.65));
    painter.drawPath(surface);
    painter.setPen(Qt::NoPen);
}

void RecordingPanelView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QuickAccessPresentation look = presentation(model_);
    const CapsuleShape shape = capsuleShape(look);
    const CapsuleSurfaceStyle style = surfaceStyle(look, recorderSurfaceColor());
    const QRectF capsule = capsuleRect();

    // Shadow, fill, then the hairline stroke. Opaque, the fill is laid over
    // the window colour and there is no shadow (the window's shape ends at
    // the outline).
    const SurfaceKey key{capsule, shape.cornerRadius, style, size(), devicePixelRatioF()};
    // The key must hold everything the pixmap's pixels depend on; an input left out of it would
    // leave an outdated surface on screen after a change.
    if (translucent_) {
        // Over a clear canvas, the copy gives the pixels drawing would.
        if (surfaceKey_ != key) {
            // Sized in device pixels, 480 x 320 at a ratio of 2; setting the ratio afterwards lets
            // drawSurface go on working in canvas units.
            surface_ = QPixmap(size() * key.pixelRatio);
            surface_.setDevicePixelRatio(key.pixelRatio);
            // A new pixmap's contents are undefined until filled.
            surface_.fill(Qt::transparent);
            QPainter onSurface(&surface_);
            onSurface.setRenderHint(QPainter::Antialiasing);
            drawSurface(onSurface, key, toQColor(style.fill));
            surfaceKey_ = key;
        }
        painter.drawPixmap(0, 0, surface_);
        // Leaves the painter without a pen, as drawSurface does in the other branch; otherwise the
        // hover circle would get an outline.
        painter.setPen(Qt::NoPen);
    } else {
        drawSurface(painter, key, flattenedOver(toQColor(style.fill), palette().color(QPalette::Window)));
    }

    const QColor accent = toQColor(model_.accentColor().resolved(darkAppearance()));
    if (look == QuickAccessPresentation::hovered) {
        for (QuickAccessControl control :
             {QuickAccessControl::mode, QuickAccessControl::record, QuickAccessControl::openApp}) {
            const QRectF box = controlRect(control);
            // The accent disc goes down before the symbol, which would be hidden beneath it in the
            // other order.
            if (model_.hoveredControl() == control) {
                painter.setBrush(accent);
                painter.drawEllipse(box);
            }
            const HoverControlLabel label = hoverControlLabel(control, model_);
            const double opacity = control == QuickAccessControl::record ? 0.92 : 0.94;
            drawCapsuleSymbol(painter, label.symbol, box, label.symbolSize, QColor::fromRgbF(1, 1, 1, opacity));
        }
    } else if (look == QuickAccessPresentation::failed) {
        drawCapsuleSymbol(painter, "exclamationmark", capsule, 13, QColor::fromRgbF(1, 1, 1, 0.9));
    } else if (look == QuickAccessPresentation::active) {
        const ActivePill pill = activePill(model_);
        if (pill.modeSymbol) {
            const QRect wave = waveform_->geometry();
            // Measured back from the waveform's actual geometry, so the symbol follows its
            // rounding: a waveform at 103 puts the symbol at 88.
            const QRectF box(wave.left() - 5 - 10, capsule.center().y() - 5, 10, 10);
            drawCapsuleSymbol(painter, *pill.modeSymbol, box, 10, QColor::fromRgbF(1, 1, 1, 0.78));
        }
    }

    if (const auto tooltip = tooltipLayout()) {
        QPainterPath back;
        back.addRoundedRect(tooltip->box, 8, 8);
        // Shifted down by 3, the shadow reaches past the box and so past outline(), hence only
        // with translucency.
        if (translucent_) painter.fillPath(back.translated(0, 3), QColor::fromRgbF(0, 0, 0, 0.24));
        painter.fillPath(back, QColor(61, 59, 61));
        // The brush may still hold the accent from a hovered control, and drawPath would fill the
        // tooltip with it.
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(QColor::fromRgbF(1, 1, 1, 0.06), 0.6));
        painter.drawPath(back);
        painter.setFont(tooltipFont(font(), 12, QFont::Medium));
        painter.setPen(QColor::fromRgbF(1, 1, 1, 0.94));
        painter.drawText(tooltip->titleRect, Qt::AlignVCenter, tooltip->title);
        if (tooltip->badge) {
            QPainterPath badgeBack;
            badgeBack.addRoundedRect(tooltip->badgeRect, 4, 4);
            painter.fillPath(badgeBack, QColor::fromRgbF(1, 1, 1, 0.09));
            painter.setFont(tooltipFont(font(), 10, QFont::DemiBold));
            painter.setPen(QColor::fromRgbF(1, 1, 1, 0.72));
            painter.drawText(tooltip->badgeRect, Qt::AlignCenter, *tooltip->badge);
        }
    }
}

}  // namespace vantoril::app
