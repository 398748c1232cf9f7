#!/usr/bin/env bash
# Whole-process start-up cost: `--help` and `--srt x` against /bin/true.
# Usage: bench/startup/run.sh [RUNS]   (default 500)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
runs=${1:-500}
"$root/scripts/build" release >/dev/null
program="$root/build/release/quillmere_transcriber"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
hyperfine -N --warmup 50 --runs "$runs" --export-json "$work/startup.json" \
  '/bin/true' "$program --help" "$program --srt x" >/dev/null
python3 - "$work/startup.json" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
base = results[0]["median"]
for r in results:
    print(f"{r['command']:<60} median {r['median']*1000:6.2f} ms"
          f"  mean {r['mean']*1000:6.2f} ms  ratio {r['median']/base:4.2f}x")
PY
