#!/usr/bin/env bash
# Usage: bench/diarizer/compare.sh [RUNS]   (default: 10 timed runs each)
# Whole-process comparison of `--diarize` with the numpy peer on the two
# seeded benchmark recordings:
#  1. builds the optimised program into build/diarize-release;
#  2. writes the recordings into build/diarize-bench (once; same seed, same
#     bytes);
#  3. checks that the peer prints exactly what the program prints after its
#     banner, so both do the same work;
#  4. times both, and `cat` of the file for scale, with hyperfine, and takes
#     each one's peak resident memory from GNU time;
#  5. prints hours of audio per second of wall time and of CPU time (the
#     machine may be shared), and peak memory.
set -euo pipefail
cd "$(dirname "$0")/../.."
runs=${1:-10}
here=bench/diarizer
data=build/diarize-bench
program=build/diarize-release/quillmere_transcriber
# Debian's numpy is installed for the system interpreter, whatever python3
# comes first on PATH.
python=/usr/bin/python3

scripts/install
cmake --preset release -B build/diarize-release >/dev/null
cmake --build build/diarize-release --target quillmere_transcriber >/dev/null
if [ ! -f "$data/talk-16k-mono-16bit.wav" ] || [ ! -f "$data/talk-44k-stereo-24bit.wav" ]; then
  "$python" "$here/generate_wav.py" "$data"
fi

banner_lines=9
results=()
for name in talk-16k-mono-16bit talk-44k-stereo-24bit; do
  wav="$data/$name.wav"
  if ! cmp -s <("$program" --diarize "$wav" | tail -n +$((banner_lines + 1))) \
              <("$python" "$here/diarize_numpy.py" "$wav"); then
    echo "the numpy peer and the program disagree on $wav" >&2
    exit 1
  fi
  hyperfine --style basic --warmup 2 --runs "$runs" --export-json "$data/$name.json" \
    -n quillmere "$program --diarize $wav" \
    -n numpy "$python $here/diarize_numpy.py $wav" \
    -n cat "cat $wav" >&2
  for command in quillmere numpy cat; do
    case $command in
      quillmere) line=("$program" --diarize "$wav") ;;
      numpy) line=("$python" "$here/diarize_numpy.py" "$wav") ;;
      cat) line=(cat "$wav") ;;
    esac
    peak_kib=$( { /usr/bin/time -f '%M' "${line[@]}" >/dev/null; } 2>&1 | tail -n 1)
    results+=("$name $command $peak_kib")
  done
done

"$python" - "$data" "${results[@]}" <<'PY'
import json, sys
data = sys.argv[1]
audio = {  # seconds of audio, samples (all channels)
    "talk-16k-mono-16bit": (3600, 3600 * 16000),
    "talk-44k-stereo-24bit": (600, 600 * 44100 * 2),
}
print("| file | program | wall time (mean ± sd) | hours of audio / s of wall | "
      "CPU user+sys | hours of audio / s of CPU | peak RSS | peak RSS - 4 B/sample |")
print("|---|---|---|---|---|---|---|---|")
for entry in sys.argv[2:]:
    name, command, peak_kib = entry.split()
    seconds, samples = audio[name]
    runs = json.load(open(f"{data}/{name}.json"))["results"]
    result = next(r for r in runs if r["command"] == command)
    mean, stddev = result["mean"], result["stddev"]
    cpu = result["user"] + result["system"]
    peak = int(peak_kib) * 1024
    over = peak - 4 * samples
    print(f"| {name} | {command} | {mean * 1000:.1f} ms ± {stddev * 1000:.1f} | "
          f"{seconds / 3600 / mean:.2f} | {cpu * 1000:.1f} ms | {seconds / 3600 / cpu:.2f} | "
          f"{peak / 2**20:.1f} MiB | {over / 2**20:+.1f} MiB |")
PY
