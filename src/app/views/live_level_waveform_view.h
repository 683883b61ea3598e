#pragma once
// The live level waveform as a widget: a row of pill-shaped bars drawn from
// WaveformAnimator, stepped by a frame timer that runs only while the mode
// is not inactive and the widget is shown. The level function is called on
// the GUI thread once per frame.
#include <QColor>
#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>
#include <functional>

#include "app/presenters/live_level_waveform.h"

namespace vantoril::app {

class LiveLevelWaveformView : public QWidget {
public:
    explicit LiveLevelWaveformView(QWidget* parent = nullptr);

    void setReadRMS(std::function<float()> read) { animator_.readRMS = std::move(read); }
    void setBarCount(int count);
    void setSpacing(double spacing);
    void setMaxBarWidth(double width);
    // The same colour again repaints nothing.
    void setTint(const QColor& tint);
    void setMode(WaveformMode mode, bool reduceMotion = false);

    WaveformMode mode() const { return animator_.mode(); }
    const WaveformAnimator& animator() const { return animator_; }
    bool isFrameTimerRunning() const { return frames_.isActive(); }
    const QColor& tint() const { return tint_; }
    // One frame now, as the timer would run it (for tests and pictures).
    void stepFrame(double seconds);

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void updateFrames();

    WaveformAnimator animator_;
    QColor tint_ = Qt::white;
    QTimer frames_;
    QElapsedTimer clock_;
};

}  // namespace vantoril::app
