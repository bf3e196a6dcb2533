#!/usr/bin/env bash
# Fetches the WebView2 SDK (NuGet package Microsoft.Web.WebView2) that the
# Windows window is built against, with the system's NuGet client (dotnet),
# pinned to one version and checked against the SHA-256 we keep here, into
# a folder outside the tree:
#
#   $TW_WEBVIEW2_CACHE/<version>/   the unpacked package (build/native/include,
#                                   build/native/x64/WebView2Loader.dll)
#   third_party/webview2.dir        names build/native of it (the build reads it)
#
# Nothing of the package is committed or run at build time: the header is
# compiled in and the loader DLL ships beside the program.
set -euo pipefail
export LC_ALL=C
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cache="${TW_WEBVIEW2_CACHE:-/var/cache/tarnwick/webview2}"
version=1.0.2903.40
sha256=ef128016dd1e51c59178c827ed5b8aa3322c57afa8675d930f8109505542ad74
pkg="$cache/$version/microsoft.web.webview2"

command -v dotnet >/dev/null ||
  { echo "35-webview2-sdk: the Windows window needs the NuGet client (dotnet) to fetch the WebView2 SDK" >&2; exit 1; }

mkdir -p "$cache" "$root/third_party"
exec 9>"$cache/.lock"
flock 9

verified() {
  local nupkg="$pkg/$version/microsoft.web.webview2.$version.nupkg"
  [ -f "$nupkg" ] && [ "$(sha256sum "$nupkg" | cut -d' ' -f1)" = "$sha256" ] &&
    [ -f "$pkg/$version/build/native/include/WebView2.h" ] &&
    [ -f "$pkg/$version/build/native/x64/WebView2Loader.dll" ]
}

if ! verified; then
  rm -rf "$cache/$version"
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  cat >"$work/fetch.csproj" <<XML
<Project Sdk="Microsoft.NET.Sdk">
  <PropertyGroup><TargetFramework>net$(dotnet --version | cut -d. -f1).0</TargetFramework></PropertyGroup>
  <ItemGroup><PackageDownload Include="Microsoft.Web.WebView2" Version="[$version]" /></ItemGroup>
</Project>
XML
  DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 \
    dotnet restore "$work/fetch.csproj" --packages "$cache/$version" >"$work/restore.log" 2>&1 ||
    { cat "$work/restore.log" >&2; echo "35-webview2-sdk: fetching Microsoft.Web.WebView2 $version failed" >&2; exit 1; }
  if ! verified; then
    echo "35-webview2-sdk: Microsoft.Web.WebView2 $version does not match its pinned SHA-256; refusing it" >&2
    rm -rf "$cache/$version"
    exit 1
  fi
fi
echo "$pkg/$version/build/native" >"$root/third_party/webview2.dir"
echo "35-webview2-sdk: Microsoft.Web.WebView2 $version in $pkg/$version"
