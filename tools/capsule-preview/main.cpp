// Usage: capsule-preview OUTPUT.png
// Shows the capsule's looks side by side (idle, hovered with its tooltip,
// listening with a live waveform, meeting mode, transcribing, failed,
// being dragged) on one window and saves a grab of the screen.
#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "app/views/recording_panel_view.h"

namespace {

using namespace vantoril::app;

// Renders eight variants of one view into a single picture. Each look pairs a caption with a
// function that puts a fresh model into one state; main builds a model and a view from it, steps
// the waveforms by hand, and paints the views into a shared pixmap as a grid. Only then does the
// event loop run, to show that pixmap in a label and let a timer save the grab and quit.
struct Look {
    const char* caption;
    std::function<void(RecordingPanelModel&)> set;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: capsule-preview OUTPUT.png\n");
        return 2;
    }
    QApplication application(argc, argv);
    const std::vector<Look> looks = {
        {"Idle", [](RecordingPanelModel&) {}},
        {"Hovered: record",
         [](RecordingPanelModel& m) {
             m.setPointerHovering(true);
             m.setHoveredControl(QuickAccessControl::record);
         }},
        {"Hovered: mode",
         [](RecordingPanelModel& m) {
             m.setPointerHovering(true);
             m.setHoveredControl(QuickAccessControl::mode);
         }},
        {"Listening", [](RecordingPanelModel& m) { m.setPhase(RecordingPanelPhase::listening); }},
        {"Listening, meeting",
         [](RecordingPanelModel& m) {
             m.setActiveMode(vantoril::core::TranscriptionMode::meeting);
             m.setPhase(RecordingPanelPhase::listening);
             m.setHoveredControl(QuickAccessControl::record);
         }},
        {"Transcribing", [](RecordingPanelModel& m) { m.setPhase(RecordingPanelPhase::finalizing); }},
        {"Failed", [](RecordingPanelModel& m) { m.setPhase(RecordingPanelPhase::failed); }},
        {"Dragging", [](RecordingPanelModel& m) { m.setPositioning(true); }},
    };

    const int columns = 4;
    const int cellWidth = 260;
    const int cellHeight = 200;
    // Two rows hold the eight looks; a ninth would land at y = 410, below the 400 pixel picture,
    // so more looks need more rows.
    QPixmap picture(columns * cellWidth, 2 * cellHeight);
    {
        // Scoped so that this painter ends before the next one opens: Qt allows one active painter
        // per pixmap.
        QPainter painter(&picture);
        QLinearGradient sky(0, 0, picture.width(), picture.height());
        sky.setColorAt(0, QColor(58, 84, 120));
        sky.setColorAt(1, QColor(150, 112, 140));
        painter.fillRect(picture.rect(), sky);
    }
    // Declared before the views, so the views are destroyed first, and held by pointer so that a
    // growing vector doesn't move a model its view was given by reference.
    std::vector<std::unique_ptr<RecordingPanelModel>> models;
    std::vector<std::unique_ptr<RecordingPanelView>> views;
    float level = 0;
    for (std::size_t i = 0; i < looks.size(); ++i) {
        models.push_back(std::make_unique<RecordingPanelModel>());
        // Applied before the view exists, so the view is built from a model already in its state.
        looks[i].set(*models.back());
        views.push_back(std::make_unique<RecordingPanelView>(*models.back()));
        views.back()->setReadRMS([&level] { return level; });
        views.back()->show();
        views.back()->hide();  // shown only to start the waveform's animator
    }
    // A voice-like level, stepped through a second of frames.
    for (auto& view : views) {
        view->waveform()->show();
        for (int frame = 0; frame < 60; ++frame) {
            // Swings between 0.05 and 0.30: frame 0 gives 0.05, frame 4 gives about 0.30 as
            // sin(1.6) is close to 1. The views' readers capture this variable by reference and
            // see each new value.
            level = 0.05f + 0.25f * static_cast<float>(std::abs(std::sin(frame * 0.4)));
            view->waveform()->stepFrame(frame / 60.0);
        }
        if (view->waveform()->mode() == WaveformMode::inactive) view->waveform()->hide();
    }
    QPainter painter(&picture);
    painter.setPen(Qt::white);
    for (std::size_t i = 0; i < views.size(); ++i) {
        // Look 5 goes to column 1, row 1, so its corner is (270, 210).
        const int x = static_cast<int>(i % columns) * cellWidth + 10;
        const int y = static_cast<int>(i / columns) * cellHeight + 10;
        // Without DrawWindowBackground the view's own background is left out and the gradient
        // shows through.
        views[i]->render(&painter, QPoint(x, y), QRegion(), QWidget::DrawChildren);
        painter.drawText(QRect(x, y + 162, 240, 24), Qt::AlignCenter, looks[i].caption);
    }
    painter.end();

    // On screen under the display server, then grabbed from it.
    QLabel window;
    window.setWindowTitle("Vantoril capsule");
    window.setPixmap(picture);
    window.setFixedSize(picture.size());
    window.move(0, 0);
    window.show();
    // Stays 1 unless the save succeeds, so leaving the loop early counts as failure.
    int status = 1;
    QTimer::singleShot(500, &window, [&] {
        QPixmap shot = window.screen()->grabWindow(window.winId());
        // Falls back to the label's own rendering when the screen grab is empty or narrower than
        // 520 pixels, half the picture.
        if (shot.isNull() || shot.width() < picture.width() / 2) shot = window.grab();
        status = shot.save(QString::fromLocal8Bit(argv[1])) ? 0 : 1;
        application.quit();
    });
    application.exec();
    return status;
}
