/*
 * Turns RMS levels into bar geometry. In live mode each step() reads one level, passes it through
 * the gate and waveformLevel(), and eases the bar field towards the result; in processing mode the
 * pulse drives the same field and no level is read. Because the field is shared, bars glide on
 * from where they stand when a shown view switches between these two modes. The gate and the step
 * length both work on time differences, so timestamps must come from one clock.
 */
#include "app/presenters/live_level_waveform.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vantoril::app {

void WaveformSignalGate::reset() {
    isOpen = false;
    calibrationStartedAt.reset();
    lastSignalAt.reset();
    noiseFloorRMS = configuration.initialNoiseFloorRMS;
}

// Moves the floor a quarter of the way to the level, which is capped first so that loud sound
// cannot drag the floor far up. From 0.0001, a level of 0.0005 gives 0.0002.
void WaveformSignalGate::learn(float rms) {
    noiseFloorRMS += (std::min(rms, configuration.maximumTrackedNoiseFloorRMS) - noiseFloorRMS) * 0.25f;
}

bool WaveformSignalGate::update(float rms, bool active, double time) {
    if (!active || !std::isfinite(rms) || !std::isfinite(time)) {
        reset();
        return false;
    }
    rms = std::max(rms, 0.0f);
    if (isOpen) {
        // Closing needs a lower level than opening, so a level between the two does not make the
        // gate flicker. With the default settings and a floor of 0.01 it opens at 0.03 and closes
        // below 0.02.
        const float closing =
            std::max(configuration.baseDeactivationRMS, noiseFloorRMS * configuration.noiseDeactivationMultiplier);
        if (rms >= closing) {
            lastSignalAt = time;
            return true;
        }
        // Short pauses keep the gate open, and the floor does not learn from them.
        if (time - lastSignalAt.value_or(0) < configuration.holdDuration) return true;
        isOpen = false;
        // Closing starts a new calibration, so even a loud level cannot reopen the gate until that
        // time has passed.
        calibrationStartedAt = time;
        lastSignalAt.reset();
        learn(rms);
        return false;
    }
    if (!calibrationStartedAt) calibrationStartedAt = time;
    const double calibrating = std::max(time - *calibrationStartedAt, 0.0);
    if (calibrating < configuration.calibrationDuration) {
        learn(rms);
        return false;
    }
    const float opening =
        std::max(configuration.baseActivationRMS, noiseFloorRMS * configuration.noiseActivationMultiplier);
    if (rms >= opening) {
        isOpen = true;
        lastSignalAt = time;
        return true;
    }
    learn(rms);
    return false;
}

double waveformLevel(float rms, bool gateOpen) {
    if (!gateOpen || !(rms > 0) || !std::isfinite(rms)) return 0;
    const double decibels = 20 * std::log10(std::max(static_cast<double>(rms), 0.000001));
    // An rms of 0.01 is -40 dB, so g is 18/44, about 0.41, and the curve lifts it to about 0.46.
    const double g = std::clamp((decibels + 58) / 44, 0.0, 1.0);
    return std::pow(g, 0.88);
}

WaveformBarField::WaveformBarField(int barCount) {
    const std::size_t n = static_cast<std::size_t>(std::max(barCount, 1));
    values.assign(n, 0);
    seeds.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
        const double x = std::sin((static_cast<double>(k) + 1) * 12.9898) * 43758.5453;
        seeds[k] = x - std::floor(x);
    }
}

double followTarget(double value, double target, double seed, double deltaTime) {
    target = std::clamp(target, 0.0, 1.0);
    // The seed scales the time constant between 0.82 and 1.18, so bars drift apart. At seed 0.5 a
    // 1/60 s frame covers about 41% of the way up but only 12% of the way down.
    const double tau = (0.82 + 0.36 * seed) * (value < target ? 0.032 : 0.135);
    double next = value + (target - value) * (1 - std::exp(-deltaTime / tau));
    // An exponential approach never quite reaches 0, so small values are snapped to it.
    if (next < 0.004) next = 0;
    return std::clamp(next, 0.0, 1.0);
}

void WaveformBarField::update(double level, double deltaTime) {
    if (!(deltaTime > 0) || !std::isfinite(deltaTime) || !std::isfinite(level)) return;
    elapsed += deltaTime;
    const double t = elapsed;
    const double clamped = std::clamp(level, 0.0, 1.0);
    for (std::size_t i = 0; i < values.size(); ++i) {
        const double s = seeds[i];
        const double p = 2 * std::numbers::pi * s;
        const double index = static_cast<double>(i);
        const double a = std::sin(7.3 * t + 1.15 * index + 0.35 * p);
        const double b = std::sin(4.1 * t - 0.62 * index + 1.7 * p);
        const double c = std::sin(11.7 * t + 0.35 * index);
        // The waves swing the sum between 0.16 and 1.08, so a bar's target stays at 16% of the
        // level or more.
        const double shape = std::clamp(0.62 + 0.28 * a + 0.12 * b + 0.06 * c, 0.16, 1.0);
        const double target = std::clamp(clamped * shape, 0.0, 1.0);
        values[i] = followTarget(values[i], target, s, deltaTime);
    }
}

