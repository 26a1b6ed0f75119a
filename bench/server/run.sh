#!/usr/bin/env bash
# Service benchmarks on loopback. Needs a build with the server and bench
# targets (BUILD_DIR, default build/srv):
#   cmake --build build/srv --target valdrin-service valdrin_server_bench
#   bench/server/run.sh [wrk seconds]
# 1. the query endpoint (cert-info) under load with wrk;
# 2. the full issuance path (grant + request + issue + confirm) with the driver.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${BUILD_DIR:-build/srv}
SECONDS_WRK=${1:-10}
BIN="$BUILD_DIR/bin"
DATA=$(mktemp -d /tmp/valdrin-wrk-XXXXXX)
SERVICE_PID=""
cleanup() {
  if [ -n "$SERVICE_PID" ]; then kill -TERM "$SERVICE_PID" 2>/dev/null || true; wait "$SERVICE_PID" 2>/dev/null || true; fi
  rm -rf "$DATA"
}
trap cleanup EXIT

export VALDRIN_SERIAL=$("$BIN/valdrin_server_bench" seed --data "$DATA")
"$BIN/valdrin-service" serve --data "$DATA" --port 0 > "$DATA/stdout" 2> "$DATA/service.log" &
SERVICE_PID=$!
for _ in $(seq 100); do grep -q listening "$DATA/stdout" 2>/dev/null && break; sleep 0.05; done
PORT=$(sed -n 's/^listening on 127.0.0.1://p' "$DATA/stdout")

echo "== wrk: POST /api/cert-info for $VALDRIN_SERIAL, 2 threads, 8 connections, ${SECONDS_WRK}s"
wrk -t2 -c8 -d"${SECONDS_WRK}s" --latency -s bench/server/query.lua "http://127.0.0.1:$PORT/api/cert-info"
echo "non-200 or failed answers in the log: $(grep -vc ' 200 code=0 ' "$DATA/service.log" || true) of $(wc -l < "$DATA/service.log") lines"

echo "== issuance path, EC P-256 keys"
"$BIN/valdrin_server_bench" issue --renewals 300
echo "== issuance path, RSA-2048 keys"
"$BIN/valdrin_server_bench" issue --renewals 100 --rsa
