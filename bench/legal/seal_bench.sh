#!/usr/bin/env bash
# Seals a 100 MiB witness statement with `--legal FILE` and compares the whole
# run against `openssl dgst -sha256 FILE`, with hyperfine (no shell, output to
# /dev/null). Two statements: plain ASCII, and French text with an accented
# letter every few words (the UTF-8 check of the input file then has work).
#
#   bench/legal/seal_bench.sh [RUNS]        (default 20)
#
# Builds the program with the release preset into $QUILLMERE_BUILD_DIR
# (default build/release). The statement files go to a temporary folder,
# removed afterwards, or to $QUILLMERE_BENCH_DIR when set (kept, and reused
# by later runs).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
runs=${1:-20}
build=${QUILLMERE_BUILD_DIR:-$root/build/release}
cmake --preset release -B "$build" -S "$root" >/dev/null
cmake --build "$build" --target quillmere_transcriber >/dev/null
program=$build/quillmere_transcriber

if [[ -n ${QUILLMERE_BENCH_DIR:-} ]]; then
  work=$QUILLMERE_BENCH_DIR
  mkdir -p "$work"
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi

size=$((100 * 1024 * 1024))
# 100-byte lines, so 100 MiB holds whole lines (and whole characters) only.
ascii_line='The witness stated that the vehicle left the scene at 22:40 and turned north on the ring road.     '
accented_line='Témoin: le véhicule a quitté les lieux à 22h40 — direction nord, périphérique intérieur.  '
make_statement() {
  local path=$1 line=$2
  if [[ $(printf '%s\n' "$line" | wc -c) -ne 100 ]]; then
    echo "line of $(printf '%s\n' "$line" | wc -c) bytes, want 100" >&2
    exit 1
  fi
  if [[ ! -f $path || $(stat -c %s "$path") -ne $size ]]; then
    # yes ends on SIGPIPE once head has its bytes; that is not a failure.
    { yes "$line" || true; } | head -c "$size" >"$path"
  fi
}
make_statement "$work/statement-ascii.txt" "$ascii_line"
make_statement "$work/statement-accented.txt" "$accented_line"

for kind in ascii accented; do
  file=$work/statement-$kind.txt
  # The seal must be right before its speed means anything: the record
  # starts after the 9 banner lines, its covered part ends 8 lines before the
  # end of the output, and the digest is the 4th line from the end.
  "$program" --legal "$file" >"$work/record.txt"
  want=$(tail -n +10 "$work/record.txt" | head -n -8 | sha256sum | cut -c1-64)
  got=$(tail -n 4 "$work/record.txt" | head -n 1)
  rm -f "$work/record.txt"
  if [[ $want != "$got" ]]; then
    echo "seal mismatch for $file: printed $got, sha256sum gives $want" >&2
    exit 1
  fi

  hyperfine -N --warmup 3 --runs "$runs" --export-json "$work/seal-$kind.json" \
    -n "openssl dgst -sha256" "openssl dgst -sha256 $file" \
    -n "quillmere_transcriber --legal" "$program --legal $file" >/dev/null
  python3 - "$kind" "$work/seal-$kind.json" <<'PY'
import json, sys
kind, path = sys.argv[1], sys.argv[2]
openssl, ours = json.load(open(path))["results"]
def cpu(r):
    return (r["user"] + r["system"]) * 1000
print(f"{kind} statement (100 MiB, seal checked with sha256sum):")
for r in (openssl, ours):
    print(f"  {r['command']:<32} median {r['median']*1000:7.1f} ms  "
          f"min {r['min']*1000:7.1f} ms  user+sys {cpu(r):7.1f} ms")
print(f"  ratio: median {ours['median']/openssl['median']:.2f}x, "
      f"min {ours['min']/openssl['min']:.2f}x, user+sys {cpu(ours)/cpu(openssl):.2f}x")
PY
done
