#!/usr/bin/env bash
# Throughput and peak resident memory of the text modes on large inputs, from
# a file and from a pipe (/usr/bin/time -v; Debian package `time`): redaction
# of the seeded mixed corpus, the clinical note and the minutes of a
# keyword-free dictation (the worst case: the keyword scan runs to the end),
# and the seal of a statement.
#
#   bench/text_modes/run.sh [SIZE_MIB] [RUNS] [MODES...]   (default 256 3, all modes)
#
# With QUILLMERE_BASELINE=PROGRAM, each run of the program is followed by the
# same run of that other build (main's, say), reported beside it as
# "NAME@base".
#
# Inputs of more than the corpus are the corpus repeated, made on the fly
# through a pipe, so no file of that size is written; the redacted text of a
# pipe input still goes to a temporary file (about the input's size, in
# $TMPDIR). Check `df -h` first for large sizes.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
size_mib=${1:-256}
runs=${2:-3}
shift 2 || true
modes=("$@")
[ ${#modes[@]} -gt 0 ] || modes=(--redact --medical --minutes --legal)

build="$root/build/text-modes-release"
cmake --preset release -B "$build" >/dev/null
cmake --build "$build" --target quillmere_transcriber -j2 >/dev/null
program="$build/quillmere_transcriber"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
corpus_mib=$(( size_mib < 256 ? size_mib : 256 ))
python3 "$root/bench/pci_redactor/generate_corpus.py" "$work/mixed.txt" --size-mib "$corpus_mib"
# Dictation without any of the formatters' keywords.
{ yes 'The patient was seen in clinic today and the notes were read back to the room.' || true; } |
  head -c $((corpus_mib << 20)) >"$work/plain.txt"
repeats=$(( (size_mib + corpus_mib - 1) / corpus_mib ))

measure_one() {  # PROGRAM SUFFIX NAME INPUT-FILE ARGS...
  local program=$1 suffix=$2 name=$3 input=$4
  shift 4
  if [ "$repeats" -eq 1 ]; then
    /usr/bin/time -v "$program" "$@" "$input" >/dev/null 2>"$work/$name$suffix.$run.time"
    /usr/bin/time -v "$program" "$@" - <"$input" >/dev/null \
      2>"$work/$name-pipe$suffix.$run.time"
  else
    for _ in $(seq "$repeats"); do cat "$input"; done |
      /usr/bin/time -v "$program" "$@" - >/dev/null 2>"$work/$name-pipe$suffix.$run.time"
  fi
}

measure() {  # NAME INPUT-FILE ARGS...
  local name=$1
  shift
  for run in $(seq "$runs"); do
    measure_one "$program" "" "$name" "$@"
    if [ -n "${QUILLMERE_BASELINE:-}" ]; then
      measure_one "$QUILLMERE_BASELINE" "@base" "$name" "$@"
    fi
  done
}

for mode in "${modes[@]}"; do
  case $mode in
    --redact) measure redact "$work/mixed.txt" --redact ;;
    --medical) measure medical "$work/plain.txt" --medical ;;
    --minutes) measure minutes "$work/plain.txt" --minutes ;;
    --legal) measure legal "$work/mixed.txt" --legal ;;
  esac
done

python3 - "$work" "$((size_mib << 20))" <<'PY'
import glob, os, re, statistics, sys
work, size = sys.argv[1], int(sys.argv[2])
names = sorted({os.path.basename(p).split(".")[0] for p in glob.glob(f"{work}/*.time")})
for name in names:
    walls, cpus, rsss = [], [], []
    for path in glob.glob(f"{work}/{name}.*.time"):
        text = open(path).read()
        clock = re.search(r"Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): (\S+)", text).group(1)
        seconds = 0.0
        for part in clock.split(":"):
            seconds = seconds * 60 + float(part)
        walls.append(seconds)
        cpus.append(sum(float(re.search(rf"{kind} time \(seconds\): (\S+)", text).group(1))
                        for kind in ("User", "System")))
        rsss.append(int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", text).group(1)))
    wall = statistics.median(walls)
    print(f"{name:<19} {size / 2**20:8.0f} MiB  median {wall:7.2f} s  {size / wall / 1e6:7.0f} MB/s"
          f"  user+sys {statistics.median(cpus):7.2f} s  peak RSS {max(rsss) / 1024:6.1f} MiB")
PY
