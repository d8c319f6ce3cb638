#!/usr/bin/env bash
# The reliability runs that CI does not make (about 25 minutes on 8 cores):
#   1. the thread-sanitizer build (build-tsan/): `unit` and `fault` once, then `race` 20 times;
#   2. the libFuzzer build (build-fuzz/, clang): every fuzz target for FUZZ_SECONDS (60) each,
#      five at a time, new inputs kept in build-fuzz/corpus/<target>/ and crashes in
#      build-fuzz/crashes/<target>/ (copy a crash into tests/fuzz/corpus/<target>/ once fixed);
#   3. the `fault` tests and the short soak (`soak-short`) in the normal build (build/);
#   4. the short soak once more in the address-sanitizer build (build-asan/).
# Installs clang and libclang-rt-14-dev from Debian when missing (as root). Ends with one line per
# figure and fails when any run failed.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
tarvex_install_deps $TARVEX_TEST_PACKAGES
jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-60}
race_repeats=${RACE_REPEATS:-20}
figures=()
failed=0

figure() {
    figures+=("$1")
    echo "== $1"
}

# The test binaries print "figure: <name> = <value>" for what they measure; collect them from the
# CTest log of a build folder.
collect_figures() {
    local log="$1/Testing/Temporary/LastTest.log"
    [ -f "$log" ] || return 0
    while IFS= read -r line; do
        figure "${line#*figure: }"
    done < <(grep -a -o 'figure: .*' "$log" | sort -u)
}

# ---- toolchain for the fuzz build ----
fuzz_links() {
    echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' |
        clang++ -x c++ -fsanitize=fuzzer,address,undefined -o /tmp/tarvex-fuzz-probe - 2>/dev/null
}
if ! fuzz_links; then
    if [ "$(id -u)" -eq 0 ]; then
        echo "Installing: clang libclang-rt-14-dev"
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -qq && apt-get install -y -qq clang libclang-rt-14-dev >/dev/null
    else
        echo "clang++ -fsanitize=fuzzer does not link; install with:" >&2
        echo "  sudo apt-get install -y clang libclang-rt-14-dev" >&2
        exit 1
    fi
    fuzz_links
fi
rm -f /tmp/tarvex-fuzz-probe

# ---- 1. thread sanitizer ----
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="-O1 -g" \
    -DTARVEX_SANITIZE=thread -DTARVEX_BUILD_EXAMPLES=OFF -DTARVEX_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build build-tsan -j"$jobs" >/dev/null
if ctest --test-dir build-tsan --output-on-failure -j"$jobs" -L '^(unit|fault)$'; then
    figure "tsan unit+fault: passed, 0 reports"
else
    figure "tsan unit+fault: FAILED"
    failed=1
fi
race_count=$(ctest --test-dir build-tsan -N -L '^race$' | sed -n 's/^Total Tests: //p')
if [ "${race_count:-0}" -eq 0 ]; then
    figure "tsan race: no tests carry the label yet"
elif ctest --test-dir build-tsan --output-on-failure -j"$jobs" -L '^race$' \
    --repeat until-fail:"$race_repeats"; then
    figure "tsan race: $race_count tests x $race_repeats repeats passed, 0 reports"
else
    figure "tsan race: FAILED within $race_repeats repeats"
    failed=1
fi

# ---- 2. fuzzing ----
CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="-O1 -g" \
    -DTARVEX_FUZZ=ON -DTARVEX_SANITIZE=address,undefined -DTARVEX_BUILD_EXAMPLES=OFF \
    -DTARVEX_BUILD_BENCHMARKS=OFF >/dev/null
