/*
 * Connects a WaveformAnimator to a Qt widget. Setters and show or hide events change the
 * animator's state, the timer advances it through stepFrame(), and paintEvent() asks it for bars
 * laid out in the widget's current size. A change of mode or visibility has to reach the animator
 * before updateFrames(), which starts or stops the timer on the animator's answer.
 */
#include "app/views/live_level_waveform_view.h"

#include <QPainter>
#include <QPainterPath>

namespace vantoril::app {

LiveLevelWaveformView::LiveLevelWaveformView(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    frames_.setInterval(16);
    frames_.setTimerType(Qt::PreciseTimer);
    clock_.start();
    // The clock is started once and runs on while the timer is stopped, so the seconds handed to
    // the animator never go back.
    connect(&frames_, &QTimer::timeout, this, [this] { stepFrame(clock_.nsecsElapsed() / 1e9); });
}

void LiveLevelWaveformView::setBarCount(int count) {
    animator_.setBarCount(count);
    update();
}

void LiveLevelWaveformView::setSpacing(double spacing) {
    if (spacing == animator_.spacing) return;
    animator_.spacing = spacing;
    update();
}

void LiveLevelWaveformView::setMaxBarWidth(double width) {
    if (width == animator_.maxBarWidth) return;
    animator_.maxBarWidth = width;
    update();
}

void LiveLevelWaveformView::setTint(const QColor& tint) {
    if (tint == tint_) return;
    tint_ = tint;
    update();
}

void LiveLevelWaveformView::setMode(WaveformMode mode, bool reduceMotion) {
    if (mode == animator_.mode()) return;
    animator_.setMode(mode, reduceMotion);
    updateFrames();
    update();
}

void LiveLevelWaveformView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    animator_.setShown(true);
    updateFrames();
}

void LiveLevelWaveformView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    animator_.setShown(false);
    updateFrames();
    update();
}

void LiveLevelWaveformView::updateFrames() {
    if (animator_.wantsFrames()) {
        // start() on a running timer would begin its interval again and put off the next frame.
        if (!frames_.isActive()) frames_.start();
    } else {
        frames_.stop();
    }
}

void LiveLevelWaveformView::stepFrame(double seconds) {
    animator_.step(seconds);
    update();
}

void LiveLevelWaveformView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    for (const WaveformBar& bar : animator_.layout(width(), height())) {
        QColor colour = tint_;
        // The bar's opacity scales the tint's own: a tint at 0.5 with a bar at 0.4 paints at 0.2.
        colour.setAlphaF(colour.alphaF() * bar.opacity);
        QRectF rect(bar.centerX - bar.width / 2, bar.centerY - bar.height / 2, bar.width, bar.height);
        painter.setBrush(colour);
        painter.drawRoundedRect(rect, bar.cornerRadius, bar.cornerRadius);
    }
}

}  // namespace vantoril::app
