#!/usr/bin/python3
"""Writes data/mel_golden.bin: reference log-mel values for the mel front end.

Layout (little-endian float32, back to back):
  input      1600 samples (0.1 s at 16 kHz, deterministic tones and noise)
  default    128 bands x 11 frames, band-major: defaults, centre padding,
             lastAudioSample 0.25
  variant    8 frames x 80 bands, frame-major: nFFT 400, winLength 400,
             hop 160, 80 bands, periodic window, no pre-emphasis, clamped
             floor 1e-5, pre-padded

The window and filterbank are built in float32 with the same constants and
operation order as the C++ code; the transform and band sums run in float64.
Run it again only when the front end is meant to change.
"""
import numpy as np

f32 = np.float32


def hann(length, periodic):
    d = f32(length if periodic else length - 1)
    n = np.arange(length, dtype=f32)
    return (f32(0.5) * (f32(1) - np.cos((n * f32(6.283185)) / d))).astype(f32)


F_SP, MIN_LOG_HZ, MIN_LOG_MEL, LOG_STEP = f32(66.666664), f32(1000), f32(15.000001), f32(0.06875177)


def hz_to_mel(f):
    f = f32(f)
    return f / F_SP if f < MIN_LOG_HZ else MIN_LOG_MEL + np.log(f / MIN_LOG_HZ) / LOG_STEP


def mel_to_hz(m):
    m = f32(m)
    return MIN_LOG_HZ * np.exp((m - MIN_LOG_MEL) * LOG_STEP) if m >= MIN_LOG_MEL else m * F_SP


def filterbank(n_fft, n_mels, sr):
    bins = n_fft // 2 + 1
    mel_min, mel_max = hz_to_mel(0), hz_to_mel(f32(sr) / f32(2))
    hz = [mel_to_hz(mel_min + ((mel_max - mel_min) * f32(i)) / f32(n_mels + 1)) for i in range(n_mels + 2)]
    bin_hz = [(f32(k) * f32(sr)) / f32(n_fft) for k in range(bins)]
    bank = np.zeros((n_mels, bins), dtype=f32)
    for m in range(n_mels):
        lo, c, up = hz[m], hz[m + 1], hz[m + 2]
        scale = f32(2) / (up - lo)
        for k, f in enumerate(bin_hz):
            if lo <= f < c:
                bank[m, k] = (scale * (f - lo)) / (c - lo)
            elif c <= f <= up:
                bank[m, k] = (scale * (up - f)) / (up - c)
    return bank


def log_mel(audio, last, n_fft, win, hop, n_mels, preemph, periodic, floor, clamped, centre, band_major):
    count = len(audio)
    pad = n_fft // 2 if centre else 0
    padded = np.zeros(count + 2 * pad, dtype=f32)
    if preemph != 0:
        padded[pad] = audio[0] - f32(last) * f32(preemph)
        padded[pad + 1:pad + count] = audio[1:] - f32(preemph) * audio[:-1]
    else:
        padded[pad:pad + count] = audio
    if centre:
        frames = (count + 2 * pad - win) // hop + 1
    else:
        frames = max((count - n_fft) // hop + 1, 0)
    window = hann(win, periodic)
    bank = filterbank(n_fft, n_mels, 16000).astype(np.float64)
    offset = (n_fft - win) // 2
    out = np.zeros((frames, n_mels))
    for i in range(frames):
        frame = np.zeros(n_fft, dtype=f32)
        start = i * hop + offset
        n = min(len(padded) - start, win)
        if n > 0:
            frame[offset:offset + n] = padded[start:start + n] * window[:n]
        spec = np.fft.rfft(frame.astype(np.float64))
        power = spec.real ** 2 + spec.imag ** 2
        bands = bank @ power
        out[i] = np.log(np.maximum(bands, floor)) if clamped else np.log(bands + floor)
    out = out.astype(f32)
    return out.T.copy() if band_major else out


def main():
    t = np.arange(1600, dtype=np.float64) / 16000.0
    rng = np.random.default_rng(7)
    audio = (0.4 * np.sin(2 * np.pi * 440 * t) + 0.2 * np.sin(2 * np.pi * 3100 * t)
             + 0.05 * rng.standard_normal(1600)).astype(f32)
    default = log_mel(audio, 0.25, 512, 400, 160, 128, 0.97, False, f32(2.0 ** -24), False, True, True)
    variant = log_mel(audio, 0.0, 400, 400, 160, 80, 0.0, True, f32(1e-5), True, False, False)
    assert default.shape == (128, 11) and variant.shape == (8, 80)
    with open(__file__.rsplit('/', 1)[0] + '/data/mel_golden.bin', 'wb') as f:
        for block in (audio, default, variant):
            f.write(block.astype('<f4').tobytes())


if __name__ == '__main__':
    main()
