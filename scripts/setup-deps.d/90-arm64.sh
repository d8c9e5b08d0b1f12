#!/usr/bin/env bash
# aarch64 cross build: cross compiler, user-mode emulator, a Debian bookworm
# arm64 sysroot under ${CACHE_DIR}/arm64 and TensorFlow Lite built for arm64
# (the ONNX Runtime step fetches the arm64 runtime already). Opt-in: runs only when
# LUMIVEX_SETUP_ARM64=1 (set by `make test-arm64`), so a plain `make test`
# skips it. Idempotent and guarded by a lock; never changes the system's apt
# sources (the sysroot's mirror is read from the system's own sources file).
set -euo pipefail

if [ "${LUMIVEX_SETUP_ARM64:-0}" != "1" ]; then
  exit 0
fi

CACHE_DIR="${CACHE_DIR:-/var/cache/lumivex-deps}"
ARM64_DIR="$CACHE_DIR/arm64"
mkdir -p "$ARM64_DIR"

SUDO=""
if [ "$(id -u)" != "0" ]; then SUDO="sudo"; fi

HOST_PACKAGES=(crossbuild-essential-arm64 qemu-user-static mmdebstrap)

# Packages unpacked into the sysroot: the libraries the project links, the
# test framework, and the build dependencies of the arm64 TFLite build.
SYSROOT_PACKAGES=(
  libc6-dev libstdc++-12-dev
  libopencv-dev
  libboost-thread-dev libboost-system-dev libboost-date-time-dev libboost-dev
  libssl-dev libfparser-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev
  libabsl-dev libcpuinfo-dev libeigen3-dev libfarmhash-dev libfp16-dev
  libgemmlowp-dev libpthreadpool-dev
)

SOURCES_FILE=/etc/apt/sources.list.d/debian.sources

exec 9>"$ARM64_DIR/.lock"
flock 9

# 1. Host tools.
missing=()
for p in "${HOST_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup-deps(arm64): installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# 2. Sysroot. Its folder name carries a hash of the package list, so a changed
# list builds a new one; `sysroot` is a link to the current one.
key=$(printf '%s\n' "${SYSROOT_PACKAGES[@]}" | sha256sum | cut -c1-16)
root="$ARM64_DIR/sysroot-$key"
if [ ! -e "$root/.complete" ]; then
  [ -r "$SOURCES_FILE" ] || { echo "setup-deps(arm64): $SOURCES_FILE not found" >&2; exit 1; }
  echo "setup-deps(arm64): creating the arm64 sysroot in $root"
  tmp="$root.tmp"
  $SUDO rm -rf "$tmp"
  include=$(IFS=,; echo "${SYSROOT_PACKAGES[*]}")
  $SUDO mmdebstrap --quiet --mode=root --variant=extract --architectures=arm64 \
    --include="$include" bookworm "$tmp" "$SOURCES_FILE"
  # Absolute links (libz.so -> /lib/...) would point into the host when the
  # linker opens them: make them relative, inside the sysroot.
  find "$tmp" -type l -lname '/*' -print0 |
    while IFS= read -r -d '' l; do
      t=$(readlink "$l")
      $SUDO ln -sfn "$(realpath -m -s --relative-to="$(dirname "$l")" "$tmp$t")" "$l"
    done
  # The extract variant runs no maintainer scripts, so the alternatives that
  # provide libblas.so.3 and liblapack.so.3 are missing: link them by hand.
  lib="$tmp/usr/lib/aarch64-linux-gnu"
  for l in blas/libblas.so.3 lapack/liblapack.so.3; do
    [ -e "$lib/$l" ] || { echo "setup-deps(arm64): $l missing in the sysroot" >&2; exit 1; }
    $SUDO ln -sfn "$l" "$lib/$(basename "$l")"
  done
  $SUDO touch "$tmp/.complete"
  $SUDO rm -rf "$root"
  $SUDO mv "$tmp" "$root"
fi
ln -sfn "sysroot-$key" "$ARM64_DIR/sysroot.new"
mv -T "$ARM64_DIR/sysroot.new" "$ARM64_DIR/sysroot"
# Drop sysroots of earlier package lists.
for old in "$ARM64_DIR"/sysroot-*; do
  [ "$old" = "$root" ] || $SUDO rm -rf "$old"
done
# The emulator opens an absolute path inside its -L folder (the sysroot) when
# the file exists there. Without one, an arm64 program reads the host's
# /proc/cpuinfo, which describes an x86 processor; ONNX Runtime's processor
# detection (run while its library loads) then finds no ARM cores yet
# reads caches from the host's sysfs, and writes through a null table.
# The sysroot therefore carries a /proc/cpuinfo of Cortex-A55 cores, one per
# processor of this machine, rewritten when the count changes.
cpus=$(getconf _NPROCESSORS_CONF 2>/dev/null || echo 1)
cpuinfo=$(for ((i = 0; i < cpus; i++)); do
  printf 'processor\t: %d\n' "$i"
  printf 'BogoMIPS\t: 48.00\n'
  printf 'Features\t: fp asimd evtstrm aes pmull sha1 sha2 crc32 atomics fphp asimdhp cpuid asimdrdm lrcpc dcpop asimddp\n'
  printf 'CPU implementer\t: 0x41\nCPU architecture: 8\nCPU variant\t: 0x2\nCPU part\t: 0xd05\nCPU revision\t: 0\n\n'
done)
if [ "$(cat "$root/proc/cpuinfo" 2>/dev/null)" != "$cpuinfo" ]; then
  $SUDO mkdir -p "$root/proc"
  printf '%s\n' "$cpuinfo" | $SUDO tee "$root/proc/cpuinfo.new" >/dev/null
  $SUDO mv -f "$root/proc/cpuinfo.new" "$root/proc/cpuinfo"
fi
echo "setup-deps(arm64): sysroot $ARM64_DIR/sysroot"
exec 9>&-

# 3. TensorFlow Lite for arm64: the same source and recipe as on the host,
# cross-compiled against the sysroot (its build dependencies are in it).
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
if [ -f "$here/30-tflite.sh" ]; then
  CACHE_DIR="$CACHE_DIR" TFLITE_ARCH=arm64 TFLITE_SYSROOT="$ARM64_DIR/sysroot" \
    bash "$here/30-tflite.sh"
fi
