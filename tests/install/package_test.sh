#!/bin/sh
# Makes the Debian package of a build and checks it: version, the Debian
# runtime packages it depends on, and a tree equal to what cmake --install lays.
# Usage: package_test.sh <build dir> <cmake> <cpack>
set -eu
build=$1 cmake=$2 cpack=$3

work=$(mktemp -d "${TMPDIR:-/tmp}/lumivex-package.XXXXXX")
trap 'rm -rf "$work"' EXIT

(cd "$build" && "$cpack" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work/out"/lumivex_3.26.0_*.deb)

version=$(dpkg-deb -f "$deb" Version)
[ "$version" = "3.26.0" ] || { echo "package version $version"; exit 1; }
depends=$(dpkg-deb -f "$deb" Depends)
for p in libopencv-core406 libboost-thread1.74.0 libssl3 libfparser4; do
  echo "$depends" | grep -q "$p" || { echo "missing dependency $p in: $depends"; exit 1; }
done

dpkg-deb -x "$deb" "$work/root"
"$cmake" --install "$build" --prefix "$work/prefix" >/dev/null
(cd "$work/root/opt/lumivex" && find . | sort) >"$work/package.list"
(cd "$work/prefix" && find . | sort) >"$work/install.list"
diff "$work/install.list" "$work/package.list" || { echo "package tree differs from the installed tree"; exit 1; }
cmp "$work/prefix/lib/liblumivex.so.3.26.0" "$work/root/opt/lumivex/lib/liblumivex.so.3.26.0"
echo "package $(basename "$deb") checked"
