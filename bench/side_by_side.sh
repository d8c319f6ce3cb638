#!/bin/sh
# Runs the bus's dispatcher host beside NATS, Redis, mosquitto, ZeroMQ and the raw-TCP ceilings in
# one harness run, and prints the tables with every target relative to the bus.
#   sh bench/side_by_side.sh [BUILD_DIR] [extra run_anchors.py options, e.g. --reps 1]
# Needs the peers installed once per machine: sh ../shared/perf/install-peers.sh (root).
set -e
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-perf}
[ $# -gt 0 ] && shift
harness=${PERF_HARNESS:-$here/../shared/perf}
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTARVEX_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$build" -j8 --target dispatcher_host bus_bench
python3 "$harness/run_anchors.py" \
    --targets tcp-stream,tcp-batch,tcp-permsg,nats,redis,mosquitto,zeromq,dd-raw \
    --baseline dd-raw \
    --opt "dd-raw:server_cmd=$build/examples/dispatcher_host --port {port} --password bench-pass" \
    --opt dd-raw:password=bench-pass "$@"
# The library's own client on both roads, in one process.
"$build/bench/bus_bench" --scale 0.2
