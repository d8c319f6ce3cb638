#!/usr/bin/env bash
# Prints the threads of the example programs as the system names them (/proc/PID/task/*/comm) and
# checks that docs/THREADS.md lists every name:
#   - dispatcher_host with a TCP client_host subscribed to it, after a second client_host has
#     published three frames and left (its removal runs on the work-item pool);
#   - that subscribed client_host;
#   - bus_demo, the dispatcher with clients on both roads (TCP and in-process, which only a client
#     of the same process can take), reply timers and removals; it runs for about a second, so its
#     threads are sampled while it runs and each is shown with the last name it had.
# A thread shows its maker's name for the moment between its start and naming itself; the main
# thread of a program keeps the program's name.
#
#   scripts/thread_names.sh [BUILD_DIR]     BUILD_DIR (default build/) was built with the examples
# Exits 0 when every name is listed, 1 naming those that are not.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
examples=$build/examples
for program in dispatcher_host client_host bus_demo; do
    if [ ! -x "$examples/$program" ]; then
        echo "no $examples/$program: build with -DTARVEX_BUILD_EXAMPLES=ON" >&2
        exit 2
    fi
done

work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do
        kill -TERM "$pid" 2>/dev/null || true
    done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# Waits up to 10 s for a line starting with $2 in file $1.
wait_for_line() {
    for _ in $(seq 100); do
        grep -q "^$2" "$1" 2>/dev/null && return 0
        sleep 0.1
    done
    echo "no line \"$2\" in $1:" >&2
    cat "$1" >&2
    return 1
}

names=()
show() { # show LABEL PID: prints what cat /proc/PID/task/*/comm prints and keeps the names
    echo "== $1 (pid $2): cat /proc/$2/task/*/comm"
    local main
    read -r main < "/proc/$2/comm"
    while read -r name; do
        echo "$name"
        [ "$name" = "$main" ] || names+=("$name")
    done < <(cat /proc/"$2"/task/*/comm)
}

port=0
for candidate in $(shuf -i 40000-60000 -n 20); do
    "$examples/dispatcher_host" --port "$candidate" --password secret > "$work/dispatcher" 2>&1 &
    dispatcher=$!
    for _ in $(seq 100); do
        if grep -q '^listening on' "$work/dispatcher"; then
            port=$candidate
            break
        fi
        kill -0 "$dispatcher" 2>/dev/null || break
        sleep 0.1
    done
    [ "$port" -ne 0 ] && break
    wait "$dispatcher" 2>/dev/null || true
done
if [ "$port" -eq 0 ]; then
    echo "dispatcher_host found no port to listen on" >&2
    exit 2
fi
pids+=("$dispatcher")

"$examples/client_host" --port "$port" --password secret --name subscriber \
    --subscribe 5:0x1001 > "$work/subscriber" 2>&1 &
subscriber=$!
pids+=("$subscriber")
wait_for_line "$work/dispatcher" "accepted -1 "
"$examples/client_host" --port "$port" --password secret --name publisher \
    --publish 5:0x1001 --count 3 --size 16 > "$work/publisher" 2>&1
wait_for_line "$work/dispatcher" "removed -2"
show dispatcher_host "$dispatcher"
show client_host "$subscriber"

# bus_demo: each thread's last name, sampled until the program exits.
declare -A last
"$examples/bus_demo" > "$work/demo" 2>&1 &
demo=$!
pids+=("$demo")
while kill -0 "$demo" 2>/dev/null; do
    for task in /proc/"$demo"/task/*; do
        read -r name 2>/dev/null < "$task/comm" && last[${task##*/}]=$name
    done
done
if ! wait "$demo"; then
    echo "bus_demo failed:" >&2
    cat "$work/demo" >&2
    exit 1
fi
echo "== bus_demo (pid $demo): the last name of each thread, by thread id"
for task in $(printf '%s\n' "${!last[@]}" | sort -n); do
    echo "$task ${last[$task]}"
    [ "$task" = "$demo" ] || names+=("${last[$task]}")
done

unlisted=()
for name in $(printf '%s\n' "${names[@]}" | sort -u); do
    grep -qF "\`$name\`" docs/THREADS.md || unlisted+=("$name")
done
if [ "${#unlisted[@]}" -ne 0 ]; then
    echo "not in docs/THREADS.md: ${unlisted[*]}"
    exit 1
fi
echo "every name is in docs/THREADS.md"
