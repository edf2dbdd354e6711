#!/usr/bin/env bash
# Kills batch extractions at random moments and checks what they leave: a data file
# reached through a symbolic link holds either its old records or the whole result, the
# link stays a link, and the work files of the killed runs go with the next run.
#
#   scripts/extract-kills.sh [RUNS [RECORDS]]     (after ./run.sh or a build in build/)
#
# The delete mode (-d yes) makes the two outcomes easy to tell: all RECORDS records, or none.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-20}
records=${2:-200000}
bin=$(pwd)/build
work=$(mktemp -d)
trap 'rm -rf "$work"; rm -f /dev/shm/zorvik-kills-$$-*' EXIT
export XDG_CONFIG_HOME="$work/config"
cd "$work"
mkdir real tgt src
"$bin/zorvik_make_sample" src/big.zor "$records" 8 120 >/dev/null
(cd src && "$bin/console/dranit" -n ../big.seq big.zor >/dev/null)
ln -s ../real/big.zor tgt/big.zor

count() { { "$bin/console/mirtel" -n tgt/big.zor 2>&1 || true; } | tail -1; }
vexlo=(env -u DISPLAY -u WAYLAND_DISPLAY "$bin/archive/vexlo" -e big.seq -f ZOR-ISAM -t tgt -d yes)
extract() { "${vexlo[@]}"; }

# Each run gets the data file anew, and an engine namespace of its own: the engine's
# shared state never outlives the copy it saw.
fresh() {
  export ZORVIK_IPC_NAMESPACE="zorvik-kills-$$-$1"
  cp src/big.zor real/new.zor && mv real/new.zor real/big.zor
}

fresh 0
start=$(date +%s%N)
extract
whole=$(( ($(date +%s%N) - start) / 1000000 ))
echo "A whole run takes $whole ms."

failed=0
for i in $(seq 1 "$runs"); do
  fresh "$i"
  delay=$(( RANDOM % (whole + whole / 4 + 1) ))
  "${vexlo[@]}" 2>/dev/null & pid=$!  # env runs vexlo in its own place: the pid is vexlo's
  sleep "$(printf '%d.%03d' $((delay / 1000)) $((delay % 1000)))"
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  seen=$(count)
  case "$seen" in
    *"$records records read."*) outcome=old ;;
    "<empty>") outcome=whole ;;
    *) outcome="DAMAGED ($seen)"; failed=1 ;;
  esac
  [ -L tgt/big.zor ] || { outcome="$outcome, the link is gone"; failed=1; }
  echo "killed after $delay ms: $outcome"
done

# The next run removes what the killed ones left.
fresh next
extract
left=$(ls -A real tgt | grep -c '^\.' || true)
echo "work files left after the next run: $left"
[ "$left" = 0 ] || failed=1
exit "$failed"
