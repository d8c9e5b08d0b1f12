#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a number of seconds, up to JOBS
# at a time, each from its seeds and its own growing corpus.
#   scripts/run-fuzz.sh <fuzz build folder> <seconds> [jobs]
# With FUZZ_RUNS set, each target instead makes that many runs from a fixed
# random seed: the same inputs every time (CI's smoke run, so that a failure
# there always reproduces).
# Per target, in <build>/fuzz/<target>/: corpus/ (kept between runs), log,
# and any finding (crash-*, leak-*, timeout-*, oom-*), which reproduces with
#   <build>/tests/fuzz/fuzz_<target> <finding file>
# Exits non-zero when a target reported a finding.
set -uo pipefail
build=${1:?fuzz build folder}
seconds=${2:-60}
jobs=${3:-$(nproc)}
root="$build/fuzz"
targets=$(cd "$build/tests/fuzz" && ls fuzz_* 2>/dev/null | sed 's/^fuzz_//')
[ -n "$targets" ] || { echo "no fuzz targets in $build/tests/fuzz"; exit 1; }

run_one() {
  local name=$1 dir="$root/$1"
  mkdir -p "$dir/corpus"
  local limit=(-max_total_time="$seconds")
  # TensorFlow Lite sizes operator outputs from the model's data while it
  # allocates a model's tensors, before the adapter can look at them: the
  # TFLite target runs in fork mode and goes on after an input ends the run;
  # out-of-memory ends in the runtime's tensor arena are left out afterwards
  # (known_runtime_end), every other end counts (README, Fuzzing).
  if [ "$name" = tflite_model ]; then limit+=(-fork=1 -ignore_ooms=1 -ignore_crashes=1); fi
  if [ -n "${FUZZ_RUNS:-}" ]; then limit=(-runs="$FUZZ_RUNS" -seed=1); fi
  "$build/tests/fuzz/fuzz_$name" "${limit[@]}" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$dir/" "$dir/corpus" "$root/seeds/$name" > "$dir/log" 2>&1
}
export -f run_one
export build root seconds FUZZ_RUNS
printf '%s\n' $targets | xargs -P "$jobs" -I{} bash -c 'run_one {}'

# Whether a TFLite finding is the runtime running out of memory while it
# allocates the tensor arena (replayed to read its stack).
known_runtime_end() {
  local replay
  replay=$("$build/tests/fuzz/fuzz_tflite_model" -rss_limit_mb=2048 "$1" 2>&1)
  grep -qE 'out-of-memory|allocation-size-too-big|out of memory' <<< "$replay" &&
    grep -q 'SimpleMemoryArena::Commit' <<< "$replay"
}

status=0
printf '%-16s %12s %8s %8s  %s\n' target executions cov ft findings
for name in $targets; do
  dir="$root/$name"
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$dir/log" | grep -o '[0-9]*$' | tail -1)
  # Fork mode reports its running total as "#N: cov: …".
  [ -n "$runs" ] || runs=$(grep -oE '^#[0-9]+: cov' "$dir/log" | grep -oE '[0-9]+' | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$dir/log" | tail -1 | grep -o '[0-9]*$')
  ft=$(grep -o 'ft: [0-9]*' "$dir/log" | tail -1 | grep -o '[0-9]*$')
  findings=0
  for finding in $(ls "$dir" | grep -E '^(crash|leak|timeout|oom|slow-unit)-'); do
    if [ "$name" = tflite_model ] && known_runtime_end "$dir/$finding"; then continue; fi
    findings=$((findings + 1))
  done
  printf '%-16s %12s %8s %8s  %s\n' "$name" "${runs:-?}" "${cov:-?}" "${ft:-?}" "$findings"
  if [ "$findings" -ne 0 ] || ! grep -qE 'Done [0-9]* runs|INFO: fuzzed for [0-9]+ seconds' "$dir/log"; then status=1; fi
done
exit $status
