#!/usr/bin/env bash
# Usage: bench/diarizer/stream.sh [RUNS] [BASELINE_PROGRAM]   (default 10 runs)
# Whole-process figures of `--diarize`, side by side in one run:
#  1. builds the optimised program into build/diarize-release and writes the
#     two seeded recordings of generate_wav.py into build/diarize-bench (once);
#  2. times the program (and BASELINE_PROGRAM, another build, when given) and
#     `cat FILE` with hyperfine, reporting the median, and takes each one's peak
#     resident memory from GNU time;
#  3. streams the day-long recording of generate_day.py through a pipe into
#     `--diarize -` (nothing is written to disk) and reports its wall time
#     and peak memory;
#  4. pipes generate_jumps.py (a turn in every window, two million of them)
#     into the program and the baseline and reports their peak memory.
set -euo pipefail
cd "$(dirname "$0")/../.."
runs=${1:-10}
baseline=${2:-}
here=bench/diarizer
data=build/diarize-bench
program=build/diarize-release/quillmere_transcriber
python=/usr/bin/python3

cmake --preset release -B build/diarize-release >/dev/null
cmake --build build/diarize-release --target quillmere_transcriber >/dev/null
if [ ! -f "$data/talk-16k-mono-16bit.wav" ] || [ ! -f "$data/talk-44k-stereo-24bit.wav" ]; then
  "$python" "$here/generate_wav.py" "$data"
fi

echo "| file | program | median wall | hours of audio / s (median) | user + sys (mean) | peak RSS |"
echo "|---|---|---|---|---|---|"
for name in talk-16k-mono-16bit talk-44k-stereo-24bit; do
  wav="$data/$name.wav"
  case $name in
    talk-16k-mono-16bit) hours=1 ;;
    *) hours=0.1666667 ;;
  esac
  commands=(-n program "$program --diarize $wav" -n cat "cat $wav")
  if [ -n "$baseline" ]; then
    cmp -s <("$program" --diarize "$wav") <("$baseline" --diarize "$wav") ||
      { echo "the baseline prints otherwise on $wav" >&2; exit 1; }
    commands+=(-n baseline "$baseline --diarize $wav")
  fi
  hyperfine -N --style none --warmup 2 --runs "$runs" \
    --export-json "$data/$name.stream.json" "${commands[@]}" >/dev/null
  for command in program cat baseline; do
    case $command in
      program) line=("$program" --diarize "$wav") ;;
      cat) line=(cat "$wav") ;;
      baseline) [ -n "$baseline" ] || continue; line=("$baseline" --diarize "$wav") ;;
    esac
    peak_kib=$( { /usr/bin/time -f '%M' "${line[@]}" >/dev/null; } 2>&1 | tail -n 1)
    "$python" - "$data/$name.stream.json" "$command" "$name" "$hours" "$peak_kib" <<'PY'
import json, sys
path, command, name, hours, peak_kib = sys.argv[1:]
result = next(r for r in json.load(open(path))["results"] if r["command"] == command)
median = result["median"]
print(f"| {name} | {command} | {median * 1000:.1f} ms | {float(hours) / median:.1f} | "
      f"{(result['user'] + result['system']) * 1000:.1f} ms | {int(peak_kib) / 1024:.1f} MiB |")
PY
  done
done

echo
echo "Day-long 48 kHz stereo 16-bit recording through a pipe:"
/usr/bin/time -f 'wall %e s, user %U s, sys %S s, peak RSS %M KiB' \
  sh -c "'$python' '$here/generate_day.py' 24 | '$program' --diarize - > '$data/day.out'" 2>&1 |
  tail -n 1
# The time line above covers the generator too; the program's own peak:
{ "$python" "$here/generate_day.py" 24 |
    /usr/bin/time -f 'program alone: peak RSS %M KiB, wall %e s' "$program" --diarize - >/dev/null; } 2>&1 |
  tail -n 1
grep -a "Diarization identified" "$data/day.out"

echo
echo "A pitch jump in every window (40 Hz, 2 million turns) through a pipe:"
for command in program baseline; do
  case $command in
    program) line="$program" ;;
    baseline) [ -n "$baseline" ] || continue; line="$baseline" ;;
  esac
  { "$python" "$here/generate_jumps.py" 2000000 |
      /usr/bin/time -f "$command: peak RSS %M KiB, wall %e s" "$line" --diarize - >/dev/null; } 2>&1 |
    tail -n 1
done
