#!/usr/bin/env bash
# Builds the libFuzzer target of the data-file opener and reader with clang and runs it.
#   scripts/fuzz.sh [SECONDS [JOBS]]   default 600 seconds, 1 job
# The build goes to build-fuzz, the corpus (seeded with sample files) to build-fuzz/corpus;
# a crash, hang or sanitizer report stops the run and leaves its input in build-fuzz/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh fuzz
seconds=${1:-600}
jobs=${2:-1}

CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORVIK_FUZZ=ON >/dev/null
cmake --build build-fuzz -j"$jobs" >/dev/null

bin=$(pwd)/build-fuzz
corpus=$bin/corpus
mkdir -p "$corpus"
if [ -z "$(ls -A "$corpus")" ]; then
  # Seeds: small files of several shapes, made by the sample-data tool in a private
  # namespace that is removed afterwards.
  (
    export ZORVIK_IPC_NAMESPACE="zorvik-fuzz-seed-$$"
    trap 'rm -f /dev/shm/"$ZORVIK_IPC_NAMESPACE".*' EXIT
    "$bin/zorvik_make_sample" "$corpus/empty.zor" 0 8 60 >/dev/null
    "$bin/zorvik_make_sample" "$corpus/one.zor" 1 4 40 >/dev/null
    "$bin/zorvik_make_sample" "$corpus/small.zor" 30 8 100 >/dev/null
    "$bin/zorvik_make_sample" "$corpus/tall.zor" 400 40 250 >/dev/null
  )
fi

cd "$bin"
# Each fuzzing process makes its own folder and an IPC namespace under this run's, which
# goes when the run ends. -timeout turns an endless loop into a reported hang.
export ZORVIK_IPC_NAMESPACE="zorvik-fuzz-$$"
trap 'rm -f /dev/shm/"$ZORVIK_IPC_NAMESPACE"-*' EXIT
parallel=()
[ "$jobs" -gt 1 ] && parallel=(-jobs="$jobs" -workers="$jobs")
"$bin/fuzz/fuzz_data_file" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
  "${parallel[@]}" -print_final_stats=1 "$corpus"
