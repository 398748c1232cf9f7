#!/usr/bin/env bash
# Usage: batch_test.sh PROGRAM SOURCE_DIR TESTDATA_DIR
# The two recipes for transcribing a folder (doc/batch-transcription.md):
# GNU parallel on this machine, and Dask with a local cluster of worker
# processes. Each must leave the very products that running the program on
# each recording in turn leaves, and a recording that fails must be reported
# without stopping the others.
set -euo pipefail
program=$1 source=$2 data=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir "$work/in" "$work/direct" "$work/parallel"
n=0
for clip in "$data"/speech/*.wav; do
  n=$((n + 1))
  cp "$clip" "$work/in/first$n.wav"
  cp "$clip" "$work/in/second$n.wav"
done
for recording in "$work"/in/*.wav; do
  name=$(basename "$recording" .wav)
  "$program" --transcribe "$recording" --out "$work/direct/$name.txt" >/dev/null
done

parallel --will-cite --jobs 2 "$program" --transcribe {} --out "$work/parallel/{/.}.txt" \
  ::: "$work"/in/*.wav >/dev/null
diff -r "$work/direct" "$work/parallel"

/usr/bin/python3 "$source/tools/transcribe_with_dask.py" --workers 2 --program "$program" \
  "$work/in" "$work/dask" >/dev/null
diff -r "$work/direct" "$work/dask"

# One recording that is no audio among good ones: status 1, the failure
# named on standard error, every other product made.
printf 'not a recording' >"$work/in/broken.wav"
status=0
/usr/bin/python3 "$source/tools/transcribe_with_dask.py" --workers 2 --program "$program" \
  "$work/in" "$work/dask-again" >/dev/null 2>"$work/errors" || status=$?
if [ "$status" -ne 1 ]; then
  echo "a failed recording gave status $status, not 1" >&2
  exit 1
fi
grep -q "broken.wav: failed with status 1" "$work/errors"
rm -f "$work/dask-again/broken.txt"
diff -r "$work/direct" "$work/dask-again"
