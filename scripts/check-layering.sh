#!/bin/bash
# The areas of src/ stack as the README's "Layout" section lists them, bottom
# to top (its lines "N. `area/` ..."). An area may include its own headers and
# those of the areas below it; this check reads every #include "area/..." line
# of src/ and fails on one that points up, or when a folder of src/ is
# missing from the stack.
# Usage: check-layering.sh [ROOT] (the checkout this script is in by default).
set -euo pipefail
root="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"
cd "$root"

mapfile -t stack < <(sed -n '/^## Layout/,/^## /p' README.md |
  sed -nE 's/^[0-9]+\. `([a-z_]+)\/`.*/\1/p')
if [ "${#stack[@]}" -eq 0 ]; then
  echo "check-layering: README.md lists no area stack under \"## Layout\"" >&2
  exit 1
fi
declare -A level
for i in "${!stack[@]}"; do level[${stack[$i]}]=$i; done

status=0
for dir in src/*/; do
  area=$(basename "$dir")
  if [ -z "${level[$area]+x}" ]; then
    echo "check-layering: src/$area is not in the README's stack" >&2
    status=1
  fi
done

# One pass over the include lines ("file:line:text"): an include of an area
# above the including file's area is reported. Areas outside the stack (the
# public lumivex/ headers, or an area reported above) are passed over.
{ grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[a-z_]+/' src \
    --include='*.cpp' --include='*.hpp' --include='*.h' --include='*.c' --include='*.inc' || true; } |
  awk -v stack="${stack[*]}" '
    BEGIN { n = split(stack, names, " "); for (i = 1; i <= n; ++i) level[names[i]] = i }
    {
      split($0, parts, ":"); file = parts[1]; line = parts[2]
      text = substr($0, length(file) + length(line) + 3)
      split(file, path, "/"); from = path[2]
      to = text; sub(/^[[:space:]]*#[[:space:]]*include[[:space:]]*"/, "", to); sub(/\/.*/, "", to)
      if (from != to && (to in level) && (from in level) && level[to] > level[from]) {
        printf "%s:%s: %s includes %s, which is above it: %s\n", file, line, from, to, text > "/dev/stderr"
        bad = 1
      }
    }
    END { exit bad }' || status=1

if [ "$status" -eq 0 ]; then
  echo "check-layering: every include of src/ points down (${stack[*]})"
fi
exit "$status"
