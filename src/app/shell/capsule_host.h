#pragma once
// The recording capsule in the running application: its presenter over the
// Qt desktop, configured from the store's panel source, and driven by the
// capture road (preparing, listening, finalizing, stalled, failed, hidden).
// GUI thread only.

#include <memory>

#include "app/presenters/recording_panel_presenter.h"
#include "app/shell/recording_panel_host.h"
#include "app/store/capture_road_services.h"

namespace vantoril::app {

class QtCapsuleDesktop;
class RecordingPanelSource;

class CapsuleHost final : public RecordingPanelHost, public CaptureCapsule {
public:
    // `executor` and `clock` (a continuous one) outlive the host; `level`
    // reads the running capture's input level.
    CapsuleHost(base::Executor& executor, base::Clock& clock, LevelReader level);
    ~CapsuleHost() override;

    // What configure() reads; held weakly, absent: configure does nothing.
    void setSource(std::weak_ptr<RecordingPanelSource> source) { source_ = std::move(source); }

    void configure() override;
    void place() override;
    void dismiss() override;

    void showPreparing(const Presentation& presentation) override;
    void showListening() override;
    void showFinalizing() override;
    void setPartialTranscript(const std::string& text) override;
    void hide() override;
    void fail() override;
    void showStalled();

    RecordingPanelPresenter& presenter() noexcept { return *presenter_; }
    QtCapsuleDesktop& desktop() noexcept { return *desktop_; }

private:
    LevelReader level_;
    std::weak_ptr<RecordingPanelSource> source_;
    std::unique_ptr<QtCapsuleDesktop> desktop_;
    std::unique_ptr<RecordingPanelPresenter> presenter_;
};

}  // namespace vantoril::app
