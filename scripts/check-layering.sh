#!/bin/bash
# The areas of src/ stack as the README's "Layout" section lists them, bottom
# to top (its lines "N. `area/` ..."). An area may include its own headers and
# those of the areas below it; this check reads every #include "area/..." line
# of src/ and fails on one that points up (or at an area the stack lacks).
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

while IFS=: read -r file line text; do
  from=$(echo "$file" | cut -d/ -f2)
  to=$(echo "$text" | sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([a-z_]+)\/.*/\1/')
  [ "$from" = "$to" ] && continue
  [ -z "${level[$to]+x}" ] && continue  # not a library area (lumivex/ public headers)
  [ -z "${level[$from]+x}" ] && continue  # reported above
  if [ "${level[$to]}" -gt "${level[$from]}" ]; then
    echo "$file:$line: $from includes $to, which is above it: $text" >&2
    status=1
  fi
done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[a-z_]+/' src \
           --include='*.cpp' --include='*.hpp' --include='*.h' --include='*.c' --include='*.inc')

if [ "$status" -eq 0 ]; then
  echo "check-layering: every include of src/ points down (${stack[*]})"
fi
exit "$status"
