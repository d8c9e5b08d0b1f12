#!/usr/bin/env bash
# TensorFlow Lite 2.14.1 (C++ API, shared library) built from Debian's
# `tensorflow` source package, only its tensorflow/lite part.
#
# Built once per architecture and cached outside the checkout; a later run
# finds the finished install and returns at once. Parallel runs are
# serialised with flock. Any failure stops the run with a message and the
# tail of the failing log.
#
# Parameters (environment variables, all optional for a native build):
#   CACHE_DIR         cache root (default /var/cache/lumivex-deps). Holds the
#                     downloads, the work folders and the finished installs.
#   TFLITE_ARCH       Debian architecture to build for (amd64, arm64, ...);
#                     default: this machine's (dpkg --print-architecture).
#   TFLITE_SYSROOT    root file system of the target, required when
#                     TFLITE_ARCH is not this machine's architecture (cross
#                     build); passed to the compiler as --sysroot.
#   TFLITE_DEPS_ROOT  cross build only: folder into which the target's
#                     bookworm build dependencies (abseil, cpuinfo, eigen,
#                     farmhash, fp16, gemmlowp, pthreadpool and their
#                     libraries) are unpacked (not installed); default
#                     TFLITE_SYSROOT, so that the target's libraries are also
#                     there at link and run time.
#   TFLITE_CC, TFLITE_CXX  C and C++ compilers; default gcc/g++ natively and
#                     <gnu-type>-gcc/<gnu-type>-g++ (e.g. aarch64-linux-gnu-gcc)
#                     for a cross build.
#   TFLITE_PREFIX     install folder; default $CACHE_DIR/tflite-2.14.1-$TFLITE_ARCH.
#   TFLITE_JOBS       parallel compile jobs (default: number of cores).
#
# Result: $TFLITE_PREFIX/lib/libtensorflow-lite.so* and $TFLITE_PREFIX/include
# (TFLite, its schema header and the flatbuffers headers it needs), marked
# complete by $TFLITE_PREFIX/.complete. The project's CMake reads it through
# the cache variable LUMIVEX_TFLITE_ROOT (same default).
#
# Native build needs (bookworm, listed in setup-deps.sh): cmake g++ xz-utils
# dpkg-dev libabsl-dev libcpuinfo-dev libeigen3-dev libfarmhash-dev
# libfp16-dev libgemmlowp-dev libneon-2-sse-dev libpthreadpool-dev; at run
# time libabsl20220623 libcpuinfo0 libfarmhash0 libpthreadpool0.
# Network: only the Debian mirror named in the system's apt sources; the
# system's apt configuration is never changed (private apt states below).
set -Eeuo pipefail

TF_VERSION=2.14.1
TF_DEB_VERSION=2.14.1+dfsg-3.1          # Debian source package version (sid)
FLATBUFFERS_VERSION=23.5.26             # the flatbuffers headers this TFLite was made with
RECIPE_REVISION=1                       # bump to force a rebuild of existing caches

CACHE_DIR="${CACHE_DIR:-/var/cache/lumivex-deps}"
HOST_ARCH="$(dpkg --print-architecture)"
ARCH="${TFLITE_ARCH:-$HOST_ARCH}"
PREFIX="${TFLITE_PREFIX:-$CACHE_DIR/tflite-$TF_VERSION-$ARCH}"
JOBS="${TFLITE_JOBS:-$(nproc)}"
STAMP_TEXT="tensorflow $TF_DEB_VERSION arch $ARCH recipe $RECIPE_REVISION"

log() { echo "30-tflite: $*"; }
die() { echo "30-tflite: ERROR: $*" >&2; exit 1; }

is_complete() { [ -f "$PREFIX/.complete" ] && [ "$(cat "$PREFIX/.complete")" = "$STAMP_TEXT" ]; }

# Fast path: nothing to do (no lock, no network).
if is_complete; then
  log "TensorFlow Lite $TF_VERSION ($ARCH) cached in $PREFIX"
  exit 0
fi

mkdir -p "$CACHE_DIR"
exec 9>"$CACHE_DIR/tflite-$ARCH.lock"
log "waiting for the build lock $CACHE_DIR/tflite-$ARCH.lock"
flock 9
if is_complete; then            # built by a parallel run while we waited
  log "TensorFlow Lite $TF_VERSION ($ARCH) cached in $PREFIX"
  exit 0
