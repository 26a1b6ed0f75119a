#!/usr/bin/env bash
# Renewal benchmark: the main window's renewal (offscreen, real libraries,
# the reference service on 127.0.0.1 in the benchmark's process, a SoftHSM
# token) against the same work done by hand with pkcs11-tool, openssl req
# (pkcs11 engine) and curl (by_hand.sh), paired run by run; medians split into
# key generation and everything else, and the goals with PASS/FAIL.
#
# Builds nothing. Build the driver first (it brings the timing module and the
# token reader of tests/support with it):
#   cmake -S . -B build/bench-renewal -DCMAKE_BUILD_TYPE=RelWithDebInfo
#   cmake --build build/bench-renewal -j2 --target valdrin_renewal_bench
# Packages: scripts/deps (softhsm2, opensc, libengine-pkcs11-openssl; curl).
#
# Usage: BUILD_DIR=build/bench-renewal bench/renewal/run.sh [RUNS]   (default 15)
#   TOKEN_DIR: where the SoftHSM tokens live, default /dev/shm (in memory).
#   SoftHSM writes every object to a file; on an ext4 disk each certificate
#   write then waits for the disk (about 50 ms here), which measures the disk
#   rather than either side: TOKEN_DIR=/tmp shows that figure.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD_DIR=${BUILD_DIR:-build/bench-renewal}
case $BUILD_DIR in /*) ;; *) BUILD_DIR=$ROOT/$BUILD_DIR ;; esac
RUNS=${1:-15}
TOKEN_DIR=${TOKEN_DIR:-/dev/shm}
[ -d "$TOKEN_DIR" ] && [ -w "$TOKEN_DIR" ] || TOKEN_DIR=/tmp
DRIVER=$BUILD_DIR/bin/valdrin_renewal_bench

if [ ! -x "$DRIVER" ]; then
  echo "run.sh: $DRIVER is missing; build the target valdrin_renewal_bench (see the top of this file)" >&2
  exit 1
fi
missing=()
for tool in pkcs11-tool openssl curl softhsm2-util; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
engines=$(openssl version -e | sed -n 's/^ENGINESDIR: "\(.*\)"$/\1/p')
[ -e "$engines/pkcs11.so" ] || missing+=("the openssl pkcs11 engine")
if ((${#missing[@]})); then
  echo "run.sh: missing ${missing[*]}; run scripts/deps" >&2
  exit 1
fi

# Qt wants a runtime folder of the user's own.
RUNTIME=$(mktemp -d)
trap 'rm -rf "$RUNTIME"' EXIT
XDG_RUNTIME_DIR=$RUNTIME QT_QPA_PLATFORM=offscreen \
  "$DRIVER" --runs "$RUNS" --token-dir "$TOKEN_DIR"
