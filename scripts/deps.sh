#!/usr/bin/env bash
# Installs the Debian packages the build needs when they are missing (as root), or says which to
# install. Sourced by the demo, test and benchmark commands.
#   tarvex_install_deps              the packages of the build
#   tarvex_install_deps PACKAGE...   those and the given packages
TARVEX_PACKAGES="cmake g++ make pkg-config libboost-dev libboost-system-dev libboost-thread-dev \
libboost-date-time-dev libfmt-dev libspdlog-dev zlib1g-dev libgtest-dev libgmock-dev"
# What the tests need beyond the build: nft, for the half-open test that drops a connection's
# packets on loopback (it runs as root only and skips without either).
TARVEX_TEST_PACKAGES="nftables"
# What TARVEX_BUILD_BENCHMARKS=ON adds: Google Benchmark, and libzmq for the ZeroMQ client of the
# side-by-side load generator.
TARVEX_BENCHMARK_PACKAGES="libbenchmark-dev libzmq3-dev"
# The servers the side-by-side comparison runs beside the bus, and its driver's interpreter.
TARVEX_PEER_PACKAGES="nats-server redis-server mosquitto python3"

tarvex_install_deps() {
    local missing=()
    for p in $TARVEX_PACKAGES "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -eq 0 ]; then
        echo "Installing: ${missing[*]}"
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -qq && apt-get install -y -qq "${missing[@]}" >/dev/null
    else
        echo "Missing packages; install them with:" >&2
        echo "  sudo apt-get install -y ${missing[*]}" >&2
        return 1
    fi
}
