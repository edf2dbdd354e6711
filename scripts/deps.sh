#!/usr/bin/env bash
# Installs the Debian packages a job needs, only those that are missing.
#   scripts/deps.sh test   - compiler, CMake, OpenSSL, SQLite, GoogleTest, Qt 6 Widgets
#   scripts/deps.sh run    - compiler, CMake, OpenSSL, SQLite, Qt 6 Widgets
#   scripts/deps.sh bench  - the above, Google Benchmark and the peer engines
#   scripts/deps.sh fuzz   - compiler, CMake, SQLite, clang with libFuzzer
set -euo pipefail

want=(cmake g++ make pkg-config libssl-dev qt6-base-dev libsqlite3-dev)
case "${1:-run}" in
  test)  want+=(libgtest-dev libgmock-dev) ;;
  run)   ;;
  fuzz)  want+=(clang libclang-rt-14-dev) ;;
  bench) want+=(libbenchmark-dev libdb5.3-dev db5.3-util liblmdb-dev lmdb-utils sqlite3) ;;
  *) echo "usage: $0 test|run|bench|fuzz" >&2; exit 2 ;;
esac

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null 2>&1 || { echo "need root or sudo to install: ${missing[*]}" >&2; exit 1; }
  SUDO=sudo
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
