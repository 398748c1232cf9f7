#!/usr/bin/env bash
# Redaction throughput and memory from 256 MiB to several GiB: the seeded
# corpus (generate_corpus.py, 256 MiB) and files made of copies of it, each
# redacted from the file and, for the sizes given in PIPED_GIB, through a
# pipe, standard output to /dev/null. Prints wall, user and system time,
# MB/s, peak resident memory and the most temporary disk the run took
# (sampled five times a second). The files are made in WORK (default: a fresh folder in /tmp)
# and deleted afterwards; the largest needs that much free disk.
# Usage: bench/pci_redactor/sizes.sh [GIB...]   (default: 2 8)
#   PROGRAM=path  the executable (default: the release preset, built first)
#   RUNS=n        runs of each (default 3; the best is printed)
#   PIPED_GIB=".." sizes in GiB also run through a pipe (default: none)
#   WORK=folder   where the files go
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
sizes=("$@")
[ ${#sizes[@]} -eq 0 ] && sizes=(2 8)
runs=${RUNS:-3}
program=${PROGRAM:-}
if [ -z "$program" ]; then
  "$root/scripts/build" release >/dev/null
  program="$root/build/release/quillmere_transcriber"
fi
work=${WORK:-$(mktemp -d)}
spill=$(mktemp -d)
trap 'rm -rf "$spill"; [ -z "${WORK:-}" ] && rm -rf "$work"' EXIT
corpus="$work/corpus-256.txt"
[ -f "$corpus" ] || python3 "$root/bench/pci_redactor/generate_corpus.py" "$corpus" --size-mib 256

measure() {  # NAME BYTES COMMAND...: best of RUNS
  local name=$1 bytes=$2 best="" line
  shift 2
  for _ in $(seq "$runs"); do
    local peak=0
    # The spill files have no name: their size is read through the
    # program's open descriptors.
    ( while sleep 0.2; do
        for pid in $(pgrep -f -- "$program --redact"); do
          total=0
          for fd in /proc/"$pid"/fd/*; do
            case $(readlink "$fd" 2>/dev/null) in
              "$spill"/*) total=$((total + $(stat -L -c %s "$fd" 2>/dev/null || echo 0))) ;;
            esac
          done
          echo $((total / 1024))
        done
      done ) >"$spill.du" &
    local sampler=$!
    line=$( { TMPDIR=$spill /usr/bin/time -f '%e %U %S %M' "$@" >/dev/null; } 2>&1 | tail -n 1)
    kill "$sampler" 2>/dev/null || true
    wait "$sampler" 2>/dev/null || true
    peak=$(sort -n "$spill.du" | tail -n 1)
    line="$line ${peak:-0}"
    if [ -z "$best" ] || awk -v a="${line%% *}" -v b="${best%% *}" 'BEGIN { exit !(a < b) }'; then
      best=$line
    fi
  done
  rm -f "$spill.du"
  read -r seconds user sys kib disk <<<"$best"
  awk -v n="$name" -v s="$seconds" -v u="$user" -v y="$sys" -v k="$kib" -v d="$disk" -v b="$bytes" \
    'BEGIN { printf "%-22s %7.2f s (user %6.2f, sys %6.2f) %7.1f MB/s %6.1f MiB RSS %8.1f MiB temporary disk\n", n, s, u, y, b / s / 1e6, k / 1024, d / 1024 }'
}

bytes=$(stat -c %s "$corpus")
measure "file 256 MiB" "$bytes" "$program" --redact "$corpus"
for gib in "${sizes[@]}"; do
  big="$work/corpus-${gib}g.txt"
  for _ in $(seq $((gib * 4))); do cat "$corpus"; done >"$big"
  bytes=$(stat -c %s "$big")
  measure "file $gib GiB" "$bytes" "$program" --redact "$big"
  for piped in ${PIPED_GIB:-}; do
    if [ "$piped" = "$gib" ]; then
      measure "pipe $gib GiB" "$bytes" sh -c 'cat "$1" | "$0" --redact -' "$program" "$big"
    fi
  done
  rm -f "$big"
done
