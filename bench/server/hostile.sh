#!/usr/bin/env bash
# The service under hostile clients, on loopback: today's HTTP layer beside
# the one of an earlier commit (default: the last commit with the
# thread-per-connection layer), built from history in a worktree.
#   cmake --build build/dev --target valdrin-service valdrin_server_bench valdrin_server_attack
#   BUILD_DIR=build/dev bench/server/hostile.sh [BEFORE_REV]
# For each: a normal request's latency while 1,000 slow or idle connections
# are held; wrk -c200 p99; peak RSS under header and body floods; SIGTERM to
# exit with 16 slow clients; renewals per second on the normal path.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${BUILD_DIR:-build/dev}
BEFORE_REV=${1:-$(git log -1 --format=%H --grep='^Service HTTP layer on libmicrohttpd')^}
BEFORE_TREE=${BEFORE_TREE:-/tmp/valdrin-before}
ATTACK="$BUILD_DIR/bin/valdrin_server_attack"
WORK=$(mktemp -d /tmp/valdrin-hostile-XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

if [ "${ONLY:-}" != after ] && [ ! -x "$BEFORE_TREE/build/bin/valdrin-service" ]; then
  echo "== building $BEFORE_REV in $BEFORE_TREE"
  git worktree add -f "$BEFORE_TREE" "$BEFORE_REV" >/dev/null
  cmake -S "$BEFORE_TREE" -B "$BEFORE_TREE/build" -DVALDRIN_BENCH=ON \
    -DVALDRIN_PARTS="external;foundation;settings;libs;server;bench" >/dev/null
  cmake --build "$BEFORE_TREE/build" -j2 --target valdrin-service valdrin_server_bench >/dev/null
fi

START_PID="" START_PORT=""
start() { # $1 bin dir, $2 data dir: starts the service, sets START_PID and START_PORT
  "$1/valdrin-service" serve --data "$2" --port 0 >"$2/stdout" 2>"$2/service.log" &
  START_PID=$!
  PIDS+=("$START_PID")
  for _ in $(seq 200); do grep -q listening "$2/stdout" 2>/dev/null && break; sleep 0.05; done
  START_PORT=$(sed -n 's/^listening on 127.0.0.1://p' "$2/stdout")
}
stop() { kill -TERM "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }
peak_mb() { awk '/VmHWM/ { printf "%.1f MB", $2 / 1024 }' "/proc/$1/status"; }

measure() { # $1 label, $2 bin dir
  local label=$1 bin=$2 data serial pid port hold t0 t1
  echo "=================== $label"
  data="$WORK/$label"
  mkdir -p "$data"
  serial=$("$bin/valdrin_server_bench" seed --data "$data")

  start "$bin" "$data"; pid=$START_PID; port=$START_PORT
  echo "-- a normal request while 1,000 slow or idle connections are held"
  "$ATTACK" hold --port "$port" --count 1000 --seconds 45 &
  hold=$!
  sleep 5
  "$ATTACK" probe --port "$port" --serial "$serial" --requests 200 --timeout-ms 30000 --seconds 35 || true
  wait "$hold" || true
  echo "-- wrk -t2 -c200 -d10s"
  SERIAL="$serial" VALDRIN_SERIAL="$serial" wrk -t2 -c200 -d10s --latency -s bench/server/query.lua \
    "http://127.0.0.1:$port/api/cert-info" | grep -E "Requests/sec|  99%|Socket errors|p99" || true
  stop "$pid"

  for flood in "headers 4 102400 0" "body 4 102400 0" "body 1000 60 1"; do
    set -- $flood
    start "$bin" "$data"; pid=$START_PID; port=$START_PORT
    echo "-- $1 flood: $2 connections of $3 KiB (stalled: $4)"
    "$ATTACK" flood --port "$port" --kind "$1" --connections "$2" --kb "$3" --stall "$4" || true
    echo "peak RSS of the service: $(peak_mb "$pid")"
    stop "$pid"
  done

  start "$bin" "$data"; pid=$START_PID; port=$START_PORT
  echo "-- SIGTERM with 16 slow clients connected"
  "$ATTACK" hold --port "$port" --count 16 --seconds 40 >/dev/null &
  hold=$!
  sleep 3
  t0=$(date +%s%N)
  kill -TERM "$pid"
  for _ in $(seq 600); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  t1=$(date +%s%N)
  if kill -0 "$pid" 2>/dev/null; then
    echo "still running 30 s after SIGTERM"
    kill -KILL "$pid"
  else
    echo "exited $(((t1 - t0) / 1000000)) ms after SIGTERM"
  fi
  wait "$pid" 2>/dev/null || true
  kill "$hold" 2>/dev/null || true
  wait "$hold" 2>/dev/null || true

  echo "-- renewals per second on the normal path (EC P-256)"
  "$bin/valdrin_server_bench" issue --renewals 300 | grep -iE "renewals|per second" || true
}

# ONLY=after (or before) measures one side.
[ "${ONLY:-before}" = before ] && measure before "$BEFORE_TREE/build/bin"
[ "${ONLY:-after}" = after ] && measure after "$BUILD_DIR/bin"
