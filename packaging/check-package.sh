#!/bin/bash
# Builds the .deb from a build tree into a folder of its own and checks it
# the way Debian and software centres would: lintian with no error or
# warning, the AppStream metainfo, the desktop entry and the manual pages.
# Usage: check-package.sh <build dir>
set -euo pipefail
build=${1:?usage: check-package.sh <build dir>}
src=$(cd "$(dirname "$0")/.." && pwd)
for tool in cpack lintian appstreamcli desktop-file-validate man; do
  command -v "$tool" >/dev/null || { echo "check-package: $tool is missing (scripts/packages.d/packaging.txt)" >&2; exit 1; }
done
[ -x "$build/bin/tarnwick-connect" ] || { echo "check-package: build tarnwick-connect first" >&2; exit 1; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
(cd "$build" && cpack -G DEB -B "$out" >"$out/cpack.log" 2>&1) || { cat "$out/cpack.log" >&2; exit 1; }
deb=$(ls "$out"/tarnwick-connect_*.deb)
# Root runs are fine here: lintian only reads the package.
lintian --allow-root --fail-on error,warning "$deb"
appstreamcli validate --no-net "$src/packaging/dk.tarnwick.connect.metainfo.xml"
desktop-file-validate "$src/packaging/tarnwick-connect.desktop"
for page in "$src"/packaging/man/*.1; do
  warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || { echo "check-package: $page: $warnings" >&2; exit 1; }
done
# What the package must hold beside the program.
listing=$(dpkg-deb -c "$deb")
for want in usr/share/doc/tarnwick-connect/copyright usr/share/doc/tarnwick-connect/changelog.gz \
            usr/share/man/man1/tarnwick-connect.1.gz usr/share/metainfo/dk.tarnwick.connect.metainfo.xml; do
  grep -q " \./$want\$" <<<"$listing" || { echo "check-package: $want missing from the package" >&2; exit 1; }
done
echo "check-package: $(basename "$deb") is clean"
