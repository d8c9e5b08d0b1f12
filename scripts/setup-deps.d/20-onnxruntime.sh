#!/usr/bin/env bash
# ONNX Runtime, loaded by the library at run time (never linked):
#   - the runtime library for x64 and arm64, taken from the npm package
#     onnxruntime-node (the tarball is only unpacked, never installed: its
#     install script would download more);
#   - the C API header, taken from Debian trixie's libonnxruntime-dev through a
#     private apt state (the system's apt sources and packages stay untouched).
# Result under ${CACHE_DIR}/onnxruntime:
#   include/onnxruntime_c_api.h
#   lib/x64/libonnxruntime.so.1, lib/arm64/libonnxruntime.so.1
# Idempotent; parallel runs serialise on a lock file; any failure stops the run.
set -euo pipefail

ORT_NPM_VERSION="1.30.0"
ORT_DEV_SUITE="trixie"

CACHE_DIR="${CACHE_DIR:-/var/cache/lumivex-deps}"
ORT_DIR="$CACHE_DIR/onnxruntime"
STAMP="$ORT_DIR/.complete-$ORT_NPM_VERSION"

die() { echo "setup-deps (onnxruntime): $*" >&2; exit 1; }

mkdir -p "$ORT_DIR"
exec 9>"$ORT_DIR/.lock"
flock 9

if [ -f "$STAMP" ] \
   && [ -s "$ORT_DIR/include/onnxruntime_c_api.h" ] \
   && [ -s "$ORT_DIR/lib/x64/libonnxruntime.so.1" ] \
   && [ -s "$ORT_DIR/lib/arm64/libonnxruntime.so.1" ]; then
  exit 0
fi
rm -f "$STAMP"

command -v npm >/dev/null || die "npm is required"
command -v apt-get >/dev/null || die "apt-get is required"
command -v dpkg-deb >/dev/null || die "dpkg-deb is required"

work="$(mktemp -d "$ORT_DIR/.work-XXXXXX")"
trap 'rm -rf "$work"' EXIT

# --- runtime libraries from the npm tarball --------------------------------
tarball="$ORT_DIR/onnxruntime-node-$ORT_NPM_VERSION.tgz"
if [ ! -s "$tarball" ]; then
  echo "setup-deps (onnxruntime): fetching onnxruntime-node@$ORT_NPM_VERSION"
  (cd "$work" && npm pack --silent "onnxruntime-node@$ORT_NPM_VERSION" >/dev/null) \
    || die "npm pack onnxruntime-node@$ORT_NPM_VERSION failed"
  packed="$work/onnxruntime-node-$ORT_NPM_VERSION.tgz"
  [ -s "$packed" ] || die "npm pack produced no tarball"
  mv "$packed" "$tarball"
fi
for arch in x64 arm64; do
  member="package/bin/napi-v6/linux/$arch/libonnxruntime.so.1"
  tar -xzf "$tarball" -C "$work" "$member" \
    || die "$member is missing from the onnxruntime-node tarball"
  mkdir -p "$ORT_DIR/lib/$arch"
  install -m 0644 "$work/$member" "$ORT_DIR/lib/$arch/libonnxruntime.so.1.tmp"
  mv "$ORT_DIR/lib/$arch/libonnxruntime.so.1.tmp" "$ORT_DIR/lib/$arch/libonnxruntime.so.1"
done

# --- C API header from Debian's development package ------------------------
# The mirror is the one the system already uses: the first deb URI of a
# stanza that is not the security archive.
sources=/etc/apt/sources.list.d/debian.sources
[ -r "$sources" ] || die "$sources is not readable"
mirror="$(awk '
  BEGIN { RS=""; FS="\n" }
  {
    uri=""; suites=""
    for (i = 1; i <= NF; i++) {
      if ($i ~ /^URIs:/)   { sub(/^URIs:[ \t]*/, "", $i); split($i, u, /[ \t]+/); uri=u[1] }
      if ($i ~ /^Suites:/) { suites=$i }
    }
    if (uri != "" && suites !~ /-security/) { print uri; exit }
  }' "$sources")"
[ -n "$mirror" ] || die "no mirror URI found in $sources"

apt_state="$work/apt"
mkdir -p "$apt_state/lists/partial" "$apt_state/cache/archives/partial" \
         "$apt_state/src" "$apt_state/pref"
cat > "$apt_state/src/$ORT_DEV_SUITE.sources" <<EOF
Types: deb
URIs: $mirror
Suites: $ORT_DEV_SUITE
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
apt_private=(
  -o "Dir::State::Lists=$apt_state/lists"
  -o "Dir::Cache=$apt_state/cache"
  -o "Dir::Etc::SourceList=/dev/null"
  -o "Dir::Etc::SourceParts=$apt_state/src"
  -o "Dir::Etc::Preferences=/dev/null"
  -o "Dir::Etc::PreferencesParts=$apt_state/pref"
  -o "APT::Architecture=amd64"
)
echo "setup-deps (onnxruntime): fetching the C API header ($ORT_DEV_SUITE libonnxruntime-dev)"
apt-get -q "${apt_private[@]}" update >"$work/apt-update.log" 2>&1 \
  || { cat "$work/apt-update.log" >&2; die "private apt update for $ORT_DEV_SUITE failed"; }
(cd "$work" && apt-get -q "${apt_private[@]}" download libonnxruntime-dev) \
  >"$work/apt-download.log" 2>&1 \
  || { cat "$work/apt-download.log" >&2; die "downloading libonnxruntime-dev failed"; }
deb="$(ls "$work"/libonnxruntime-dev_*.deb 2>/dev/null | head -n 1)"
[ -n "$deb" ] || die "libonnxruntime-dev package not found after download"
mkdir -p "$work/dev"
dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$work/dev" --wildcards '*/onnxruntime_c_api.h' \
  || die "onnxruntime_c_api.h is missing from $(basename "$deb")"
header="$(find "$work/dev" -name onnxruntime_c_api.h | head -n 1)"
[ -s "$header" ] || die "onnxruntime_c_api.h is empty"
mkdir -p "$ORT_DIR/include"
install -m 0644 "$header" "$ORT_DIR/include/onnxruntime_c_api.h.tmp"
mv "$ORT_DIR/include/onnxruntime_c_api.h.tmp" "$ORT_DIR/include/onnxruntime_c_api.h"

touch "$STAMP"
echo "setup-deps (onnxruntime): ready in $ORT_DIR"
