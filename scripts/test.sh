#!/usr/bin/env bash
# Builds everything with warnings as errors and runs every test; then builds the libraries and
# tests again with the address and undefined-behaviour sanitizers (build-asan/) and runs the
# `unit`, `fault` and `fuzz-replay` labels there. Any sanitizer report stops its test and fails it.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
tarvex_install_deps $TARVEX_TEST_PACKAGES
jobs=$(nproc)
started=$SECONDS

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEX_WARNINGS_AS_ERRORS=ON \
    -DTARVEX_BUILD_TESTS=ON -DTARVEX_BUILD_EXAMPLES=ON
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"
echo "normal build and tests: $((SECONDS - started)) s"

# -O1 keeps the instrumented run fast enough while leaving stack traces readable. The run-time
# options are compiled into the test binaries (tests/support/SanitizerOptions.cpp); they are set
# here as well so the run does not depend on that alone.
asan_started=$SECONDS
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="-O1 -g" \
    -DTARVEX_SANITIZE=address,undefined -DTARVEX_BUILD_TESTS=ON -DTARVEX_BUILD_EXAMPLES=OFF \
    -DTARVEX_BUILD_BENCHMARKS=OFF
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j"$jobs" -L '^(unit|fault|fuzz-replay)$'
echo "address/undefined build and tests: $((SECONDS - asan_started)) s"
echo "all tests: $((SECONDS - started)) s"