fi

TRIPLET="$(dpkg-architecture -a"$ARCH" -qDEB_HOST_MULTIARCH 2>/dev/null)" || die "unknown architecture $ARCH"
GNU_TYPE="$(dpkg-architecture -a"$ARCH" -qDEB_HOST_GNU_TYPE 2>/dev/null)"
GNU_CPU="$(dpkg-architecture -a"$ARCH" -qDEB_HOST_GNU_CPU 2>/dev/null)"
CROSS=0
if [ "$ARCH" != "$HOST_ARCH" ]; then
  CROSS=1
  SYSROOT="${TFLITE_SYSROOT:?TFLITE_SYSROOT must name the target root file system for a cross build}"
  [ -d "$SYSROOT/usr/include" ] || die "TFLITE_SYSROOT=$SYSROOT has no usr/include"
  SYSROOT="$(cd "$SYSROOT" && pwd)"
  DEPS_ROOT="${TFLITE_DEPS_ROOT:-$SYSROOT}"
  CC="${TFLITE_CC:-$GNU_TYPE-gcc}"
  CXX="${TFLITE_CXX:-$GNU_TYPE-g++}"
else
  SYSROOT=""
  DEPS_ROOT=""                  # build dependencies come from the system (/usr)
  CC="${TFLITE_CC:-gcc}"
  CXX="${TFLITE_CXX:-g++}"
fi
command -v "$CC" >/dev/null || die "C compiler $CC not found"
command -v "$CXX" >/dev/null || die "C++ compiler $CXX not found"

WORK="$CACHE_DIR/tflite-work"
DL="$WORK/downloads"
BUILD="$WORK/build-$ARCH"
mkdir -p "$DL"

CURRENT_LOG=""
on_error() {
  local rc=$? line=$1
  echo "30-tflite: FAILED (exit $rc, line $line) building TensorFlow Lite $TF_VERSION for $ARCH" >&2
  if [ -n "$CURRENT_LOG" ] && [ -f "$CURRENT_LOG" ]; then
    echo "---- last lines of $CURRENT_LOG ----" >&2
    tail -n 40 "$CURRENT_LOG" >&2
  fi
  exit "$rc"
}
trap 'on_error $LINENO' ERR

# ---------------------------------------------------------------------------
# 1. Private apt states (the mirror of the system's own sources, other suites).
SOURCES=/etc/apt/sources.list.d/debian.sources
MIRROR="$(awk '/^URIs:/ {u=$2} /^Suites:/ && u ~ /\/debian\/?$/ {print u; exit}' "$SOURCES")"
[ -n "$MIRROR" ] || die "no Debian mirror found in $SOURCES"
MIRROR="${MIRROR%/}"
SANDBOX=()                      # root writes the private states itself
if [ "$(id -u)" = 0 ]; then SANDBOX=(-o APT::Sandbox::User=root); fi

apt_state() {   # apt_state SUITE ARCH -> prints the apt options of a private state
  local dir="$WORK/apt/$1-$2"
  if [ ! -f "$dir/src/$1.sources" ]; then
    mkdir -p "$dir/lists/partial" "$dir/cache/archives/partial" "$dir/src" "$dir/pref"
    printf 'Types: deb deb-src\nURIs: %s\nSuites: %s\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
      "$MIRROR" "$1" > "$dir/src/$1.sources"
  fi
  echo "-o Dir::State::Lists=$dir/lists -o Dir::State::status=/dev/null -o Dir::Cache=$dir/cache" \
       "-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts=$dir/src" \
       "-o Dir::Etc::Preferences=/dev/null -o Dir::Etc::PreferencesParts=$dir/pref" \
       "-o APT::Architecture=$2 -o APT::Architectures=$2 ${SANDBOX[*]}"
}
declare -A UPDATED=()
apt_update() {  # signed indexes of SUITE for ARCH, fetched once per run
  local key="$1-$2"
  [ -n "${UPDATED[$key]:-}" ] && return 0
  log "reading the $1 indexes ($2)"
  # shellcheck disable=SC2046
  apt-get $(apt_state "$1" "$2") -q update >"$WORK/apt-$key.log" 2>&1 \
    || { cat "$WORK/apt-$key.log" >&2; die "apt update of $1 ($2) failed"; }
  UPDATED[$key]=1
}

