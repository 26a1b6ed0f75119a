#!/usr/bin/env bash
# Start-up benchmark of the main window beside a Qt peer from Debian (xca):
# time from process start until the window is mapped (for valdrin that is
# after the certificate list has been filled from a token holding ten
# certificates) and the peak resident memory of the process, each program
# run RUNS times in turns under one Xvfb; medians and ratios are printed.
#
# Usage: bench/app/startup.sh [RUNS]     (default 7)
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
RUNS=${1:-7}
SETTLE_MS=1000

# The peer and the X headers for the helper are installed for the benchmark only.
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
need=()
command -v xca >/dev/null || need+=(xca)
[ -e /usr/include/X11/Xlib.h ] || need+=(libx11-dev)
command -v gcc >/dev/null || need+=(gcc)
if ((${#need[@]})); then
  # A fresh machine has no package lists yet.
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}"
fi

WORK=$(mktemp -d)
XVFB_PID=""
cleanup() {
  if [ -n "$XVFB_PID" ]; then
    # Waited for: a server still going away would remove the socket of the
    # next one that takes the same display number.
    kill "$XVFB_PID" 2>/dev/null || true
    wait "$XVFB_PID" 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

# Build, a demo token with ten certificates and valdrin.ini: the run command
# does all of it (it needs no display; the service is not needed for listing).
echo "== preparing a token with ten certificates"
env -u DISPLAY -u WAYLAND_DISPLAY VALDRIN_DEMO_DIR="$WORK/demo" \
  bash "$ROOT/scripts/run" --fresh --count 10 --seconds 1 --screenshot "$WORK/prep.png" >/dev/null
VALDRIN=$ROOT/build/run/bin/valdrin

gcc -O2 -o "$WORK/mapwait" "$ROOT/bench/app/mapwait.c" -lX11

start_xvfb() { # $1: screen geometry. Sets XVFB_PID and DISPLAY once the server accepts clients.
  # A random high display number keeps clear of servers that other tools
  # start from the low numbers; a server that does not come up is replaced.
  local n
  for _ in 1 2 3 4 5; do
    n=$((300 + RANDOM % 600))
    [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] && continue
    Xvfb ":$n" -screen 0 "$1" -nolisten tcp -noreset >/dev/null 2>&1 &
    XVFB_PID=$!
    for _ in $(seq 1 100); do
      if DISPLAY=:$n xdpyinfo >/dev/null 2>&1; then
        export DISPLAY=:$n
        return 0
      fi
      kill -0 "$XVFB_PID" 2>/dev/null || break
      sleep 0.1
    done
    kill "$XVFB_PID" 2>/dev/null || true
    wait "$XVFB_PID" 2>/dev/null || true
    XVFB_PID=""
  done
  return 1
}
start_xvfb 1280x1024x24 || { echo "startup.sh: Xvfb did not start" >&2; exit 1; }
export XDG_RUNTIME_DIR=$WORK/runtime
mkdir -p "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
sleep 0.5

mkdir -p "$WORK/xcahome"
: >"$WORK/valdrin.txt"
: >"$WORK/xca.txt"
for i in $(seq 1 "$RUNS"); do
  SOFTHSM2_CONF=$WORK/demo/softhsm2.conf \
    "$WORK/mapwait" "Sorvane" "$SETTLE_MS" 30000 -- "$VALDRIN" >>"$WORK/valdrin.txt"
  HOME=$WORK/xcahome "$WORK/mapwait" "X Certificate" "$SETTLE_MS" 30000 -- xca >>"$WORK/xca.txt"
done

median() { sort -n | awk '{v[NR]=$1} END {if (NR%2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'; }
vt=$(cut -d' ' -f1 "$WORK/valdrin.txt" | median)
vm=$(cut -d' ' -f2 "$WORK/valdrin.txt" | median)
xt=$(cut -d' ' -f1 "$WORK/xca.txt" | median)
xm=$(cut -d' ' -f2 "$WORK/xca.txt" | median)
echo "== $RUNS runs each (ms to window shown, peak RSS KiB):"
echo "valdrin: $(tr '\n' ';' <"$WORK/valdrin.txt")"
echo "xca:     $(tr '\n' ';' <"$WORK/xca.txt")"
awk -v vt="$vt" -v vm="$vm" -v xt="$xt" -v xm="$xm" 'BEGIN {
  printf "median start-to-window: valdrin %.1f ms, xca %.1f ms, ratio %.2f (goal <= 1.00)\n", vt, xt, vt / xt
  printf "median peak RSS:        valdrin %.1f MiB, xca %.1f MiB, ratio %.2f (goal <= 0.60)\n", vm / 1024, xm / 1024, vm / xm
}'
