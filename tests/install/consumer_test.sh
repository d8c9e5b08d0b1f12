#!/bin/sh
# Installs the SDK into an empty temporary prefix, checks that the installed
# library exports C functions only, then builds the example consumers against
# the installed tree twice (CMake package and pkg-config) and runs them with
# LD_LIBRARY_PATH unset.
# Usage: consumer_test.sh <build dir> <examples/consumer dir> <cmake> <cc> <c++> <pkg-config> <nm>
set -eu
build=$1 src=$2 cmake=$3 cc=$4 cxx=$5 pkgconfig=$6 nm=$7

work=$(mktemp -d "${TMPDIR:-/tmp}/lumivex-consumer.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; exit 1; }
for f in lib/liblumivex.so lib/liblumivex.so.3 lib/liblumivex.so.3.26.0 lib/libonnxruntime.so \
         include/lumivex/nyx_context.h lib/pkgconfig/lumivex.pc \
         lib/cmake/Lumivex/LumivexConfig.cmake lib/cmake/Lumivex/LumivexConfigVersion.cmake \
         bin/stencil_forge bin/lumivex_detect; do
  [ -e "$prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done
[ -d "$prefix/conf/lumivex" ] && [ -d "$prefix/share/processing_block" ] || { echo "distribution folders missing"; exit 1; }
if find "$prefix/include" -type f ! -name '*.h' | grep .; then echo "non-C header installed"; exit 1; fi

# Exported symbols: the C functions only, no mangled C++ name.
"$nm" -D --defined-only "$prefix/lib/liblumivex.so.3.26.0" >"$work/symbols"
grep -Eq ' NYXContext_create(@|$)' "$work/symbols" || { echo "NYXContext_create not exported"; exit 1; }
if grep -E ' _Z' "$work/symbols"; then echo "C++ symbols exported"; exit 1; fi

unset LD_LIBRARY_PATH
json=$work/consumer.json

# 1. CMake: find_package(Lumivex 3.26 REQUIRED).
"$cmake" -S "$src" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=Release >"$work/cmake.log" 2>&1 \
  || { cat "$work/cmake.log"; exit 1; }
"$cmake" --build "$work/cmake" >>"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; exit 1; }
"$work/cmake/consumer_c" "$json"
"$work/cmake/consumer_cpp" "$json"

# 2. pkg-config.
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
version=$("$pkgconfig" --modversion lumivex)
[ "$version" = "3.26.0" ] || { echo "pkg-config version $version"; exit 1; }
flags=$("$pkgconfig" --cflags --libs lumivex)
libdir=$("$pkgconfig" --variable=libdir lumivex)
# shellcheck disable=SC2086
"$cc" -o "$work/consumer_c" "$src/consumer.c" $flags -Wl,-rpath,"$libdir"
# shellcheck disable=SC2086
"$cxx" -std=c++17 -o "$work/consumer_cpp" "$src/consumer.cpp" $flags -Wl,-rpath,"$libdir"
"$work/consumer_c" "$json"
"$work/consumer_cpp" "$json"
echo "installed tree consumed through CMake and pkg-config"