# Downloads Debian binary packages (PKG or PKG=VERSION) of SUITE/ARCH into DIR.
# apt checks every file against the signed index.
fetch_debs() {
  local suite=$1 arch=$2 dir=$3; shift 3
  apt_update "$suite" "$arch"
  mkdir -p "$dir"
  # shellcheck disable=SC2046
  (cd "$dir" && apt-get $(apt_state "$suite" "$arch") -q download "$@") >"$WORK/download.log" 2>&1 \
    || { cat "$WORK/download.log" >&2; die "could not download $* from $suite ($arch)"; }
}

# ---------------------------------------------------------------------------
# 2. The pinned source package: tarballs checked against the sha256 sums of
#    the signed Sources index (the .dsc itself is not needed).
apt_update sid "$HOST_ARCH"
# shellcheck disable=SC2046
SRC_FILES="$(apt-cache $(apt_state sid "$HOST_ARCH") showsrc tensorflow | awk -v ver="$TF_DEB_VERSION" '
  function flush() { if (pkg == "tensorflow" && v == ver) for (i = 1; i <= n; i++) print files[i], dir
                     pkg = ""; v = ""; dir = ""; n = 0; f = 0 }
  /^$/ {flush(); next}
  /^Package:/ {pkg=$2} /^Version:/ {v=$2} /^Directory:/ {dir=$2}
  /^Checksums-Sha256:/ {f=1; next} /^[^ ]/ {f=0}
  f && $3 ~ /\.tar\./ {files[++n] = $1 " " $3}
  END {flush()}' | sort -u)"
[ -n "$SRC_FILES" ] || die "tensorflow $TF_DEB_VERSION is not in the sid Sources index of $MIRROR"
while read -r sum file dir; do
  if [ -f "$DL/$file" ] && echo "$sum  $DL/$file" | sha256sum -c --quiet - >/dev/null 2>&1; then
    continue
  fi
  log "downloading $file"
  rm -f "$DL/$file"
  /usr/lib/apt/apt-helper "${SANDBOX[@]}" -q download-file "$MIRROR/$dir/$file" "$DL/$file" "SHA256:$sum" \
    || die "could not download $MIRROR/$dir/$file"
  echo "$sum  $DL/$file" | sha256sum -c --quiet - || die "sha256 mismatch for $file"
done <<< "$SRC_FILES"
ORIG="$DL/tensorflow_${TF_DEB_VERSION%-*}.orig.tar.xz"
DEBIAN_TAR="$DL/tensorflow_$TF_DEB_VERSION.debian.tar.xz"
[ -f "$ORIG" ] && [ -f "$DEBIAN_TAR" ] || die "expected $ORIG and $DEBIAN_TAR"

rm -rf "$BUILD"
mkdir -p "$BUILD"
cd "$BUILD"
log "unpacking and patching the source"
CURRENT_LOG="$BUILD/unpack.log"
tar xJf "$ORIG" >"$CURRENT_LOG" 2>&1
SRC="$BUILD/tensorflow-$TF_VERSION"
[ -d "$SRC/tensorflow/lite" ] || die "unexpected source layout in $ORIG"
tar xJf "$DEBIAN_TAR" -C "$SRC" >"$CURRENT_LOG" 2>&1
CURRENT_LOG="$BUILD/patch.log"
(cd "$SRC" && while read -r p; do
   case "$p" in ''|'#'*) continue ;; esac
   patch -p1 -s < "debian/patches/$p"
 done < debian/patches/series) >"$CURRENT_LOG" 2>&1

# ---------------------------------------------------------------------------
# 3. Pieces bookworm lacks, unpacked (never installed) into a private prefix:
#    flatbuffers 23.5.26 headers and ruy (trixie), fft2d (sid). For a cross
#    build also the target's bookworm build dependencies, into DEPS_ROOT.
EXTRA="$BUILD/extra"
fetch_debs trixie "$ARCH" "$BUILD/debs" libflatbuffers-dev libruy-dev
fetch_debs sid "$ARCH" "$BUILD/debs" libfft2d-dev
fb_deb="$(ls "$BUILD"/debs/libflatbuffers-dev_*.deb)"
case "$(basename "$fb_deb")" in
  libflatbuffers-dev_"$FLATBUFFERS_VERSION"*) ;;
  *) die "trixie's libflatbuffers-dev is not $FLATBUFFERS_VERSION: $(basename "$fb_deb")" ;;
