#!/usr/bin/env bash
# The side-by-side comparison: the bus's dispatcher (examples/dispatcher_host) beside NATS, Redis
# pub/sub, mosquitto, a ZeroMQ XSUB/XPUB proxy and the raw-TCP references, all driven by the same
# load generator (bench/sidebyside/peer_load); prints the tables with the bus relative to the best
# peer and to raw TCP batching, then the library's own client on both roads (bus_bench).
#
#   bench/side_by_side.sh              3 interleaved repetitions (about 10 minutes)
#   bench/side_by_side.sh --reps 1     one repetition
#   bench/side_by_side.sh --quick      one repetition, a tenth of the counts (a smoke run)
#   (further options: python3 bench/side_by_side.py --help)
#
# Run as root it installs the missing Debian packages (the build's, Google Benchmark, libzmq and
# the servers nats-server, redis-server and mosquitto); otherwise it prints the apt-get line.
# Builds into build-bench/ (Release, TARVEX_BUILD_BENCHMARKS=ON); results go to
# build-bench/side-by-side/<time>/. Not part of CI: it loads the whole machine for minutes.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
tarvex_install_deps $TARVEX_BENCHMARK_PACKAGES $TARVEX_PEER_PACKAGES
build=build-bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTARVEX_BUILD_BENCHMARKS=ON \
    -DTARVEX_BUILD_TESTS=OFF -DTARVEX_BUILD_EXAMPLES=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target dispatcher_host peer_load zmq_proxy bus_bench
python3 bench/side_by_side.py --build "$build" "$@"
echo "The library's own client, TCP and in-process roads (bus_bench --scale 0.2):"
"$build/bench/bus_bench" --scale 0.2
