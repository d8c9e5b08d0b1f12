#!/bin/bash
# scripts/check-layering.sh on small trees: a stack of three areas in a README,
# includes that point down or stay in their area pass; one that points up, an
# area missing from the stack, or a README without a stack fail with a line
# naming the cause.
set -u
check="$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

tree() {  # tree NAME: a fresh tree with areas low < mid < top
  local t="$work/$1"
  mkdir -p "$t/src/low" "$t/src/mid" "$t/src/top"
  printf '# P\n\n## Layout\n\n1. `low/` — bottom.\n2. `mid/` — middle.\n3. `top/` — top.\n\n## Other\n\n4. `top/` is no stack line here.\n' >"$t/README.md"
  printf '#include "low/a.hpp"\n' >"$t/src/mid/b.hpp"
  printf '#include "mid/b.hpp"\n#include "low/a.hpp"\n#include "lumivex/api.h"\n' >"$t/src/top/c.cpp"
  printf '#include "low/a2.hpp"\n' >"$t/src/low/a.hpp"
  echo "$t"
}

expect() {  # expect NAME STATUS PATTERN ROOT
  local out status
  out=$("$check" "$4" 2>&1); status=$?
  if [ "$status" -ne "$2" ] || ! grep -qF -- "$3" <<<"$out"; then
    echo "FAIL $1: status $status, output:"; echo "$out"; failures=$((failures + 1))
  else
    echo "ok $1"
  fi
}

t=$(tree down); expect "includes pointing down pass" 0 "every include of src/ points down (low mid top)" "$t"

t=$(tree up); printf '#include "top/c.hpp"\n' >>"$t/src/mid/b.hpp"
expect "an include pointing up fails" 1 "src/mid/b.hpp:2: mid includes top, which is above it: #include \"top/c.hpp\"" "$t"

t=$(tree spaced); printf '  #  include "mid/b.hpp"\n' >"$t/src/low/d.cpp"
expect "an indented include pointing up fails" 1 "src/low/d.cpp:1: low includes mid, which is above it" "$t"

t=$(tree missing); mkdir -p "$t/src/extra"; printf '#include "low/a.hpp"\n' >"$t/src/extra/e.cpp"
expect "an area outside the stack fails" 1 "src/extra is not in the README's stack" "$t"

t=$(tree nostack); printf '# P\n\n## Layout\n\n- nothing numbered\n' >"$t/README.md"
expect "a README without a stack fails" 1 "README.md lists no area stack under \"## Layout\"" "$t"

[ "$failures" -eq 0 ]