esac
for d in "$BUILD"/debs/*.deb; do dpkg-deb -x "$d" "$EXTRA"; done

if [ "$CROSS" = 1 ]; then
  # Skipped when DEPS_ROOT (e.g. a sysroot made with them) has them already.
  have_deps=1
  for f in "usr/lib/$TRIPLET/cmake/absl/abslConfig.cmake" usr/lib/cmake/cpuinfo/cpuinfo-config.cmake \
           usr/share/eigen3/cmake/Eigen3Config.cmake "usr/lib/$TRIPLET/libfarmhash.so" \
           usr/include/fp16.h usr/include/gemmlowp/public/gemmlowp.h usr/include/pthreadpool.h \
           "usr/lib/$TRIPLET/libpthreadpool.so"; do
    [ -e "$DEPS_ROOT/$f" ] || { have_deps=0; break; }
  done
  if [ "$have_deps" = 0 ]; then
    log "unpacking the $ARCH build dependencies into $DEPS_ROOT"
    fetch_debs bookworm "$ARCH" "$BUILD/target-debs" \
      libabsl-dev libabsl20220623 libcpuinfo-dev libcpuinfo0 libeigen3-dev \
      libfarmhash-dev libfarmhash0 libfp16-dev libpsimd-dev libgemmlowp-dev \
      libpthreadpool-dev libpthreadpool0 libfxdiv-dev
    mkdir -p "$DEPS_ROOT"
    for d in "$BUILD"/target-debs/*.deb; do dpkg-deb -x "$d" "$DEPS_ROOT"; done
  fi
fi
R="$DEPS_ROOT/usr"              # where the bookworm build dependencies live
P="$EXTRA/usr"

# fft2d's package config names absolute /usr paths.
sed -i "s#\"/usr/#\"$P/#g" "$P/lib/$TRIPLET/cmake/fft2d/fft2d-config.cmake"
# flatbuffers: the headers only (the flatc of bookworm is older).
mkdir -p "$BUILD/cfg/fb" "$BUILD/cfg/cpuinfo"
cat > "$BUILD/cfg/fb/flatbuffers-config.cmake" <<EOF
if(NOT TARGET flatbuffers::flatbuffers)
  add_library(flatbuffers::flatbuffers INTERFACE IMPORTED)
  set_target_properties(flatbuffers::flatbuffers PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "$P/include"
    INTERFACE_COMPILE_DEFINITIONS "FLATBUFFERS_LOCALE_INDEPENDENT=0")
endif()
EOF
# bookworm's cpuinfo package config computes its prefix one level too high.
cp "$R"/lib/cmake/cpuinfo/*.cmake "$BUILD/cfg/cpuinfo/"
sed -i "s#\${_IMPORT_PREFIX}/lib/#$R/lib/#g; s#\${_IMPORT_PREFIX}/include#$R/include#g" "$BUILD"/cfg/cpuinfo/*.cmake
# trixie's static ruy objects call glibc 2.38's __isoc23_strtol; bookworm's
# glibc has strtol with the same behaviour for the inputs ruy parses.
printf '#include <stdlib.h>\n__attribute__((visibility("hidden"))) long __isoc23_strtol(const char* s, char** e, int b) { return strtol(s, e, b); }\n' \
  > "$BUILD/isoc23.c"
"$CC" ${SYSROOT:+--sysroot="$SYSROOT"} -O2 -fPIC -c "$BUILD/isoc23.c" -o "$BUILD/isoc23.o"

# ---------------------------------------------------------------------------
# 4. Configure, build, install into a temporary folder.
CROSS_ARGS=()
if [ "$CROSS" = 1 ]; then
  CROSS_ARGS=(-DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR="$GNU_CPU"
              -DCMAKE_SYSROOT="$SYSROOT" "-DCMAKE_FIND_ROOT_PATH=$DEPS_ROOT;$EXTRA"
              -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER
              -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY
              -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY
              -DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=BOTH
              "-DCMAKE_SHARED_LINKER_FLAGS=$BUILD/isoc23.o -Wl,-rpath-link,$R/lib/$TRIPLET")
  if [ "$DEPS_ROOT" != "$SYSROOT" ]; then   # headers outside the sysroot
    CROSS_ARGS+=("-DCMAKE_C_FLAGS=-idirafter $R/include" "-DCMAKE_CXX_FLAGS=-idirafter $R/include")
  fi
else
  CROSS_ARGS=("-DCMAKE_SHARED_LINKER_FLAGS=$BUILD/isoc23.o")
fi
STAGE="$PREFIX.partial"
rm -rf "$STAGE"
mkdir -p "$BUILD/build"
cd "$BUILD/build"
log "configuring ($ARCH, $CXX)"
CURRENT_LOG="$BUILD/cmake.log"
cmake "$SRC/tensorflow/lite" -Wno-dev -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON \
  -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" \
  -DTFLITE_ENABLE_INSTALL=ON -DTFLITE_ENABLE_GPU=OFF -DTFLITE_ENABLE_NNAPI=OFF \
  -DTFLITE_ENABLE_RESOURCE=ON -DTFLITE_ENABLE_RUY=ON -DTFLITE_ENABLE_XNNPACK=OFF \
  -DTFLITE_ENABLE_EXTERNAL_DELEGATE=OFF \
  -DCMAKE_FIND_PACKAGE_PREFER_CONFIG=ON -DSYSTEM_FARMHASH=ON -DSYSTEM_PTHREADPOOL=ON \
  -DFETCHCONTENT_FULLY_DISCONNECTED=ON \
  -Dabsl_DIR="$R/lib/$TRIPLET/cmake/absl" -Dcpuinfo_DIR="$BUILD/cfg/cpuinfo" \
  -DEigen3_DIR="$R/share/eigen3/cmake" -Dfft2d_DIR="$P/lib/$TRIPLET/cmake/fft2d" \
  -DFlatBuffers_DIR="$BUILD/cfg/fb" -Druy_DIR="$P/lib/$TRIPLET/cmake/ruy" \
  -DGEMMLOWP_SOURCE_DIR="$R/include/gemmlowp" -DNEON_2_SSE_DIR="$R/lib/cmake/NEON_2_SSE" \
  "${CROSS_ARGS[@]}" -DCMAKE_INSTALL_PREFIX="$STAGE" >"$CURRENT_LOG" 2>&1
log "building with $JOBS jobs (a few minutes)"
CURRENT_LOG="$BUILD/build.log"
cmake --build . --target tensorflow-lite -j "$JOBS" >"$CURRENT_LOG" 2>&1
CURRENT_LOG="$BUILD/install.log"
cmake --install . >"$CURRENT_LOG" 2>&1
CURRENT_LOG=""

# ---------------------------------------------------------------------------
# 5. Headers the install step leaves out (Debian's rules copy them by hand),
#    the schema header, and the flatbuffers headers the TFLite headers use.
S="$SRC/tensorflow"
H="$STAGE/include/tensorflow"
install -d "$H/lite/core/async/interop/c" "$H/lite/profiling/telemetry/c" "$H/lite/tools" \
           "$H/lite/core/tools" "$H/core/public" "$H/lite/schema"
cp "$S"/lite/core/async/interop/*.h "$H/lite/core/async/interop/"
cp "$S"/lite/core/async/interop/c/*.h "$H/lite/core/async/interop/c/"
cp "$S"/lite/profiling/*.h "$H/lite/profiling/"
cp "$S"/lite/profiling/telemetry/*.h "$H/lite/profiling/telemetry/"
cp "$S"/lite/profiling/telemetry/c/*.h "$H/lite/profiling/telemetry/c/"
cp "$S/lite/tools/verifier.h" "$H/lite/tools/"
cp "$S/lite/core/tools/verifier.h" "$H/lite/core/tools/"
cp "$S/core/public/version.h" "$H/core/public/"
cp "$S"/lite/schema/*.h "$H/lite/schema/"
cp -r "$P/include/flatbuffers" "$STAGE/include/"
[ -f "$STAGE/lib/libtensorflow-lite.so" ] || die "the install has no lib/libtensorflow-lite.so"
[ -f "$H/lite/schema/schema_generated.h" ] || die "the install has no schema header"

rm -rf "$PREFIX"
mv "$STAGE" "$PREFIX"
echo "$STAMP_TEXT" > "$PREFIX/.complete"
rm -rf "$BUILD"
trap - ERR
log "TensorFlow Lite $TF_VERSION ($ARCH) installed in $PREFIX"