rm -rf build-fuzz/crashes
targets=()
for dir in tests/fuzz/corpus/*/; do
    targets+=("$(basename "$dir")")
done
cmake --build build-fuzz -j"$jobs" --target "${targets[@]/#/fuzz_}" >/dev/null

# Per-target limits: the record lists may not allocate above 64 MiB at once, the compressed
# payload may not take more than 256 MiB. The address sanitizer keeps up to 256 MiB of freed
# blocks in quarantine, which would count against that figure: the compression run keeps 16 MiB.
extra_options() {
    case "$1" in
    record_vectors) echo "-malloc_limit_mb=64" ;;
    compression) echo "-rss_limit_mb=256" ;;
    *) echo "" ;;
    esac
}

run_fuzz() {
    local t="$1" work="build-fuzz/corpus/$1" crashes="build-fuzz/crashes/$1/"
    local dict=tests/fuzz/frames.dict
    # A target that reads something other than frames brings its own dictionary.
    [ -f "tests/fuzz/$t.dict" ] && dict="tests/fuzz/$t.dict"
    mkdir -p "$work" "$crashes"
    local asan_options="$ASAN_OPTIONS"
    [ "$t" = compression ] && asan_options="$ASAN_OPTIONS:quarantine_size_mb=16"
    # shellcheck disable=SC2046
    ASAN_OPTIONS="$asan_options" build-fuzz/tests/fuzz/fuzz_"$t" -max_total_time="$fuzz_seconds" -rss_limit_mb=2048 -timeout=10 \
        -max_len=65536 -dict="$dict" -artifact_prefix="$crashes" -print_final_stats=1 \
        $(extra_options "$t") "$work" "tests/fuzz/corpus/$t" >"build-fuzz/$t.log" 2>&1
}
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
pids=()
for t in "${targets[@]}"; do
    run_fuzz "$t" &
    pids+=("$!:$t")
    while [ "$(jobs -rp | wc -l)" -ge 5 ]; do
        wait -n || true
    done
done
for entry in "${pids[@]}"; do
    wait "${entry%%:*}" || true
done
for t in "${targets[@]}"; do
    log="build-fuzz/$t.log"
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    found=$(find "build-fuzz/crashes/$t" -type f | wc -l)
    # A target that needs what the machine does not give (port 80 for the product reader) says
    # "skipped: <why>" and stops before fuzzing.
    skipped=$(grep -a -m1 '^skipped: ' "$log" || true)
    if [ -n "$skipped" ]; then
        figure "fuzz $t: ${skipped}"
    # An invariant checked when the run ends (descriptors back to their count) breaks after
    # libFuzzer's "Done" line and leaves no crash file: look for its text as well.
    elif [ "$found" -eq 0 ] && grep -q '^Done ' "$log" && ! grep -aq 'invariant broken' "$log"; then
        figure "fuzz $t: ${fuzz_seconds} s, ${runs:-?} inputs, 0 crashes/leaks/timeouts/oom"
    else
        figure "fuzz $t: FAILED, $found findings in build-fuzz/crashes/$t (log build-fuzz/$t.log)"
        failed=1
    fi
    while IFS= read -r line; do
        figure "${line#*figure: }"
    done < <(grep -a -o 'figure: .*' "$log" | sort -u)
done

# ---- 3. fault tests and the short soak, with their figures ----
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEX_WARNINGS_AS_ERRORS=ON >/dev/null
cmake --build build -j"$jobs" >/dev/null
soak_count=$(ctest --test-dir build -N -L '^soak-short$' | sed -n 's/^Total Tests: //p')
[ "${soak_count:-0}" -eq 0 ] && figure "soak-short: no tests carry the label yet"
if ctest --test-dir build --output-on-failure -j"$jobs" -L '^(fault|soak-short)$'; then
    figure "fault+soak-short: passed"
else
    figure "fault+soak-short: FAILED"
    failed=1
fi
collect_figures build

# ---- 4. the short soak in the address-sanitizer build (0 reports) ----
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="-O1 -g" \
    -DTARVEX_SANITIZE=address,undefined -DTARVEX_BUILD_TESTS=ON -DTARVEX_BUILD_EXAMPLES=OFF \
    -DTARVEX_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build build-asan -j"$jobs" --target reliability_tests >/dev/null
if ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1 \
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -L '^soak-short$'; then
    figure "asan soak-short: passed, 0 reports"
else
    figure "asan soak-short: FAILED"
    failed=1
fi

echo
echo "Figures:"
printf '  %s\n' "${figures[@]}"
exit "$failed"
