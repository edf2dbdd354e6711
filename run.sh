#!/usr/bin/env bash
# Installs what is missing, builds the optimised programs, and runs the main job on
# sample data as far as the programs exist.
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh run

jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DZORVIK_TESTS=OFF >/dev/null
cmake --build build -j"$jobs"

echo
echo "Programs built:"
found=0
for prog in dranit mirtel vexlo; do
  path=$(find build -type f -name "$prog" -perm -u+x 2>/dev/null | head -n 1)
  if [ -n "$path" ]; then
    echo "  $prog: $path"
    found=1
  else
    echo "  $prog: not built yet"
  fi
done
[ "$found" -eq 1 ] || echo "The libraries are built; the programs come with the console and archive utilities."
