#pragma once
// Where the recording capsule plugs into the shell: the store's start-up,
// activation and shutdown reach the panel only through this.

namespace vantoril::app {

class RecordingPanelHost {
public:
    virtual ~RecordingPanelHost() = default;
    // Hands the current interaction settings to the panel.
    virtual void configure() = 0;
    // Places the panel again (screens may have changed), unless it is
    // being dragged.
    virtual void place() = 0;
    virtual void dismiss() = 0;
};

}  // namespace vantoril::app
