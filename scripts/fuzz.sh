#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs one of them.
#   scripts/fuzz.sh [SECONDS [JOBS [TARGET]]]   default 600 seconds, 1 job, data_file
# TARGET names a folder of fuzz/corpus/ (data_file, wire_reply, archive, hive, profile,
# btrieve_legacy, btrieve_store);
# the program is build-fuzz/fuzz/fuzz_TARGET. Its corpus is build-fuzz/corpus/TARGET,
# read together with the seeds kept in fuzz/corpus/TARGET; new inputs go to the former.
# A crash, hang or sanitizer report stops the run with a non-zero exit and leaves its
# input in build-fuzz/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh fuzz
seconds=${1:-600}
jobs=${2:-1}
target=${3:-data_file}
seeds=$(pwd)/fuzz/corpus/$target
[ -d "$seeds" ] || { echo "no seeds for $target in fuzz/corpus/" >&2; exit 2; }

CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORVIK_FUZZ=ON >/dev/null
cmake --build build-fuzz -j"$(nproc)" >/dev/null

bin=$(pwd)/build-fuzz
corpus=$bin/corpus/$target
mkdir -p "$corpus"
if [ "$target" = data_file ] && [ ! -e "$corpus/tall.zor" ]; then
  # A file of several tree levels, too large to keep among the seeds, made by the
  # sample-data tool in a private namespace that is removed afterwards.
  (
    export ZORVIK_IPC_NAMESPACE="zorvik-fuzz-seed-$$"
    trap 'rm -f /dev/shm/"$ZORVIK_IPC_NAMESPACE".*' EXIT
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
"$bin/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
  "${parallel[@]}" -print_final_stats=1 "$corpus" "$seeds"
