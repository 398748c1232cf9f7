#!/usr/bin/env bash
# Usage: install_test.sh CMAKE BUILD_DIR VERSION
# Installs the build into a fresh prefix and checks the tree it gives.
set -euo pipefail
cmake=$1 build=$2 version=$3
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

"$cmake" --install "$build" --prefix "$prefix" >/dev/null

status=0
for file in bin/quillmere_transcriber share/man/man1/quillmere_transcriber.1 \
  share/bash-completion/completions/quillmere_transcriber \
  share/doc/quillmere_transcriber/README.md share/doc/quillmere_transcriber/LICENSE; do
  [ -f "$prefix/$file" ] || { echo "missing: $file"; status=1; }
done
[ -x "$prefix/bin/quillmere_transcriber" ] || { echo "not executable"; status=1; }

got=$(cd "$prefix" && "$prefix/bin/quillmere_transcriber" --version)
want="quillmere_transcriber $version"
[ "$got" = "$want" ] || { echo "--version: '$got', want '$want'"; status=1; }
exit $status
