#!/usr/bin/env bash
# Fetches the source of the user-space TCP/IP stack (lwIP) from Debian's
# source package into third_party/, and makes the copy the build compiles:
# the pristine source with our patch series (patches/lwip/*.patch, applied in
# name order) on top.
#
#   third_party/lwip.src              names the pristine unpacked folder
#   third_party/<pristine>-tw-<hash>/ the patched copy; <hash> is taken over
#                                     the patch files (names and contents)
#   third_party/lwip.dir              names the patched copy (the build reads it)
#
# The deb-src entries are derived from this machine's own Debian sources
# (the same URIs, suites and components, type deb-src) and kept in a private
# apt configuration under third_party/.apt: /etc/apt is left untouched and no
# host name is written into the repository.
#
# Idempotent: fetches only when the pristine source is missing, patches only
# when no copy for the current patch set exists. Changing, adding or removing
# a patch gives a new hash, hence a new copy and a new lwip.dir (the build
# notices and re-configures). Several builds may run it at once (a lock).
set -euo pipefail
export LC_ALL=C
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
dest="$root/third_party"
patches="$root/patches/lwip"
marker="$dest/lwip.dir"
src_marker="$dest/lwip.src"

mkdir -p "$dest"
exec 9>"$dest/.lwip.lock"
flock 9

# The hash of the patch set: sha256sum's lines for the patch files in name
# order, hashed again (src/netstack/CMakeLists.txt computes the same).
patch_set_hash() {
  local list=""
  if compgen -G "$patches/*.patch" >/dev/null; then
    list=$(cd "$patches" && sha256sum -- *.patch)
    list+=$'\n'
  fi
  printf '%s' "$list" | sha256sum | cut -c1-12
}

# ---- the pristine source ----
pristine=""
if [ -f "$src_marker" ] && [ -f "$dest/$(cat "$src_marker")/src/core/tcp.c" ]; then
  pristine=$(cat "$src_marker")
else
  # unpacked earlier (by a version of this script that kept no lwip.src)?
  for d in "$dest"/lwip-*/; do
    d=$(basename "$d")
    case "$d" in *-tw-*) continue ;; esac
    if [ -f "$dest/$d/src/core/tcp.c" ]; then pristine=$d; break; fi
  done
fi

if [ -z "$pristine" ]; then
  # shellcheck source=../lib/debsrc.sh
  . "$root/scripts/lib/debsrc.sh"
  rm -rf "$dest/.apt"
  debsrc_init "$dest/.apt"
  echo "20-lwip: fetching lwIP's Debian source package"
  (cd "$dest" && apt-get -qq "${DEBSRC_OPTS[@]}" source lwip)
  for d in "$dest"/lwip-*/; do
    d=$(basename "$d")
    case "$d" in *-tw-*) continue ;; esac
    if [ -f "$dest/$d/src/core/tcp.c" ]; then pristine=$d; break; fi
  done
  [ -n "$pristine" ] || { echo "20-lwip: source not unpacked" >&2; exit 1; }
  echo "20-lwip: lwIP source in third_party/$pristine"
fi
[ "$(cat "$src_marker" 2>/dev/null || true)" = "$pristine" ] || echo "$pristine" >"$src_marker"

# ---- the patched copy ----
name="$pristine-tw-$(patch_set_hash)"
if [ ! -f "$dest/$name/.tw-patched" ]; then
  work=$(mktemp -d "$dest/.lwip-patching.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  cp -a "$dest/$pristine/." "$work/"
  rm -rf "$work/.pc"
  applied=()
  if compgen -G "$patches/*.patch" >/dev/null; then
    for p in "$patches"/*.patch; do
      if ! patch -p1 -d "$work" --batch --forward --no-backup-if-mismatch --quiet <"$p"; then
        echo "20-lwip: patch $(basename "$p") does not apply to $pristine" >&2
        exit 1
      fi
      applied+=("$(basename "$p")")
    done
  fi
  printf '%s\n' "${applied[@]}" >"$work/.tw-patched"
  rm -rf "${dest:?}/$name"
  mv "$work" "$dest/$name"
  trap - EXIT
  echo "20-lwip: patched lwIP in third_party/$name (${#applied[@]} patches)"
fi
if [ "$(cat "$marker" 2>/dev/null || true)" != "$name" ]; then
  echo "$name" >"$marker.tmp"
  mv "$marker.tmp" "$marker"
fi
