#pragma once
// The live level waveform without a toolkit: the noise-floor gate that keeps
// room noise off the bars, the bar field that follows the gated level with a
// phase and attack and release of its own per bar, the pulse shown while a
// recording is processed, and WaveformAnimator, which steps all of it once
// per display frame and lays the bars out. A widget draws what it gives.
#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

namespace vantoril::app {

enum class WaveformMode { inactive, live, processing };

struct WaveformSignalGate {
    struct Configuration {
        float baseActivationRMS = 0.001f;
        float baseDeactivationRMS = 0.00075f;
        double holdDuration = 0.35;
        double calibrationDuration = 0.15;
        float noiseActivationMultiplier = 3;
        float noiseDeactivationMultiplier = 2;
        float initialNoiseFloorRMS = 0.0001f;
        float maximumTrackedNoiseFloorRMS = 0.01f;
    };

    Configuration configuration;
    bool isOpen = false;
    std::optional<double> calibrationStartedAt;
    std::optional<double> lastSignalAt;
    float noiseFloorRMS = 0.0001f;

    // Feeds one level taken at time (seconds, any monotonic clock); true
    // while the gate is open. A non-finite level or time, or active false,
    // resets the gate to its closed default state.
    bool update(float rms, bool active, double time);
    void reset();

private:
    void learn(float rms);
};

// -58 dBFS and below give 0, -14 dBFS and above 1, on a perceptual curve;
// 0 while the gate is closed or the level is not a positive finite number.
double waveformLevel(float rms, bool gateOpen);

struct WaveformBarField {
    std::vector<double> values;
    std::vector<double> seeds;
    double elapsed = 0;

    // At least one bar; the seeds are the same on every run.
    explicit WaveformBarField(int barCount = 11);
    // Moves every bar towards level times its own shape; ignored for a
    // non-finite level or a time step that is not a positive finite number.
    void update(double level, double deltaTime);
    void reset();
};

// The smoothing step every bar uses: it rises faster than it falls, values
// under 0.004 come to rest at 0.
double followTarget(double value, double target, double seed, double deltaTime);

struct WaveformProcessingPulse {
    enum class Style { sweep, breathe };
    Style style = Style::sweep;
    double elapsed = 0;

    // Moves field's bars towards the pulse after dt; the field's own
    // elapsed time does not advance.
    void advance(WaveformBarField& field, double deltaTime);
};

// A bar as it is drawn, in the view's coordinates (y downwards).
struct WaveformBar {
    double centerX = 0;
    double centerY = 0;
    double width = 0;
    double height = 0;
    double cornerRadius = 0;
    double opacity = 0;
};

// The waveform view's state machine: its mode, whether it is on screen,
// and the frame steps in between. Frames run only while the mode is not
// inactive and the view is on screen.
class WaveformAnimator {
public:
    std::function<float()> readRMS;  // absent reads as silence

    WaveformAnimator() = default;

    int barCount() const { return barCount_; }
    // A different count replaces the field (the bars start at rest).
    void setBarCount(int count);
    double spacing = 2.2;
    double maxBarWidth = std::numeric_limits<double>::max();

    WaveformMode mode() const { return mode_; }
    // Entering live restarts the gate; entering processing restarts the
    // pulse, breathing instead of sweeping when reduceMotion is asked for.
    // The same mode again changes nothing.
    void setMode(WaveformMode mode, bool reduceMotion);
    // Whether the view is on screen.
    void setShown(bool shown);
    // True while frames should be delivered.
    bool wantsFrames() const { return mode_ != WaveformMode::inactive && shown_; }

    // One display frame at timestamp now (seconds). The first frame counts
    // as 1/60 s; steps are kept between 1/240 s and 0.1 s.
    void step(double now);

    std::vector<WaveformBar> layout(double width, double height) const;

    const WaveformBarField& field() const { return field_; }
    const WaveformSignalGate& gate() const { return gate_; }
    const WaveformProcessingPulse& pulse() const { return pulse_; }

private:
    // Frames stopped: everything returns to rest at once.
    void stopFrames();

    int barCount_ = 11;
    WaveformMode mode_ = WaveformMode::inactive;
    bool shown_ = false;
    WaveformBarField field_{11};
    WaveformSignalGate gate_;
    WaveformProcessingPulse pulse_;
    std::optional<double> lastTimestamp_;
};

}  // namespace vantoril::app
