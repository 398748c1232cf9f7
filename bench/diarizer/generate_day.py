#!/usr/bin/python3
"""Writes a day-long recording to standard output, made on the fly.

  24 hours, 48 kHz, stereo, 16-bit PCM: 16.6 GB of samples after the header.

The data chunk's length field has 32 bits, so no WAV header can declare more
than 4 GiB of samples; the header here declares the largest whole number of
frames that fits (6 h 12 min of this layout) and the whole day of samples
follows it anyway, as writers that let the field overflow produce. A reader
that keeps to the format stops after the declared samples and closes the
pipe; the rest is then not written. A minute of conversation (as in
generate_wav.py) are made once and repeated.

Usage: generate_day.py [HOURS] | quillmere_transcriber --diarize -
"""

import os
import struct
import sys

import numpy as np

from generate_wav import voice_signal

RATE = 48000
CHANNELS = 2
SIZE = 2


def main():
    hours = float(sys.argv[1]) if len(sys.argv) > 1 else 24.0
    frames = int(hours * 3600 * RATE)
    align = CHANNELS * SIZE
    declared = min(frames * align, (0xFFFFFFFF // align) * align)
    header = (b"RIFF" + struct.pack("<I", (36 + declared) & 0xFFFFFFFF) + b"WAVE" +
              b"fmt " + struct.pack("<IHHIIHH", 16, 1, CHANNELS, RATE, RATE * align,
                                    align, SIZE * 8) +
              b"data" + struct.pack("<I", declared))
    rng = np.random.default_rng(20261216)
    signals = [voice_signal(rng, 60, RATE) for _ in range(CHANNELS)]
    pattern = (np.floor(np.stack(signals, axis=1) * 32768.0)
               .astype("<i2").tobytes())
    out = sys.stdout.buffer
    try:
        out.write(header)
        left = frames * align
        while left > 0:
            piece = pattern[:left]
            out.write(piece)
            left -= len(piece)
        out.flush()
    except BrokenPipeError:
        # The reader took what the header declares and went.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())


if __name__ == "__main__":
    main()
