#!/usr/bin/env bash
# Whole-process comparison of `quillmere_transcriber --redact FILE` with the
# Perl implementation (tests/pci_redactor/redact.pl) on the same seeded
# corpus: throughput and peak resident memory (from /usr/bin/time -v; Debian
# package `time`), after checking that both print the same report.
# Usage: bench/pci_redactor/compare.sh [SIZE_MIB] [RUNS]   (default 256 and 3)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
size_mib=${1:-256}
runs=${2:-3}
if [ ! -x /usr/bin/time ]; then
  echo "/usr/bin/time is missing: add the Debian package 'time' (scripts/install)" >&2
  exit 1
fi

build="$root/build/redact-release"
cmake --preset release -B "$build" >/dev/null
cmake --build "$build" --target quillmere_transcriber -j2 >/dev/null
program="$build/quillmere_transcriber"
peer="$root/tests/pci_redactor/redact.pl"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
corpus="$work/corpus.txt"
python3 "$root/bench/pci_redactor/generate_corpus.py" "$corpus" --size-mib "$size_mib"

# The program prints its 9-line banner before the report; the peer prints the
# report alone.
ours=$("$program" --redact "$corpus" | tail -n +10 | sha256sum)
theirs=$(perl "$peer" "$corpus" | sha256sum)
if [ "$ours" != "$theirs" ]; then
  echo "the reports differ" >&2
  exit 1
fi
echo "reports identical ($(stat -c %s "$corpus") bytes of input)"

for name in program perl; do
  for run in $(seq "$runs"); do
    if [ "$name" = program ]; then
      /usr/bin/time -v "$program" --redact "$corpus" >/dev/null 2>"$work/$name-$run.time"
    else
      /usr/bin/time -v perl "$peer" "$corpus" >/dev/null 2>"$work/$name-$run.time"
    fi
  done
done

python3 - "$work" "$corpus" "$runs" <<'PY'
import os, re, sys
work, corpus, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
size = os.path.getsize(corpus)

def parse(path):
    text = open(path).read()
    clock = re.search(r"Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): (\S+)", text).group(1)
    seconds = 0.0
    for part in clock.split(":"):
        seconds = seconds * 60 + float(part)
    user = float(re.search(r"User time \(seconds\): (\S+)", text).group(1))
    system = float(re.search(r"System time \(seconds\): (\S+)", text).group(1))
    rss = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", text).group(1)) * 1024
    return seconds, user + system, rss

print(f"{'':8} {'best wall s':>11} {'MB/s':>8} {'best cpu s':>10} {'MB/s (cpu)':>10} "
      f"{'peak MiB':>9} {'x input':>8}")
for name in ("program", "perl"):
    results = [parse(f"{work}/{name}-{run}.time") for run in range(1, runs + 1)]
    wall = min(r[0] for r in results)
    cpu = min(r[1] for r in results)
    rss = max(r[2] for r in results)
    print(f"{name:8} {wall:11.2f} {size / wall / 1e6:8.1f} {cpu:10.2f} {size / cpu / 1e6:10.1f} "
          f"{rss / 2**20:9.0f} {rss / size:8.2f}")
PY
