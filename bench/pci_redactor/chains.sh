#!/usr/bin/env bash
# Redaction of texts without a place to cut: chains of would-be matches, each
# overlapping the next, piped in, SIZE_MIB each (default 1024). Prints wall
# time, MB/s and peak resident memory for each; nothing is kept on disk but
# what the run itself spills.
# Usage: bench/pci_redactor/chains.sh [SIZE_MIB] [PROGRAM]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
size_mib=${1:-1024}
program=${2:-}
if [ -z "$program" ]; then
  "$root/scripts/build" release >/dev/null
  program="$root/build/release/quillmere_transcriber"
fi
chain() {  # NAME HEAD STRETCH TAIL: HEAD, then STRETCH repeated to SIZE_MIB, then TAIL
  python3 - "$size_mib" "$2" "$3" "$4" <<'PY'
import sys
size = int(sys.argv[1]) << 20
head, stretch, tail = (a.encode().decode("unicode_escape").encode() for a in sys.argv[2:5])
block = stretch * max(1, (1 << 20) // len(stretch))
out = sys.stdout.buffer
out.write(head)
written = len(head)
while written < size:
    out.write(block)
    written += len(block)
out.write(tail)
PY
}
run() {  # NAME HEAD STRETCH TAIL
  local stats
  stats=$( { chain "$@" | /usr/bin/time -f '%e %M' "$program" --redact - >/dev/null; } 2>&1 | tail -n 1)
  read -r seconds kib <<<"$stats"
  python3 - "$1" "$seconds" "$kib" "$size_mib" <<'PY'
import sys
name, seconds, kib, size_mib = sys.argv[1], float(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
rate = (size_mib << 20) / seconds / 1e6 if seconds > 0 else float("inf")
print(f"{name:<34} {seconds:7.2f} s {rate:7.1f} MB/s {kib / 1024:7.1f} MiB")
PY
}
run "digit groups" "" "1234 " "end."
run "card groups" "" "4111 1111 1111 1111 " "end."
run "keywords" "" "cvv " "123."
run "keyword, blanks, code" "cvv" " " "123."
run "keyword, mixed blanks, no code" "pin is" "\\t \\u3000" "12."
