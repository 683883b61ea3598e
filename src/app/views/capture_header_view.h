#pragma once
// The top of the home page while something is captured or transcribed:
// the title, the wide live waveform (which polls the level itself), the
// words recognised so far and the shortcut hint. A thin widget over
// CaptureHeaderTexts.
#include <QLabel>
#include <QWidget>
#include <functional>

#include "app/presenters/capture_header.h"

namespace vantoril::app {

class LiveLevelWaveformView;

class CaptureHeaderView : public QWidget {
public:
    explicit CaptureHeaderView(QWidget* parent = nullptr);

    void setReadRMS(std::function<float()> read);
    void display(const CaptureHeaderTexts& texts, const QColor& tint);

    QLabel* title() const { return title_; }
    LiveLevelWaveformView* waveform() const { return waveform_; }
    QLabel* partialTranscript() const { return partial_; }
    QLabel* hint() const { return hint_; }

private:
    QLabel* title_;
    LiveLevelWaveformView* waveform_;
    QLabel* partial_;
    QLabel* hint_;
};

}  // namespace vantoril::app
