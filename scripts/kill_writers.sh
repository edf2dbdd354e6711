#!/usr/bin/env bash
# A kill loop on one data file (not part of ./test.sh): three writers replace records of
# random length (24 to 3000 bytes) in a file of 20,000 records with 6144-byte pages, whose
# page writes cross 4 KiB boundaries of the file. Every 0 to 0.5 s one writer, chosen at
# random, is killed with SIGKILL and started again, while mirtel and dranit read the
# file all along. After every round a fresh process scans the file and checks that every
# record is whole; at the end, with every process stopped, a fresh engine (a namespace of
# its own) opens and checks the file once more.
#
#   scripts/kill_writers.sh [ROUNDS [BUILD-FOLDER [PAGE-SIZE [mixed]]]]
#       (default 300 rounds, build, 6144-byte pages; records are at most half a page;
#       with "mixed" the writers also insert and delete records)
#
# Needs a build with -DZORVIK_BENCH=ON (bench_page_writes) and the console tools.
set -euo pipefail
rounds=${1:-300}
build=$(cd "${2:-build}" && pwd)
page=${3:-6144}
mixed=0
[ "${4:-}" = mixed ] && mixed=1
tool=$build/bench/engine/bench_page_writes
mirtel=$build/console/mirtel
dranit=$build/console/dranit
for program in "$tool" "$mirtel" "$dranit"; do
  [ -x "$program" ] || { echo "missing $program (build with -DZORVIK_BENCH=ON)" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/kill-writers-XXXXXX")
export ZORVIK_IPC_NAMESPACE="kill-writers-$$"
writers=()
reader=""
cleanup() {
  for pid in "${writers[@]}" $reader; do kill -9 "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -f /dev/shm/"$ZORVIK_IPC_NAMESPACE".* /dev/shm/kill-writers-fresh-$$.*
  rm -rf "$work"
}
trap cleanup EXIT

file=$work/data.zor
: >"$work/readers.log"
: >"$work/reads.log"
"$tool" make "$file" -n 20000 -P "$page"
start_writer() { "$tool" write "$file" -s "$1" -m "$mixed" >/dev/null 2>>"$work/writers.log" & writers[$1]=$!; }
for i in 0 1 2; do start_writer "$i"; done

# The readers: mirtel lists the keys, dranit exports the file; each failure is noted.
(
  cd "$work"
  while :; do
    "$mirtel" -n data.zor >/dev/null 2>&1 || echo "mirtel $?" >>"$work/readers.log"
    "$dranit" -n out.seq data.zor >/dev/null 2>&1 || echo "dranit $?" >>"$work/readers.log"
    echo >>"$work/reads.log"
  done
) &
reader=$!

damaged=0
for ((round = 1; round <= rounds; round++)); do
  sleep "0.$(printf '%03d' $((RANDOM % 500)))"
  i=$((RANDOM % 3))
  kill -9 "${writers[$i]}" 2>/dev/null || true
  wait "${writers[$i]}" 2>/dev/null || true
  start_writer "$i"
  if ! "$tool" check "$file" >"$work/check.txt" 2>&1; then
    echo "round $round: $(cat "$work/check.txt")"
    damaged=$((damaged + 1))
  fi
done

for pid in "${writers[@]}" $reader; do kill -9 "$pid" 2>/dev/null || true; done
wait 2>/dev/null || true
writers=()
reader=""
ZORVIK_IPC_NAMESPACE=kill-writers-fresh-$$ "$tool" check "$file" >"$work/check.txt" 2>&1 ||
  { echo "fresh engine: $(cat "$work/check.txt")"; damaged=$((damaged + 1)); }
size=$(stat -c %s "$file")
echo "$rounds rounds, $page-byte pages$([ $mixed = 1 ] && echo ', mixed writes'); fresh engine: $(cat "$work/check.txt"); file $size bytes ($((size % page)) past its pages)"
echo "mirtel and dranit runs: $(wc -l <"$work/reads.log") each; their failures: $(wc -l <"$work/readers.log")"
sort "$work/readers.log" | uniq -c | head
echo "damaged checks: $damaged"
[ -s "$work/writers.log" ] && { echo "writer failures:"; sort "$work/writers.log" | uniq -c | head; }
[ "$damaged" -eq 0 ]
