# Bash completion for quillmere_transcriber: options, WAV files after
# --diarize, folders after --model, file names where a mode or --out takes a
# path, the names --format takes.

_quillmere_transcriber() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local prev=
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  COMPREPLY=()

  case $prev in
    --diarize)
      # Folders too, so that a path can be completed step by step.
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -d -- "$cur"; compgen -f -X '!*.[wW][aA][vV]' -- "$cur")
      return 0
      ;;
    --srt | --vtt | --medical | --legal | --minutes | --redact | --out | --transcribe)
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      return 0
      ;;
    --format)
      local names="rttm json vtt srt timeline"
      [[ " ${COMP_WORDS[*]} " == *" --transcribe "* ]] && names="txt srt vtt json mcp"
      mapfile -t COMPREPLY < <(compgen -W "$names" -- "$cur")
      return 0
      ;;
    --model)
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -d -- "$cur")
      return 0
      ;;
    --speakers)
      mapfile -t COMPREPLY < <(compgen -W "auto" -- "$cur")
      return 0
      ;;
    --patient-id | --case-no | --title | --file-id)
      return 0
      ;;
  esac

  local options="--srt --vtt --medical --legal --minutes --redact --diarize
    --dictate --mcp --transcribe --model --out --format --file-id --speakers --patient-id
    --case-no --title -h --help -V --version"
  mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
  return 0
}

complete -F _quillmere_transcriber quillmere_transcriber