void WaveformBarField::reset() {
    std::fill(values.begin(), values.end(), 0.0);
    elapsed = 0;
}

void WaveformProcessingPulse::advance(WaveformBarField& field, double deltaTime) {
    elapsed += deltaTime;
    const double e = elapsed;
    const std::size_t count = field.values.size();
    if (count == 0) return;
    const double n = static_cast<double>(count);
    const double h = std::sin(2.6 * e);
    const double sweepCentre = (e / 1.15 - std::floor(e / 1.15)) * n;
    for (std::size_t i = 0; i < count; ++i) {
        double target = 0;
        if (style == Style::breathe) {
            target = 0.06 + 0.04 * (1 + h);
        } else {
            const double d = std::abs(static_cast<double>(i) + 0.5 - sweepCentre);
            // Distance is measured around a ring, so the sweep leaves one end while entering the
            // other. With 11 bars and the centre at 0.5, the last bar is 1 away, not 10.
            const double wrapped = std::min(d, n - d);
            target = std::min(0.05 + 0.0175 * (1 + h) + 0.46 * std::exp(-wrapped * wrapped / 2.645), 1.0);
        }
        field.values[i] = followTarget(field.values[i], target, field.seeds[i], deltaTime);
    }
}

void WaveformAnimator::setBarCount(int count) {
    if (count == barCount_) return;
    barCount_ = count;
    field_ = WaveformBarField(count);
}

void WaveformAnimator::setMode(WaveformMode mode, bool reduceMotion) {
    if (mode == mode_) return;
    mode_ = mode;
    if (mode == WaveformMode::live) gate_.reset();
    if (mode == WaveformMode::processing) {
        pulse_.style = reduceMotion ? WaveformProcessingPulse::Style::breathe : WaveformProcessingPulse::Style::sweep;
        pulse_.elapsed = 0;
    }
    if (!wantsFrames()) stopFrames();
}

void WaveformAnimator::setShown(bool shown) {
    shown_ = shown;
    if (!wantsFrames()) stopFrames();
}

void WaveformAnimator::stopFrames() {
    // Without this the first frame after a pause would be measured from the last frame before it.
    lastTimestamp_.reset();
    gate_.reset();
    field_.reset();
}

void WaveformAnimator::step(double now) {
    const std::optional<double> previous = lastTimestamp_;
    lastTimestamp_ = now;
    if (mode_ == WaveformMode::inactive) return;
    double dt = now - previous.value_or(now - 1.0 / 60.0);
    if (!std::isfinite(dt)) dt = 1.0 / 60.0;
    // Keeps the step positive when the clock repeats or runs back, and stops a stall from making
    // the bars jump.
    dt = std::clamp(dt, 1.0 / 240.0, 0.1);
    if (mode_ == WaveformMode::live) {
        const float rms = readRMS ? readRMS() : 0.0f;
        const bool open = gate_.update(rms, true, now);
        field_.update(waveformLevel(rms, open), dt);
    } else {
        pulse_.advance(field_, dt);
    }
}

std::vector<WaveformBar> WaveformAnimator::layout(double width, double height) const {
    const std::size_t count = static_cast<std::size_t>(std::max(barCount_, 1));
    const double m = static_cast<double>(count);
    double barWidth = (width - spacing * (m - 1)) / m;
    // Eleven bars in a width of 110 get (110 - 22) / 11 = 8 each. The 1.5 minimum can make the row
    // wider than the view, and maxBarWidth wins over that minimum.
    barWidth = std::min(std::max(barWidth, 1.5), maxBarWidth);
    std::vector<WaveformBar> bars(count);
    for (std::size_t i = 0; i < count; ++i) {
        const double v = i < field_.values.size() ? field_.values[i] : 0;
        WaveformBar& bar = bars[i];
        bar.width = barWidth;
        // A bar at rest is as high as it is wide, which the corner radius makes a dot.
        bar.height = barWidth + std::max(height - barWidth, 0.0) * v;
        bar.centerX = barWidth / 2 + static_cast<double>(i) * (barWidth + spacing);
        bar.centerY = height / 2;
        bar.cornerRadius = barWidth / 2;
        bar.opacity = v * 0.42 + 0.58;
    }
    return bars;
}

}  // namespace vantoril::app
