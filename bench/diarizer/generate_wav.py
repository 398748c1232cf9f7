#!/usr/bin/python3
"""Writes the two benchmark recordings, the same bytes for the same seed.

  talk-16k-mono-16bit.wav    60 minutes, 16 kHz, mono, 16-bit PCM
  talk-44k-stereo-24bit.wav  10 minutes, 44.1 kHz, stereo, 24-bit PCM

Both imitate a conversation: turns of 2 to 12 s alternate between a low and
a high voice (a buzz of harmonics with a wandering pitch), with pauses and a
little noise, so that the clustering finds turns of its own.

Usage: generate_wav.py OUTPUT_DIR [SEED]
"""

import os
import struct
import sys

import numpy as np

BLOCK_SECONDS = 60


def voice_signal(rng, seconds, rate):
    """A float64 signal in [-1, 1) made of alternating turns."""
    total = int(seconds * rate)
    out = np.zeros(total)
    position = 0
    speaker = 0
    while position < total:
        length = min(total - position, int(rng.uniform(2.0, 12.0) * rate))
        t = np.arange(length) / rate
        base = (118.0, 212.0)[speaker] * rng.uniform(0.9, 1.1)
        # A slow vibrato around the speaker's base pitch.
        pitch = base * (1.0 + 0.04 * np.sin(2 * np.pi * rng.uniform(0.2, 0.8) * t))
        phase = 2 * np.pi * np.cumsum(pitch) / rate
        level = rng.uniform(0.15, 0.45)
        segment = sum(np.sin(k * phase) / k for k in range(1, 6)) * (level / 2.3)
        # Syllable-like swells, and a pause at the end of the turn.
        segment *= 0.6 + 0.4 * np.abs(np.sin(2 * np.pi * rng.uniform(2.0, 5.0) * t))
        pause = min(length, int(rng.uniform(0.0, 0.6) * rate))
        if pause:
            segment[-pause:] = 0.0
        segment += rng.normal(0.0, 0.003, length)
        out[position:position + length] = segment
        position += length
        speaker = 1 - speaker
    return np.clip(out, -1.0, 1.0 - 1e-9)


def write_wav(path, rate, channels, bits, seconds, rng):
    size = bits // 8
    frames = int(seconds * rate)
    data_length = frames * channels * size
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 36 + data_length) + b"WAVE")
        f.write(b"fmt " + struct.pack("<IHHIIHH", 16, 1, channels, rate,
                                      rate * channels * size, channels * size, bits))
        f.write(b"data" + struct.pack("<I", data_length))
        # One conversation per channel, written a block at a time.
        signals = [voice_signal(rng, seconds, rate) for _ in range(channels)]
        scale = float(1 << (bits - 1))
        for start in range(0, frames, BLOCK_SECONDS * rate):
            stop = min(frames, start + BLOCK_SECONDS * rate)
            block = np.stack([s[start:stop] for s in signals], axis=1).reshape(-1)
            values = np.floor(block * scale).astype("<i4")
            if bits == 16:
                f.write(values.astype("<i2").tobytes())
            else:
                f.write(values.view(np.uint8).reshape(-1, 4)[:, :size].tobytes())


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    out_dir = sys.argv[1]
    seed = int(sys.argv[2]) if len(sys.argv) == 3 else 20260515
    os.makedirs(out_dir, exist_ok=True)
    rng = np.random.default_rng(seed)
    write_wav(os.path.join(out_dir, "talk-16k-mono-16bit.wav"), 16000, 1, 16, 60 * 60, rng)
    write_wav(os.path.join(out_dir, "talk-44k-stereo-24bit.wav"), 44100, 2, 24, 10 * 60, rng)


if __name__ == "__main__":
    main()
