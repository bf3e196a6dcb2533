#!/usr/bin/env bash
# Cross-builds for Windows x86-64 the libraries that Windows lacks and the
# program needs, OpenSSL 3 and libcurl, both static, from Debian's own source
# packages (nothing prebuilt is downloaded), into a prefix outside the tree:
#
#   $TW_WIN_DEPS_CACHE/cpp-httplib-<key>/  include/, lib/ and lib/pkgconfig/ of
#                                    OpenSSL and libcurl, and cpp-httplib's
#                                    single header (for the tests' server)
#                                    (default cache /var/cache/tarnwick/win-deps)
#   third_party/win-deps.prefix names that prefix (the Windows build reads it)
#
# The key is a hash over the source versions, the cross compiler's version
# and the build recipes, so a prefix is reused while all of them are
# unchanged and a change of any builds a fresh one. Several builds may run it at once (a
# lock); a build that fails leaves no prefix behind.
set -euo pipefail
export LC_ALL=C
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cache="${TW_WIN_DEPS_CACHE:-/var/cache/tarnwick/win-deps}"
host=x86_64-w64-mingw32
jobs="${JOBS:-$(nproc)}"
# shellcheck source=../lib/debsrc.sh
. "$root/scripts/lib/debsrc.sh"

mkdir -p "$cache" "$root/third_party"
exec 9>"$cache/.lock"
flock 9

# A day-old package list is refreshed: the archive drops superseded sources.
if [ -n "$(find "$cache/.apt/.updated" -mmin +1440 2>/dev/null)" ]; then rm -f "$cache/.apt/.updated"; fi
debsrc_init "$cache/.apt"
mapfile -t ssl_versions < <(debsrc_versions openssl)
mapfile -t curl_versions < <(debsrc_versions curl)
mapfile -t httplib_versions < <(debsrc_versions cpp-httplib)
[ "${#ssl_versions[@]}" -gt 0 ] && [ "${#curl_versions[@]}" -gt 0 ] && [ "${#httplib_versions[@]}" -gt 0 ] ||
  { echo "30-windows-deps: the package lists name no openssl, curl or cpp-httplib source" >&2; exit 1; }
compiler=$("$host-gcc-posix" --version | head -1)

# Each library is built by its recipe into a prefix of its own, keyed by a
# hash of its source version, the compiler and the recipe's text (and, for
# libcurl, OpenSSL's key): a change to one recipe rebuilds only what
# depends on it. libcurl's prefix holds OpenSSL too; the build uses it.
recipe_openssl() { # source dir, prefix, staging dir
  (cd "$1" &&
    ./Configure mingw64 no-shared no-tests no-dso no-engine no-module \
      --cross-compile-prefix="$host-" CC=gcc-posix CXX=g++-posix --prefix="$2" --libdir=lib &&
    make -j"$jobs" build_libs &&
    make install_dev DESTDIR="$3")
}
recipe_curl() { # source dir, prefix, staging dir (holding OpenSSL already)
  local ssl="$3$2"
  (cd "$1" &&
    PKG_CONFIG_LIBDIR=/nonexistent PKG_CONFIG_PATH= ./configure --host="$host" \
      CC="$host-gcc-posix" CPPFLAGS="-I$ssl/include" LDFLAGS="-L$ssl/lib" LIBS="-lcrypt32 -lws2_32 -lbcrypt" \
      --prefix="$2" --disable-shared --enable-static --with-openssl="$ssl" \
      --without-zlib --without-brotli --without-zstd --without-nghttp2 --without-libidn2 --without-librtmp \
      --without-libssh2 --without-libpsl --without-libgsasl --disable-ldap --disable-ldaps --disable-rtsp \
      --disable-dict --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smtp \
      --disable-gopher --disable-mqtt --disable-manual --disable-ntlm --enable-threaded-resolver &&
    make -j"$jobs" -C lib &&
    make -C lib install DESTDIR="$3" &&
    make -C include install DESTDIR="$3" &&
    make install-pkgconfigDATA DESTDIR="$3")
}
# The tests' HTTPS server: the source package's single header (Debian's
# binary package splits it into a header and a Linux library).
recipe_cpp-httplib() { # source dir, prefix, staging dir (holding libcurl already)
  install -D -m 0644 "$1/httplib.h" "$3$2/include/httplib.h"
}
key_of() { # name, version, base key
  printf '%s\n' "$1 $2" "$3" "$compiler" "$(declare -f "recipe_$1")" | sha256sum | cut -c1-12
}

# Builds NAME at the newest version the archive serves (it may list newer
# ones that it does not), unless a complete prefix exists for a listed
# version; on top of BASE (a prefix, or empty). Prints the prefix.
build() { # name, base prefix, base key, versions...
  local name="$1" base="$2" base_key="$3"; shift 3
  local v prefix
  for v in "$@"; do
    prefix="$cache/$name-$(key_of "$name" "$v" "$base_key")"
    if [ -f "$prefix/.complete" ]; then echo "$prefix"; return 0; fi
  done
  local work start=$SECONDS
  work=$(mktemp -d "$cache/.building.XXXXXX")
  # shellcheck disable=SC2064
  trap "rm -rf '$work'" EXIT
  for v in "$@"; do
    if debsrc_fetch "$name" "$v" "$work/src" >/dev/null 2>&1; then break; fi
    v=""
  done
  [ -n "$v" ] || { echo "30-windows-deps: no version of the $name source could be fetched" >&2; return 1; }
  prefix="$cache/$name-$(key_of "$name" "$v" "$base_key")"
  echo "30-windows-deps: cross-building $name $v into $prefix" >&2
  mkdir -p "$work/stage$prefix"
  if [ -n "$base" ]; then cp -a "$base/." "$work/stage$prefix/"; rm -f "$work/stage$prefix/.complete"; fi
  local src
  src=$(find "$work/src" -mindepth 1 -maxdepth 1 -type d -name "$name-*" | head -1)
  if ! "recipe_$name" "$src" "$prefix" "$work/stage" >"$work/build.log" 2>&1; then
    tail -40 "$work/build.log" >&2
    echo "30-windows-deps: $name failed" >&2
    return 1
  fi
  # Installed into a staging folder under the final prefix's name, then moved
  # there whole: a prefix exists only once it is complete.
  echo "$name $v" >>"$work/stage$prefix/VERSIONS"
  touch "$work/stage$prefix/.complete"
  rm -rf "$prefix"
  mv "$work/stage$prefix" "$prefix"
  rm -rf "$work"
  trap - EXIT
  echo "30-windows-deps: $name built in $((SECONDS - start)) s" >&2
  echo "$prefix"
}

ssl_prefix=$(build openssl "" "" "${ssl_versions[@]}")
curl_prefix=$(build curl "$ssl_prefix" "$(basename "$ssl_prefix")" "${curl_versions[@]}")
prefix=$(build cpp-httplib "$curl_prefix" "$(basename "$curl_prefix")" "${httplib_versions[@]}")
if [ "$(cat "$root/third_party/win-deps.prefix" 2>/dev/null || true)" != "$prefix" ]; then
  echo "$prefix" >"$root/third_party/win-deps.prefix.tmp"
  mv "$root/third_party/win-deps.prefix.tmp" "$root/third_party/win-deps.prefix"
fi
