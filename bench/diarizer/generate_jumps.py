#!/usr/bin/python3
"""Writes a recording with a pitch jump in every window to standard output.

  40 Hz, mono, 8-bit PCM: windows of 60 samples, alternately 60 and 20 sign
  changes, so that every window starts a new turn: one turn per 60 bytes.

The turn list of such a file grows with it; a program that writes the turns
as they are found keeps the same memory whatever the length.

Usage: generate_jumps.py [WINDOWS] | quillmere_transcriber --diarize -
"""

import os
import struct
import sys

RATE = 40
WINDOW = 60


def main():
    windows = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000_000
    fast = bytes(255 if i % 2 == 0 else 0 for i in range(WINDOW))
    slow = bytes(255 if (i // 3) % 2 == 0 else 0 for i in range(WINDOW))
    pair = fast + slow
    declared = min(windows * WINDOW, 0xFFFFFFFF // WINDOW * WINDOW)
    header = (b"RIFF" + struct.pack("<I", (36 + declared) & 0xFFFFFFFF) + b"WAVE" +
              b"fmt " + struct.pack("<IHHIIHH", 16, 1, 1, RATE, RATE, 1, 8) +
              b"data" + struct.pack("<I", declared))
    block = pair * 8192
    out = sys.stdout.buffer
    try:
        out.write(header)
        left = declared
        while left > 0:
            piece = block[:left]
            out.write(piece)
            left -= len(piece)
        out.flush()
    except BrokenPipeError:
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())


if __name__ == "__main__":
    main()
