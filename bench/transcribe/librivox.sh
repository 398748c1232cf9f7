#!/usr/bin/env bash
# Usage: bench/transcribe/librivox.sh [PROGRAM]
# Word error rate of --transcribe on the five read-speech clips of Debian's
# pocketsphinx-testdata, clean and with pink noise 15 dB below the speech,
# and the speed on all of them joined and repeated (about four minutes of
# 44.1 kHz stereo). Needs sox; scored by wer.py beside this script.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
program=${1:-$here/../../build/ci/quillmere_transcriber}
clips=/usr/share/pocketsphinx/test/data/librivox
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sed 's/<s> //; s/ <\/s>//' "$clips/transcription" > "$work/ref.txt"

rms() { sox "$1" -n stat 2>&1 | awk '/RMS +amplitude/ {print $3}'; }

# hypotheses FOLDER: one "words (clip)" line per clip, the words as spoken.
hypotheses() {
  for f in "$1"/*.wav; do
    local b
    b=$(basename "$f" .wav)
    "$program" --transcribe "$f" --out "$work/$b.json" >/dev/null 2>&1
    python3 -c 'import json, sys
d = json.load(open(sys.argv[1]))
print(" ".join(w["word"] for s in d["segments"] for w in s["words"]), "(" + sys.argv[2] + ")")' \
      "$work/$b.json" "$b"
  done
}

echo "== clean"
hypotheses "$clips" > "$work/clean.txt"
python3 "$here/wer.py" "$work/ref.txt" "$work/clean.txt"

echo "== pink noise 15 dB below the speech"
mkdir "$work/noisy"
for f in "$clips"/*.wav; do
  sox -n -r 16000 -c 1 -b 16 "$work/n.wav" synth "$(soxi -D "$f")" pinknoise
  gain=$(python3 -c "print($(rms "$f") / $(rms "$work/n.wav") * 10 ** (-15 / 20))")
  sox -m "$f" -v "$gain" "$work/n.wav" -b 16 "$work/noisy/$(basename "$f")" 2>/dev/null
done
hypotheses "$work/noisy" > "$work/noisy.txt"
python3 "$here/wer.py" "$work/ref.txt" "$work/noisy.txt"

echo "== speed"
files=()
for _ in $(seq 10); do files+=("$clips"/*.wav); done
sox "${files[@]}" -r 44100 -c 2 "$work/long.wav"
echo "audio: $(soxi -D "$work/long.wav") s"
/usr/bin/time -f '%e s wall, %U s user, %S s system, %M KiB peak' \
  "$program" --transcribe "$work/long.wav" --out "$work/long.txt" 2>&1 >/dev/null | tail -1
