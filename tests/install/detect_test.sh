#!/bin/sh
# The installed tree as a distribution: installs the SDK into an empty
# temporary prefix, copies the demo face detector models into its
# share/processing_block/, then runs <prefix>/bin/lumivex_detect on the demo
# photo from another directory, without --data-root, LUMIVEX_DATA_ROOT or
# LD_LIBRARY_PATH: the tool takes the tree it belongs to as its data root.
# Usage: detect_test.sh <build dir> <cmake> <demo distribution dir>
set -eu
build=$1 cmake=$2 demo=$3

[ -f "$demo/share/processing_block/face_detector/blf_front/1.enc" ] && [ -f "$demo/astronaut.png" ] \
  || { echo "the demo distribution is missing in $demo: run scripts/setup-deps.sh"; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/lumivex-detect.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; exit 1; }
[ -d "$prefix/conf/lumivex" ] || { echo "conf/lumivex not installed"; exit 1; }
cp -R "$demo/share/processing_block/." "$prefix/share/processing_block/"

mkdir "$work/elsewhere"
cd "$work/elsewhere"
unset LUMIVEX_DATA_ROOT LD_LIBRARY_PATH
"$prefix/bin/lumivex_detect" "$demo/astronaut.png" >"$work/out.json" 2>"$work/err.txt" \
  || { echo "lumivex_detect failed:"; cat "$work/err.txt"; exit 1; }
grep -q '"class":"face"' "$work/out.json" || { echo "no face found:"; cat "$work/out.json"; exit 1; }
grep -q '"image":{[^}]*"height":512,"width":512}' "$work/out.json" \
  || { echo "no image size in the result:"; cat "$work/out.json"; exit 1; }
echo "installed lumivex_detect found the face with the tree's own models"
