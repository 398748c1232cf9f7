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

# The README's links to the documentation pages must work where it is
# installed, not only in the source tree.
docdir=$prefix/share/doc/quillmere_transcriber
pages=$(grep -o '](doc/[^)#]*\.md' "$docdir/README.md" | cut -c3- | sort -u || true)
[ -n "$pages" ] || { echo "README.md links no page under doc/"; status=1; }
for page in $pages; do
  [ -f "$docdir/$page" ] || { echo "missing: $page, linked from README.md"; status=1; }
done

got=$(cd "$prefix" && "$prefix/bin/quillmere_transcriber" --version)
want="quillmere_transcriber $version"
[ "$got" = "$want" ] || { echo "--version: '$got', want '$want'"; status=1; }
exit $status
