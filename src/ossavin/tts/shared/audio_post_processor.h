#pragma once
// Filters that clean synthesised speech in place: a one-pole high-pass
// against rumble, a high-shelf biquad against sibilance, and a one-pole
// low-pass that softens the top of the spectrum. Each works on one mono
// buffer of 32-bit float samples, in single precision, and keeps no state
// between calls (filter memories start afresh on every call, so splitting
// a signal into several calls is not the same as one call on the whole).
//
// A sample rate or corner at which a filter would be unstable or produce
// non-finite samples (a rate or corner that is not a positive finite
// number, a shelf corner at or above half the sample rate, a gain that is
// not finite) leaves the buffer unchanged: nothing that is not a number
// ever leaves these filters for a WAV file because of their settings.
//
// Pure functions of their arguments; safe on any thread as long as no one
// else touches the same buffer.

#include <span>

namespace ossavin::AudioPostProcessor {

// removeRumble at 80 Hz; then, only for a de-ess amount below 0 dB, the
// deEss shelf at 6000 Hz with that gain; then, only when smoothing,
// smoothHighFrequencies at 10000 Hz.
void applyTtsPostProcessing(std::span<float> samples, float sampleRate, float deEssAmount, bool smoothing);

// One-pole RC high-pass: alpha = RC / (RC + dt), RC = 1 / (2 pi corner),
// dt = 1 / rate; y[i] = alpha (y[i-1] + x[i] - x[i-1]). Sample 0 is kept and
// the output memory starts at 0. Fewer than 2 samples: nothing changes.
void removeRumble(std::span<float> samples, float sampleRate, float cutoffHz);

// High shelf (audio-equaliser form, quality about 0.707) in transposed
// direct form II: everything above the corner is raised or lowered by
// reductionDb. Fewer than 3 samples: nothing changes.
void deEss(std::span<float> samples, float sampleRate, float cutoffHz, float reductionDb);

// One-pole RC low-pass: alpha = dt / (dt + RC); v = (1 - alpha) v + alpha x[i],
// starting from sample 0, which is kept. Fewer than 2 samples: nothing
// changes.
void smoothHighFrequencies(std::span<float> samples, float sampleRate, float cutoffHz);

}  // namespace ossavin::AudioPostProcessor
