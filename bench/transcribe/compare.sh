#!/usr/bin/env bash
# Usage: bench/transcribe/compare.sh [PROGRAM]
# --transcribe beside pocketsphinx_continuous with its defaults, on the same
# audio in one run:
#   - the five read-speech clips of Debian's pocketsphinx-testdata;
#   - ten ordinary sentences read by each flite voice (slt, rms, awb, kal16),
#     one recording per voice with 0.7 s pauses;
#   - the same recordings with pink noise about 15 dB below the speech;
#   - speed (CPU seconds per audio second) and peak memory of both on the
#     clips joined and repeated.
# The ten sentences are drawn from sentences.txt by SEED (default 1), so that
# a change can be checked on sentences it was not tried on: SEED=7 compare.sh.
# Word error rate by wer.py beside this script (the counts sclite gives),
# text lower-cased without punctuation. Needs sox, flite and the Debian
# package pocketsphinx (for pocketsphinx_continuous).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
program=${1:-$here/../../build/ci/quillmere_transcriber}
seed=${SEED:-1}
clips=/usr/share/pocketsphinx/test/data/librivox
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

rms() { sox "$1" -n stat 2>&1 | awk '/RMS +amplitude/ {print $3}'; }

# ours FILE ID: "words (ID)", the words as spoken.
ours() {
  "$program" --transcribe "$1" --out "$work/ours.json" >/dev/null 2>&1
  python3 -c 'import json, sys
d = json.load(open(sys.argv[1]))
print(" ".join(w["word"] for s in d["segments"] for w in s["words"]), "(" + sys.argv[2] + ")")' \
    "$work/ours.json" "$2"
}

# tool FILE ID: the same from pocketsphinx_continuous, one line per utterance
# it found, joined.
tool() {
  local words
  words=$(pocketsphinx_continuous -infile "$1" -logfn /dev/null 2>/dev/null | tr '\n' ' ')
  echo "$words ($2)"
}

# score NAME SET: WER of both on the recordings listed in SET/ids.
score() {
  local set=$2
  : > "$set/ours.txt"
  : > "$set/tool.txt"
  while read -r id; do
    ours "$set/$id.wav" "$id" >> "$set/ours.txt"
    tool "$set/$id.wav" "$id" >> "$set/tool.txt"
  done < "$set/ids"
  echo "== $1: this program"
  python3 "$here/wer.py" "$set/ref.txt" "$set/ours.txt"
  echo "== $1: pocketsphinx_continuous"
  python3 "$here/wer.py" "$set/ref.txt" "$set/tool.txt"
}

# add_noise IN OUT: pink noise 15 dB below the RMS level of IN.
add_noise() {
  sox -n -r 16000 -c 1 -b 16 "$work/n.wav" synth "$(soxi -D "$1")" pinknoise
  local gain
  gain=$(python3 -c "print($(rms "$1") / $(rms "$work/n.wav") * 10 ** (-15 / 20))")
  sox -m "$1" -v "$gain" "$work/n.wav" -b 16 "$2" 2>/dev/null
}

# The five clips.
mkdir -p "$work/clips"
sed 's/<s> //; s/ <\/s>//' "$clips/transcription" > "$work/clips/ref.txt"
for f in "$clips"/*.wav; do
  cp "$f" "$work/clips/"
  basename "$f" .wav >> "$work/clips/ids"
done

# The flite recordings: the same ten sentences for every voice.
mkdir -p "$work/flite" "$work/noisy"
shuf -n 10 --random-source=<(yes "$seed") "$here/sentences.txt" > "$work/sentences"
sox -n -r 16000 -c 1 -b 16 "$work/pause.wav" trim 0 0.7
for voice in slt rms awb kal16; do
  parts=("$work/pause.wav")
  i=0
  while read -r sentence; do
    i=$((i + 1))
    flite -voice "$voice" -t "$sentence" -o "$work/s$i.raw.wav"
    sox "$work/s$i.raw.wav" -r 16000 -c 1 -b 16 "$work/s$i.wav"
    parts+=("$work/s$i.wav" "$work/pause.wav")
  done < "$work/sentences"
  sox "${parts[@]}" "$work/flite/$voice.wav"
  add_noise "$work/flite/$voice.wav" "$work/noisy/$voice.wav"
  echo "$(tr '\n' ' ' < "$work/sentences")($voice)" >> "$work/flite/ref.txt"
  echo "$voice" >> "$work/flite/ids"
done
cp "$work/flite/ref.txt" "$work/flite/ids" "$work/noisy/"

echo "sentences (SEED=$seed):"
sed 's/^/  /' "$work/sentences"
score "testdata clips" "$work/clips"
score "flite voices, clean" "$work/flite"
score "flite voices, pink noise 15 dB below" "$work/noisy"

echo "== speed and memory (user CPU time; the machine may be shared)"
files=()
for _ in $(seq 10); do files+=("$clips"/*.wav); done
sox "${files[@]}" "$work/long.wav"
seconds=$(soxi -D "$work/long.wav")
echo "audio: $seconds s"
measure() {
  /usr/bin/time -f '%U %e %M' -o "$work/time" "$@" >/dev/null 2>&1
  read -r user wall peak < "$work/time"
  python3 -c "import sys
a, u, w, m = map(float, sys.argv[1:])
print(f'{u:.1f} s user, {w:.1f} s wall, {a / u:.1f} s of audio per CPU second, '
      f'{a / w:.1f}x real time, {m / 1024:.0f} MiB peak')" "$seconds" "$user" "$wall" "$peak"
}
echo -n "this program:            "
measure "$program" --transcribe "$work/long.wav" --out "$work/long.txt"
echo -n "pocketsphinx_continuous: "
measure pocketsphinx_continuous -infile "$work/long.wav" -logfn /dev/null
