#!/usr/bin/env bash
# Fetches the source of the user-space TCP/IP stack (lwIP) from Debian's
# source package into third_party/, where the build compiles it with the
# project's own options and OS glue.
#
# The deb-src entries are derived from this machine's own Debian sources
# (the same URIs, suites and components, type deb-src) and kept in a private
# apt configuration under third_party/.apt: /etc/apt is left untouched and no
# host name is written into the repository. Idempotent: does nothing when the
# unpacked source is already there.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
dest="$root/third_party"
marker="$dest/lwip.dir"   # holds the name of the unpacked folder

if [ -f "$marker" ] && [ -f "$dest/$(cat "$marker")/src/core/tcp.c" ]; then
  exit 0
fi

mkdir -p "$dest"
apt_dir="$dest/.apt"
rm -rf "$apt_dir"
mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/archives/partial"

# deb822 files (*.sources): every stanza that is of type deb becomes deb-src.
out="$apt_dir/sources.list.d/debian-src.sources"
: >"$out"
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  awk '
    function flush() {
      if (isdeb && uris != "" && suites != "") {
        print "Types: deb-src"; print "URIs: " uris; print "Suites: " suites
        if (comps != "") print "Components: " comps
        if (signed != "") print "Signed-By: " signed
        print ""
      }
      isdeb = 0; uris = ""; suites = ""; comps = ""; signed = ""
    }
    /^[ \t]*#/ { next }
    /^[ \t]*$/ { flush(); next }
    /^Types:/ { for (i = 2; i <= NF; i++) if ($i == "deb") isdeb = 1; next }
    /^URIs:/ { sub(/^URIs:[ \t]*/, ""); uris = $0; next }
    /^Suites:/ { sub(/^Suites:[ \t]*/, ""); suites = $0; next }
    /^Components:/ { sub(/^Components:[ \t]*/, ""); comps = $0; next }
    /^Signed-By:/ { sub(/^Signed-By:[ \t]*/, ""); signed = $0; next }
    END { flush() }
  ' "$f" >>"$out"
done
# one-line files (sources.list, *.list): "deb ..." becomes "deb-src ...".
list="$apt_dir/sources.list"
: >"$list"
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] || continue
  sed -n 's/^[ \t]*deb[ \t]/deb-src /p' "$f" >>"$list"
done
if [ ! -s "$out" ] && [ ! -s "$list" ]; then
  echo "20-lwip: no Debian 'deb' entries found in /etc/apt to derive deb-src entries from" >&2
  exit 1
fi

opts=(-o "Dir::Etc::sourcelist=$list" -o "Dir::Etc::sourceparts=$apt_dir/sources.list.d"
      -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache::archives=$apt_dir/archives"
      -o "Dir::Cache::pkgcache=" -o "Dir::Cache::srcpkgcache=" -o "APT::Sandbox::User=root")
echo "20-lwip: fetching lwIP's Debian source package"
apt-get -qq "${opts[@]}" update
before=$(ls -d "$dest"/lwip-*/ 2>/dev/null || true)
(cd "$dest" && apt-get -qq "${opts[@]}" source lwip)
dir=$(cd "$dest" && ls -d lwip-*/ | head -n1)
dir=${dir%/}
[ -n "$dir" ] && [ -f "$dest/$dir/src/core/tcp.c" ] || { echo "20-lwip: source not unpacked" >&2; exit 1; }
echo "$dir" >"$marker"
echo "20-lwip: lwIP source in third_party/$dir"
