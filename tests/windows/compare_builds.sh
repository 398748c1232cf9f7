#!/usr/bin/env bash
# Usage: compare_builds.sh LINUX_PROGRAM WINDOWS_PROGRAM WINE TESTDATA_DIR [MODEL_DIR]
# Runs the Linux build and the Windows build (under Wine) with the same
# arguments in the same kind of folder, over every mode's demonstration input
# and a table of input files, and fails unless standard output, standard
# error, the exit status and every file written are the same bytes. With a
# speech model, the recordings are transcribed by both too.
set -euo pipefail
linux=$1 windows=$2 wine=$3 data=$4 model=${5:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export WINEDEBUG=-all TZ=UTC

inputs=$work/inputs
mkdir -p "$inputs"
cp "$data"/redaction/*.json "$data/README.md" "$data"/wav/*.wav "$inputs/"
printf 'Patient reports fever and dry cough, BP normal.\r\nPrescribed paracetamol.\r\n' \
  >"$inputs/crlf.txt"
printf 'My card is 4111 1111 1111 1111 and CVV: 123. Aadhaar 2345 6789 0123, PAN ABCDE1234F.\n' \
  >"$inputs/card.txt"
printf 'Decided to ship in May. John will draft the plan by Friday.\nAction: Mary to review.\n' \
  >"$inputs/café ✓ minutes.txt"
printf '\xef\xbb\xbfWitness saw the car\x1a at noon.\n' >"$inputs/bom and eof byte.txt"
printf 'not utf-8: \xff\xfe\n' >"$inputs/latin1.txt"
: >"$inputs/empty.txt"

cases=(
  ""
  "--help"
  "--no-such-option"
  "--srt talk.mp4"
  "--vtt talk.mp4"
  "--srt talk.mp4 --out out.srt"
  "--srt"
  "--medical"
  "--medical inputs/crlf.txt --patient-id PAT-7"
  "--legal"
  "--legal inputs/crlf.txt --case-no 12"
  "--legal inputs/bom+and+eof+byte.txt"
  "--minutes"
  "--minutes inputs/café+✓+minutes.txt --title Q4"
  "--redact"
  "--redact inputs/card.txt"
  "--redact inputs/test_card_numbers.json"
  "--redact inputs/india_id_test_values.json"
  "--redact inputs/README.md"
  "--redact inputs/latin1.txt"
  "--redact inputs/empty.txt"
  "--redact inputs/no-such-file.txt"
  "--diarize"
  "--diarize inputs/no-such-file.wav"
  "--diarize inputs/card.txt"
  "--dictate"
  "--mcp"
)
for wav in "$inputs"/*.wav; do
  cases+=("--diarize inputs/$(basename "$wav")")
done
if [ -n "$model" ]; then
  # Both programs get the same model by the same relative name, so that the
  # status line naming it is the same too.
  ln -s "$model" "$work/model"
  mkdir -p "$inputs/speech"
  cp "$data"/speech/*.wav "$inputs/speech/"
  m="--model ../../model"
  for wav in "$inputs"/speech/*.wav; do
    cases+=("--transcribe inputs/speech/$(basename "$wav") $m")
  done
  clip="inputs/speech/sense_and_sensibility_01_austen_64kb-0870.wav"
  cases+=(
    "--transcribe $clip $m --out t.srt"
    "--transcribe $clip $m --out t.vtt"
    "--transcribe $clip $m --out t.json"
    "--transcribe $clip $m --out - --format mcp"
    "--transcribe inputs/no-such-file.wav $m"
    "--transcribe $clip --model no-model-here"
  )
fi

# Runs one build in a fresh folder holding the inputs. "+" in an argument
# stands for a space, so that file names with spaces fit the table.
run() {
  local folder=$1
  shift
  mkdir -p "$folder"
  cp -r "$inputs" "$folder/inputs"
  local args=()
  for a in $case_args; do args+=("${a//+/ }"); done
  (cd "$folder" && "$@" "${args[@]}" </dev/null >"$work/out" 2>"$work/err"; echo $? >"$work/status") || true
  mkdir -p "$folder.result"
  mv "$work/out" "$work/err" "$work/status" "$folder.result/"
}

failures=0
n=0
for case_args in "${cases[@]}"; do
  n=$((n + 1))
  run "$work/linux/$n" "$linux"
  run "$work/windows/$n" "$wine" "$windows"
  if ! diff -r "$work/linux/$n.result" "$work/windows/$n.result" >"$work/diff" ||
     ! diff -r "$work/linux/$n" "$work/windows/$n" >>"$work/diff"; then
    echo "DIFFERENT: quillmere_transcriber $case_args"
    head -c 4000 "$work/diff"
    failures=$((failures + 1))
  fi
done
echo "$n runs compared, $failures different"
[ "$failures" -eq 0 ]
