#!/usr/bin/env bash
# Usage: bench/diarize/score.sh PROGRAM DIR [SPEAKERS]
# Diarizes every case that dialogues.py wrote into DIR with
# `--diarize CASE.wav --speakers SPEAKERS` (default auto; "plain" leaves
# --speakers out, for the turns by pitch jumps), scores the RTTM
# against the reference with NIST md-eval (collar 0.25 s) and prints, per
# case, the diarization error rate and the speakers found and true.
set -euo pipefail
program=$1
dir=$2
speakers=${3:-auto}
md_eval=/usr/lib/sctk/bin/md-eval.pl
printf '%-14s %8s %6s %6s\n' case DER found true
while read -r case truth; do
  hyp="$dir/$case.$speakers.hyp.rttm"
  option=(--speakers "$speakers")
  [ "$speakers" = plain ] && option=()
  "$program" --diarize "$dir/$case.wav" "${option[@]}" --format rttm \
    --file-id "$case" --out "$hyp" >/dev/null
  der=$(perl "$md_eval" -c 0.25 -r "$dir/$case.rttm" -s "$hyp" 2>/dev/null |
    sed -n 's/.*OVERALL SPEAKER DIARIZATION ERROR = \([0-9.]*\) percent.*/\1/p')
  found=$(awk '{print $8}' "$hyp" | sort -u | wc -l)
  printf '%-14s %7s%% %6s %6s\n' "$case" "$der" "$found" "$truth"
done < "$dir/cases.txt"
