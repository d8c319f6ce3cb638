#!/usr/bin/env bash
# Builds the library and runs the demo of the bus.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
tarvex_install_deps
cmake -S . -B build-demo -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEX_BUILD_TESTS=OFF
cmake --build build-demo -j"$(nproc)" --target bus_demo
./build-demo/examples/bus_demo
