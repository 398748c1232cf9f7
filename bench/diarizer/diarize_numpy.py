#!/usr/bin/python3
"""The diarization mode's work in Python and numpy, for comparison: reads a
WAV file, converts its samples to float32 by the same rules, mixes each frame
to the mean of its channels, clusters turns with the same float32 steps
(each turn's level summed in float64) and prints what the program prints
after its banner (announcement, timeline, count).

Covers the layouts the benchmark files use (integer PCM of 8, 16, 24 and 32
bits, 32-bit float, extensible headers); it is no full validating reader.

Usage: diarize_numpy.py FILE.wav
"""

import struct
import sys

import numpy as np

F = np.float32


def read_wav(path):
    with open(path, "rb") as f:
        head = f.read(12)
        if head[:4] != b"RIFF" or head[8:12] != b"WAVE":
            sys.exit("not a RIFF/WAVE file")
        fmt = None
        while True:
            chunk_id, length = struct.unpack("<4sI", f.read(8))
            if chunk_id == b"fmt ":
                body = f.read(length)
                tag, channels, rate, _, align, bits = struct.unpack("<HHIIHH", body[:16])
                floating = tag == 3
                if tag == 0xFFFE:
                    valid = struct.unpack("<H", body[18:20])[0]
                    floating = body[24] == 3
                    bits = valid or bits
                fmt = (rate, channels, align // channels, bits, floating)
            elif chunk_id == b"fact":
                f.read(4)
            elif chunk_id == b"data":
                break
            else:
                f.seek(length, 1)
        rate, channels, size, bits, floating = fmt
        count = length // size
        raw = np.fromfile(f, dtype=np.uint8, count=count * size)
    whole = len(raw) // size
    raw = raw[:whole * size]
    if floating:
        samples = raw.view("<f4").copy()
    elif size == 1:
        samples = (raw.astype(np.int32) - 128).astype(F) / F(32768.0)
    elif size == 2:
        samples = raw.view("<i2").astype(F) / F(32768.0)
    elif size == 3:
        b = raw.reshape(-1, 3).astype(np.int32)
        v = (b[:, 0] << 8) | (b[:, 1] << 16) | (b[:, 2] << 24)
        samples = (v >> 8).astype(F) / F(8388608.0)
    else:
        v = raw.view("<i4")
        if bits == 24:
            samples = ((v << 8) >> 8).astype(F) / F(8388608.0)
        else:
            samples = v.astype(F) / F(32768.0)
    if whole < count:
        samples = np.concatenate([samples, np.zeros(count - whole, dtype=F)])
    return rate, mix(samples, channels)


def mix(samples, channels):
    """Each frame's mean: its samples added in channel order, then divided by
    their count, in float32 (numpy's sum would add them pairwise)."""
    if channels == 1:
        return samples
    frames = samples.reshape(-1, channels)
    total = frames[:, 0].copy()
    for c in range(1, channels):
        total += frames[:, c]
    return total / F(channels)


def diarize(rate, x):
    n = len(x)
    turns = []
    if n == 0:
        return turns
    r = F(rate)
    w = int(F(1.5) * r)
    half = F(0.5) * r
    speaker, start, previous, pitch = 1, 0, F(0.0), F(0.0)
    # The frames of the turn being gathered start at `first`; their level.
    first, energy = 0, 0.0

    def level(end):
        return F(np.sqrt(energy / (end - first)))

    for h in range(0, n, w):
        window = x[h:h + w]
        length = F(len(window))
        nonneg = window >= 0
        neg = window < 0
        crossings = np.count_nonzero((nonneg[1:] & neg[:-1]) | (neg[1:] & nonneg[:-1]))
        pitch = (F(crossings) / length) * half
        if previous > 0:
            jump = abs(pitch - previous) / max(previous, F(10.0))
            if jump > F(0.28):
                t = int((F(h) / r) * F(1000.0))
                if t > start:
                    turns.append((speaker, start, t, previous, level(h)))
                    first, energy = h, 0.0
                speaker = 2 if speaker == 1 else 1
                start = t
        # Each window's squares are added in frame order in float64 (cumsum
        # is sequential), and the windows' sums in window order, as the
        # program does.
        energy += float(np.cumsum(np.square(window.astype(np.float64)))[-1])
        previous = pitch
    end = int((F(n) / r) * F(1000.0))
    if end > start:
        turns.append((speaker, start, end, pitch, level(n)))
    return turns


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    path = sys.argv[1]
    out = ["\U0001F465 [RC7.1] Performing Multi-Speaker Diarization on '%s'...\n" % path]
    rate, samples = read_wav(path)
    turns = diarize(rate, samples)
    out.append("\U0001F399\uFE0F MULTI-SPEAKER DIARIZATION TIMELINE\n" + "=" * 65 + "\n")
    for speaker, start, end, pitch, rms in turns:
        # float() of a float32 is exact, and %-formatting rounds that exact value.
        out.append("[%02d:%02d - %02d:%02d] %-12s | Pitch: %5.1f Hz | RMS: %.3f\n" % (
            start // 60000, start // 1000 % 60, end // 60000, end // 1000 % 60,
            "Speaker %d" % speaker, float(pitch), float(rms)))
    out.append("=" * 65 + "\n\n")
    out.append("\u2705 Diarization identified %d conversational turns.\n\n" % len(turns))
    sys.stdout.write("".join(out))


if __name__ == "__main__":
    main()
