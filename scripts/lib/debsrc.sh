# Sourced by set-up steps that build from Debian's source packages.
#
# debsrc_init DIR: makes a private apt configuration under DIR whose deb-src
# entries are derived from this machine's own Debian sources (the same URIs,
# suites and components, type deb-src), runs apt-get update on it once, and
# fills the array DEBSRC_OPTS with the apt options that use it. /etc/apt is
# left untouched and no host name is written into the repository.
#
# debsrc_versions NAME: the versions of source package NAME that the lists
# name, newest first (an archive may list a version it does not serve).
# debsrc_fetch NAME VERSION DEST: unpacks that version into DEST.

debsrc_init() {
  local apt_dir="$1"
  mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/archives/partial"
  DEBSRC_OPTS=(-o "Dir::Etc::sourcelist=$apt_dir/sources.list" -o "Dir::Etc::sourceparts=$apt_dir/sources.list.d"
               -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache::archives=$apt_dir/archives"
               -o "Dir::Cache::pkgcache=" -o "Dir::Cache::srcpkgcache=" -o "APT::Sandbox::User=root")
  if [ -f "$apt_dir/.updated" ]; then return 0; fi

  # deb822 files (*.sources): every stanza that is of type deb becomes deb-src.
  local out="$apt_dir/sources.list.d/debian-src.sources" f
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
  local list="$apt_dir/sources.list"
  : >"$list"
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    sed -n 's/^[ \t]*deb[ \t]/deb-src /p' "$f" >>"$list"
  done
  if [ ! -s "$out" ] && [ ! -s "$list" ]; then
    echo "debsrc: no Debian 'deb' entries found in /etc/apt to derive deb-src entries from" >&2
    return 1
  fi
  apt-get -qq "${DEBSRC_OPTS[@]}" update
  touch "$apt_dir/.updated"
}

debsrc_versions() {
  apt-cache "${DEBSRC_OPTS[@]}" showsrc "$1" 2>/dev/null |
    awk '/^Version:/ { print $2 }' | sort -rVu
}

debsrc_fetch() {
  local name="$1" version="$2" dest="$3"
  mkdir -p "$dest"
  (cd "$dest" && apt-get -qq "${DEBSRC_OPTS[@]}" source "$name=$version")
}
