#!/usr/bin/env bash
# Remakes the dialogues of this folder from flite's voices (Debian 12 package
# flite 2.2-5) with sox: each sentence synthesised, trimmed of its silence at
# both ends, placed after a pause of 0.8 s, the whole at 8 kHz, mono, 16-bit.
# Writes NAME.wav and NAME.rttm, the true turns, for each dialogue.
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pause=0.8
sox -n -r 8000 -c 1 -b 16 "$work/pause.wav" trim 0 "$pause"

# dialogue NAME VOICE:TEXT...
dialogue() {
  local name=$1 t=$pause i=0 pieces=("$work/pause.wav")
  shift
  : > "$name.rttm"
  for turn in "$@"; do
    local voice=${turn%%:*} text=${turn#*:}
    flite -voice "$voice" -t "$text" -o "$work/raw.wav"
    sox -D "$work/raw.wav" -r 8000 -c 1 -b 16 "$work/$i.wav" \
      silence 1 0.02 0.3% reverse silence 1 0.02 0.3% reverse norm -3
    local length
    length=$(soxi -D "$work/$i.wav")
    printf 'SPEAKER %s 1 %.3f %.3f <NA> <NA> %s <NA> <NA>\n' "$name" "$t" "$length" "$voice" \
      >> "$name.rttm"
    t=$(echo "$t + $length + $pause" | bc -l)
    pieces+=("$work/$i.wav" "$work/pause.wav")
    i=$((i + 1))
  done
  sox -D "${pieces[@]}" "$name.wav"
}

dialogue two_voices \
  "slt:Shall we meet at noon?" \
  "rms:Noon is fine by the old station." \
  "slt:Then bring the maps with you." \
  "rms:I will bring some coffee too."
dialogue three_voices \
  "awb:The lights in the hall are out again tonight." \
  "slt:Did anyone call the landlord about them yet?" \
  "kal16:I called him this morning before work." \
  "awb:And what did he say about the wiring?" \
  "kal16:He is sending an electrician at four." \
  "slt:Good, then we wait here until he comes."
dialogue one_voice \
  "rms:The bridge is closed until Friday." \
  "rms:We will take the ferry instead." \
  "rms:It leaves every hour from the pier."
