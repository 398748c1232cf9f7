# Usage: bash completion_test.sh COMPLETION_FILE
# Calls the completion function as bash would, in a folder of sample files.
source "$1"
cd "$(mktemp -d)" || exit 1
trap 'rm -rf "$PWD"' EXIT
touch a.wav B.WAV notes.txt "two words.txt" wave.mp3
mkdir recordings

status=0
check() {
  local want=$1
  shift
  COMP_WORDS=(quillmere_transcriber "$@")
  COMP_CWORD=$#
  _quillmere_transcriber
  local got
  got=$(printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | paste -sd '|')
  if [ "$got" != "$want" ]; then
    echo "after: $*: got '$got', want '$want'"
    status=1
  fi
}

check '--diarize|--dictate' --di
check '--case-no' --legal x --c
check '--help' --he
check '--srt' --sr
check 'B.WAV|a.wav|recordings' --diarize ''
check 'a.wav' --diarize a
check 'B.WAV|a.wav|notes.txt|recordings|two words.txt|wave.mp3' --redact ''
check 'two words.txt' --medical tw
check 'notes.txt' --srt x.mp4 --out no
check 'wave.mp3' --srt wa
check '' --title ''
check '' --patient-id P
check '--file-id|--format' --diarize a.wav --f
check '--speakers' --diarize a.wav --sp
check 'auto' --diarize a.wav --speakers ''
check 'rttm' --diarize a.wav --format r
check 'json|rttm|srt|timeline|vtt' --format ''
check 'mcp' --transcribe talk.wav --format m
check 'json|mcp|srt|txt|vtt' --transcribe talk.wav --out - --format ''
check '' --file-id ''
check '--transcribe' --tr
check 'wave.mp3' --transcribe wa
check 'recordings' --model ''
exit $status
