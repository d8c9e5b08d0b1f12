#!/usr/bin/env bash
# Runs .ci/run pinned to two cores (the smallest machine CI may get) and
# prints the wall time of each stage (setup, host build, host tests, cross
# build, qemu tests), the compiler cache's hits and misses, and the machine's
# load during the run (other work on the machine slows the run down).
#   scripts/ci-time.sh [LOG_FILE]   (default: $TMPDIR or /tmp, lumivex-ci-time.log)
# CORES (default 0,1) picks the cores given to taskset.
set -uo pipefail
cd "$(dirname "$0")/.."

log="${1:-${TMPDIR:-/tmp}/lumivex-ci-time.log}"
cores="${CORES:-0,1}"
command -v taskset >/dev/null 2>&1 || { echo "ci-time: taskset (util-linux) not found" >&2; exit 1; }

# The load average, sampled every 15 seconds while the run lasts.
load_log=$(mktemp)
(
  while :; do
    cut -d' ' -f1 /proc/loadavg >>"$load_log"
    sleep 15
  done
) &
sampler=$!
trap 'kill "$sampler" 2>/dev/null; rm -f "$load_log"' EXIT

echo "ci-time: .ci/run on cores $cores of $(nproc --all), output in $log"
start=$(date +%s)
CI=true taskset -c "$cores" bash .ci/run </dev/null >"$log" 2>&1
rc=$?
end=$(date +%s)

# The closing summary of .ci/run: stage times, cache, test count.
sed -n '/^=== ci stage times/,$p' "$log"
awk -v n="$(nproc --all)" '{s += $1; if ($1 > m) m = $1; k++}
  END {if (k) printf "ci-time: load average during the run: mean %.1f, max %.1f (%d cores)\n", s / k, m, n}' "$load_log"
printf 'ci-time: %d min %02d s wall, exit status %d\n' $(((end - start) / 60)) $(((end - start) % 60)) "$rc"
exit "$rc"
