#!/usr/bin/env bash
# Usage: bench/diarize/speed.sh PROGRAM DIR HOURS
# Joins every dialogue that dialogues.py wrote into DIR into one round, has
# sox repeat it for HOURS hours of 16 kHz mono audio on a pipe, and runs
# `--diarize - --speakers auto` on it under GNU time: wall-clock and CPU
# seconds, the real-time factor, and the peak resident memory. Nothing long
# is written to disk.
set -euo pipefail
program=$1
dir=$2
hours=$3
round="$dir/round.wav"
mapfile -t files < <(ls "$dir"/*.wav | grep -v -e round.wav)
sox "${files[@]}" -r 16000 -c 1 -b 16 "$round"
length=$(soxi -D "$round")
repeats=$(python3 -c "import math; print(max(0, math.ceil($hours * 3600 / $length) - 1))")
seconds=$(python3 -c "print($length * ($repeats + 1))")
report=$(mktemp)
sox "$round" -t wav - repeat "$repeats" 2>/dev/null |
  /usr/bin/time -f '%e %U %S %M' -o "$report" \
    "$program" --diarize - --speakers auto --format rttm --out - 2>/dev/null |
  awk '{n++; s[$8]=1} END {printf "turns %d, speakers %d\n", n, length(s)}'
read -r wall user system peak_kib < "$report"
rm -f "$report"
python3 - "$seconds" "$wall" "$user" "$system" "$peak_kib" <<'EOF'
import sys
audio, wall, user, system, peak = map(float, sys.argv[1:])
print(f"audio {audio / 3600:.2f} h, wall {wall:.1f} s ({audio / wall:.0f}x real time), "
      f"CPU {user + system:.1f} s ({audio / (user + system):.0f}x real time per core), "
      f"peak RSS {peak / 1024:.1f} MiB")
EOF
