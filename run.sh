#!/usr/bin/env bash
# Installs what is missing, builds the optimised programs, and runs the main job on
# sample data: native ISAM files made by the sample-data tool are exported into one
# archive with dranit and their keys listed with mirtel; vexlo then extracts the archive
# in batch (no display needed) into a fresh folder, and mirtel shows that the extracted
# files hold the same keys and counts as the originals.
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh run

jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DZORVIK_TESTS=OFF >/dev/null
cmake --build build -j"$jobs"

bin=$(pwd)/build
work=$bin/sample
rm -rf "$work"
mkdir -p "$work"
cd "$work"

# The engine's shared objects of this run live in a namespace of its own and go at the end.
export ZORVIK_IPC_NAMESPACE="zorvik-sample-$$"
trap 'rm -f /dev/shm/"$ZORVIK_IPC_NAMESPACE".*' EXIT

echo
echo "Sample data in $work:"
"$bin/zorvik_make_sample" customers.zor 2000 8 120
"$bin/zorvik_make_sample" orders.zor 5000 8 200
"$bin/zorvik_make_sample" parts.zor 300 6 60

echo
echo "Export (dranit):"
"$bin/console/dranit" -n sample.seq '*.zor'

echo
echo "Keys of the customers from 00001000 to 00001100 and of the first parts (mirtel):"
"$bin/console/mirtel" -n -s00001000 -e00001100 customers.zor -e000050 parts.zor

echo
echo "Batch extraction of the archive into $work/extracted (vexlo):"
# The profile of this run stays in the work folder; no display is used.
env -u DISPLAY -u WAYLAND_DISPLAY XDG_CONFIG_HOME="$work/config" \
  "$bin/archive/vexlo" -e sample.seq -f ZOR-ISAM -t extracted
ls -l extracted

echo
echo "Keys and counts of the originals and of the extracted files (mirtel):"
"$bin/console/mirtel" -n '*.zor' > keys-original.txt
(cd extracted && "$bin/console/mirtel" -n '*.zor') > keys-extracted.txt
grep -E 'key length|records read' keys-extracted.txt
if cmp -s keys-original.txt keys-extracted.txt; then
  echo "The extracted files hold the same $(grep -cv -E 'key length|records read' keys-original.txt) keys as the originals."
else
  echo "The extracted files differ from the originals:" >&2
  diff keys-original.txt keys-extracted.txt | head -20 >&2
  exit 1
fi

echo
echo "The archive is $work/sample.seq ($(stat -c %s sample.seq) bytes)."
