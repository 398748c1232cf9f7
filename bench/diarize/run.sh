#!/usr/bin/env bash
# Usage: bench/diarize/run.sh PROGRAM [SEED...]
# For each seed (default 1 to 5): builds the dialogues into
# build/diarize-voices/SEED with dialogues.py and scores the program on them
# with score.sh, with --speakers auto and without --speakers.
set -euo pipefail
here=$(dirname "$0")
program=$1
shift
seeds=("$@")
[ ${#seeds[@]} -eq 0 ] && seeds=(1 2 3 4 5)
for seed in "${seeds[@]}"; do
  dir=build/diarize-voices/$seed
  [ -f "$dir/cases.txt" ] || python3 "$here/dialogues.py" "$dir" "$seed"
  echo "seed $seed, --speakers auto"
  "$here/score.sh" "$program" "$dir" auto
  echo "seed $seed, without --speakers"
  "$here/score.sh" "$program" "$dir" plain
done
