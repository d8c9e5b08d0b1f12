#!/usr/bin/env bash
# Prints the compiler-cache hits and misses of the builds made in the given
# build folders (default: build), read from the log each folder keeps
# (ccache-stats.log, see cmake/LumivexOptions.cmake).
#   scripts/ccache-stats.sh [BUILD_DIR...]
set -uo pipefail

command -v ccache >/dev/null 2>&1 || { echo "ccache-stats: ccache not installed"; exit 0; }
[ "$#" -gt 0 ] || set -- build
for dir in "$@"; do
  log="$dir/ccache-stats.log"
  if [ ! -s "$log" ]; then
    echo "ccache-stats: $dir: no compiles logged"
    continue
  fi
  echo "ccache-stats: $dir"
  CCACHE_STATSLOG="$log" ccache --show-log-stats | grep -v "^Local storage:" | sed 's/^/  /'
done
