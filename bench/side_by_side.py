#!/usr/bin/env python3
"""Runs the bus's dispatcher beside NATS, Redis pub/sub, mosquitto, a ZeroMQ proxy and the raw-TCP
references, with the same load generator (bench/sidebyside/peer_load) for all, and prints the
tables with every figure relative to the bus. bench/side_by_side.sh installs what it needs, builds
and calls this; run it directly only on a build that has peer_load, zmq_proxy and dispatcher_host.

    python3 bench/side_by_side.py --build BUILD_DIR [--reps 3] [--quick]
        [--targets bus,nats,...] [--workloads fan1_100,...] [--out DIR]

Each repetition runs the whole matrix once (repetitions interleaved, never one target's runs back
to back); the tables give medians. Every server runs in its own process on 127.0.0.1 at a port
that was free a moment before, is started afresh for each run (so its peak RSS is that run's) and
is stopped by its process id: SIGTERM, then SIGKILL after 3 s. Servers die with this script.
"""
import argparse
import ctypes
import datetime
import json
import os
import platform
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

# name, workload, subscribers, payload bytes, messages (fan-out) or measured round trips
WORKLOADS = [
    ("fan1_100", "fanout", 1, 100, 2_000_000),
    ("fan10_100", "fanout", 10, 100, 500_000),
    ("fan1_1000", "fanout", 1, 1000, 1_000_000),
    ("fan10_1000", "fanout", 10, 1000, 200_000),
    ("rtt_100", "rtt", 1, 100, 20_000),
]
RTT_WARMUP = 2000
TARGETS = ["tcp-stream", "tcp-batch", "tcp-permsg", "nats", "redis", "mosquitto", "zeromq", "bus"]
PEERS = ["nats", "redis", "mosquitto", "zeromq"]
# Message counts scaled so that each run takes about 0.5 to 10 s here.
SCALE = {"tcp-stream": 10, "tcp-batch": 5, "tcp-permsg": 0.1, "mosquitto": 0.1}
# tcp-stream and tcp-permsg have no round trip; tcp-batch's is the direct echo, two hops.
NO_RTT = {"tcp-stream", "tcp-permsg"}
NAMES = {"tcp-stream": "raw TCP stream", "tcp-batch": "raw TCP batching",
         "tcp-permsg": "raw TCP per message", "nats": "NATS", "redis": "Redis",
         "mosquitto": "mosquitto", "zeromq": "ZeroMQ", "bus": "bus"}
PASSWORD = "bench-pass"
TIME_LIMIT = 180


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def die_with_parent():
    # PR_SET_PDEATHSIG: the server is killed when this script ends, however it ends.
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False


def proc_figures(pid):
    """CPU seconds (user + system) and peak RSS (MiB) of a running process."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    peak = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                peak = int(line.split()[1]) / 1024
    return cpu, peak


class Server:
    """One server process for one run, or nothing for the targets without a server."""

    def __init__(self, target, build, scratch):
        self.target, self.build, self.scratch = target, build, scratch
        self.proc = None
        self.args = []

    def command(self):
        """The server's command line and the load generator's port options, for fresh ports."""
        port = free_port()
        if self.target == "nats":
            conf = os.path.join(self.scratch, "nats.conf")
            with open(conf, "w") as f:
                # Lossless: a subscriber may fall 1 GiB behind before it is cut off as slow.
                f.write('listen: 127.0.0.1:%d\nmax_pending: 1073741824\nwrite_deadline: "60s"\n' % port)
            return ["nats-server", "-c", conf], [port], ["--port", str(port)]
        if self.target == "redis":
            # Lossless: no output-buffer limit for subscribers; no persistence.
            return (["redis-server", "--port", str(port), "--bind", "127.0.0.1", "--save", "",
                     "--appendonly", "no", "--protected-mode", "no", "--dir", self.scratch,
                     "--client-output-buffer-limit", "pubsub 0 0 0"], [port], ["--port", str(port)])
        if self.target == "mosquitto":
            conf = os.path.join(self.scratch, "mosquitto.conf")
            with open(conf, "w") as f:
                # Lossless: no bound on a client's queue of QoS 0 messages.
                f.write("listener %d 127.0.0.1\nallow_anonymous true\npersistence false\n"
                        "set_tcp_nodelay true\nmax_queued_messages 0\nmax_queued_bytes 0\n" % port)
            return ["mosquitto", "-c", conf], [port], ["--port", str(port)]
        if self.target == "zeromq":
            second = free_port()
            return ([os.path.join(self.build, "bench", "zmq_proxy"), str(port), str(second)],
                    [port, second], ["--port", str(port), "--port2", str(second)])
        if self.target == "bus":
            return ([os.path.join(self.build, "examples", "dispatcher_host"), "--port", str(port),
                     "--password", PASSWORD], [port], ["--port", str(port), "--password", PASSWORD])
        return None, [], []

    def start(self):
        for _ in range(3):
            argv, ports, self.args = self.command()
            if argv is None:
                return
            log = open(os.path.join(self.scratch, self.target + ".log"), "ab")
            self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                         preexec_fn=die_with_parent)
            log.close()
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and self.proc.poll() is None:
                if all(accepts(p) for p in ports):
                    return
                time.sleep(0.02)
            self.stop()
        raise RuntimeError("%s did not start (see %s)" % (self.target, self.scratch))

    def figures(self):
        return proc_figures(self.proc.pid) if self.proc else (None, None)

    def stop(self):
        if not self.proc:
            return
        self.proc.terminate()
        try:
            self.proc.wait(3)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc = None


def plan(targets, workloads, quick):
    jobs = []
    for name, kind, subs, size, count in WORKLOADS:
        if name not in workloads:
            continue
        for target in targets:
            if kind == "rtt" and target in NO_RTT:
                continue
            n = count if kind == "rtt" else max(1, int(count * SCALE.get(target, 1)))
            if quick:
                n = max(1000, n // 10)
            if target == "tcp-stream":
                args = ["stream", "--subscribers", str(subs)]
            elif kind == "rtt":
                args = ["rtt", "--target", target, "--warmup", str(RTT_WARMUP // (10 if quick else 1))]
            else:
                args = ["fanout", "--target", target, "--subscribers", str(subs)]
            jobs.append((name, target, args + ["--size", str(size), "--count", str(n)]))
    return jobs


def run_job(build, scratch, name, target, args):
    server = Server(target, build, scratch)
    try:
        server.start()
        cpu0, _ = server.figures()
        cmd = [os.path.join(build, "bench", "peer_load")] + args + server.args + \
              ["--time-limit", str(TIME_LIMIT)]
        try:
            done = subprocess.run(cmd, capture_output=True, text=True, timeout=TIME_LIMIT + 30)
            lines = [l for l in done.stdout.splitlines() if l.startswith("{")]
            result = json.loads(lines[-1]) if lines else {
                "error": "exit %d: %s" % (done.returncode, done.stderr.strip()[-300:])}
        except subprocess.TimeoutExpired:
            result = {"error": "timed out"}
        if server.proc and server.proc.poll() is None:
            cpu1, peak = server.figures()
            result["server_cpu_s"] = cpu1 - cpu0
            result["server_peak_rss_mib"] = peak
        elif server.proc:
            result.setdefault("error", "the server ended during the run")
    except RuntimeError as e:
        result = {"error": str(e)}
    finally:
        server.stop()
    result.update({"job": name, "target_key": target})
    return result


def rate(v):
    if v is None:
        return "-"
    if v >= 1e6:
        return "%.2f M" % (v / 1e6)
    if v >= 1e3:
        return "%.0f k" % (v / 1e3)
    return "%.0f" % v


def micros(v):
    return "-" if v is None else ("%.0f" % v if v >= 100 else "%.1f" % v)


def ratio(a, b):
    if not a or not b:
        return "-"
    r = a / b
    return "%.2f" % r if r >= 0.1 else "%.3f" % r


class Cells:
    def __init__(self, results):
        self.cells = {}
        for r in results:
            self.cells.setdefault((r["target_key"], r["job"]), []).append(r)

    def values(self, target, job, key):
        return [r[key] for r in self.cells.get((target, job), [])
                if "error" not in r and r.get(key) is not None]

    def median(self, target, job, key):
        v = self.values(target, job, key)
        return statistics.median(v) if v else None

    def spread(self, target, job, key):
        v = self.values(target, job, key)
        m = statistics.median(v) if v else 0
        return " ±%.0f%%" % (50 * (max(v) - min(v)) / m) if len(v) > 1 and m else ""

    def lost(self, target):
        lost = [r.get("lost", 0) or 0 for (t, _), rs in self.cells.items() if t == target for r in rs]
        return max(lost) if lost else None

    def errors(self, target):
        return [r["error"] for (t, _), rs in self.cells.items() if t == target for r in rs
                if "error" in r]


def summarize(results, targets, workloads, reps, meta):
    c = Cells(results)
    fan = [w for w in WORKLOADS if w[1] == "fanout" and w[0] in workloads]
    rtt = "rtt_100" in workloads
    out = []
    out.append("Side-by-side run %s, %s; %s. Read the ratios, not the figures." % (
        meta["stamp"], meta["machine"],
        "one repetition" if reps == 1 else "medians of %d interleaved repetitions" % reps))
    out.append("")
    out.append("| workload | bus | best peer | bus / best peer | raw TCP batching | bus / raw TCP batching |")
    out.append("|---|---|---|---|---|---|")
    for name, _, subs, size, _ in fan:
        bus = c.median("bus", name, "per_sub_rate_min")
        peers = [(c.median(p, name, "per_sub_rate_min"), p) for p in PEERS if p in targets]
        peers = [p for p in peers if p[0]]
        best = max(peers) if peers else (None, None)
        raw = c.median("tcp-batch", name, "per_sub_rate_min")
        out.append("| fan-out 1→%d, %d B, msg/s%s | %s | %s | %s | %s | %s |" % (
            subs, size, " per subscriber" if subs > 1 else "", rate(bus),
            "%s %s" % (NAMES[best[1]], rate(best[0])) if best[1] else "-", ratio(bus, best[0]),
            rate(raw), ratio(bus, raw)))
    if rtt:
        for key, label in (("p50_us", "p50"), ("p99_us", "p99")):
            bus = c.median("bus", "rtt_100", key)
            peers = [(c.median(p, "rtt_100", key), p) for p in PEERS if p in targets]
            peers = [p for p in peers if p[0]]
            best = min(peers) if peers else (None, None)
            raw = c.median("tcp-batch", "rtt_100", key)
            out.append("| round trip 100 B, %s µs | %s | %s | %s | %s (direct echo) | %s |" % (
                label, micros(bus), "%s %s" % (NAMES[best[1]], micros(best[0])) if best[1] else "-",
                ratio(bus, best[0]), micros(raw), ratio(bus, raw)))
    out.append("")
    out.append("Throughput: higher is better, so a ratio above 1 favours the bus; round trip: lower "
               "is better, so a ratio below 1 favours it. Fan-out counts the slowest subscriber.")
    out.append("")
    head = ["N=%d, %d B" % (s, b) for _, _, s, b, _ in fan] + (["rtt p50 µs", "rtt p99 µs"] if rtt else [])
    out.append("| target | " + " | ".join(head) + " | lost |")
    out.append("|---|" + "---|" * (len(head) + 1))
    for t in targets:
        row = [rate(c.median(t, w[0], "per_sub_rate_min")) + c.spread(t, w[0], "per_sub_rate_min")
               for w in fan]
        if rtt:
            row += [micros(c.median(t, "rtt_100", "p50_us")) + c.spread(t, "rtt_100", "p50_us"),
                    micros(c.median(t, "rtt_100", "p99_us"))]
        lost = c.lost(t)
        errors = c.errors(t)
        label = "**bus**" if t == "bus" else NAMES[t]
        out.append("| %s | %s | %s%s |" % (label, " | ".join(row), "-" if lost is None else lost,
                                           " (%d failed runs)" % len(errors) if errors else ""))
    servers = [t for t in targets if t in PEERS + ["bus"]]
    if servers:
        jobs = [w[0] for w in WORKLOADS if w[0] in workloads]
        out.append("")
        out.append("Server peak RSS (MiB, median) and server CPU per delivered message (µs) per workload:")
        out.append("")
        out.append("| server | " + " | ".join(["RSS %s" % j for j in jobs] + ["CPU %s" % w[0] for w in fan])
                   + " |")
        out.append("|---|" + "---|" * (len(jobs) + len(fan)))
        for t in servers:
            rss = [c.median(t, j, "server_peak_rss_mib") for j in jobs]
            cpu = []
            for w in fan:
                rs = [r for r in c.cells.get((t, w[0]), []) if "error" not in r
                      and r.get("server_cpu_s") is not None and r.get("delivered")]
                cpu.append("%.2f" % statistics.median(r["server_cpu_s"] / r["delivered"] * 1e6 for r in rs)
                           if rs else "-")
            out.append("| %s | %s |" % (NAMES[t], " | ".join(["-" if v is None else "%.0f" % v for v in rss]
                                                          + cpu)))
    failures = [(t, e) for t in targets for e in c.errors(t)]
    if failures:
        out.append("")
        out.append("Failed runs:")
        for t, e in failures:
            out.append("- %s: %s" % (NAMES[t], e))
    return "\n".join(out) + "\n"


def machine():
    model = ""
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return "%d cores%s, Linux %s" % (os.cpu_count() or 0, " (%s)" % model if model else "",
                                     platform.release())


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True, help="build folder with peer_load and dispatcher_host")
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--targets", default=",".join(TARGETS))
    ap.add_argument("--workloads", default=",".join(w[0] for w in WORKLOADS))
    ap.add_argument("--quick", action="store_true", help="one repetition, a tenth of the counts")
    ap.add_argument("--out", help="folder for the results (default BUILD/side-by-side/STAMP)")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    targets = [t for t in a.targets.split(",") if t]
    workloads = [w for w in a.workloads.split(",") if w]
    unknown = [t for t in targets if t not in TARGETS] + \
              [w for w in workloads if w not in [x[0] for x in WORKLOADS]]
    if unknown:
        ap.error("unknown target or workload: " + ", ".join(unknown))
    for t, binary in (("nats", "nats-server"), ("redis", "redis-server"), ("mosquitto", "mosquitto"),
                      ("zeromq", os.path.join(build, "bench", "zmq_proxy"))):
        if t in targets and not shutil.which(binary):
            print("skipping %s: %s not found" % (NAMES[t], binary), file=sys.stderr)
            targets.remove(t)
    reps = 1 if a.quick else a.reps
    stamp = datetime.datetime.utcnow().strftime("%Y-%m-%d %H:%M UTC")
    out = a.out or os.path.join(build, "side-by-side",
                                datetime.datetime.utcnow().strftime("%Y%m%dT%H%M%SZ"))
    os.makedirs(out, exist_ok=True)
    scratch = tempfile.mkdtemp(prefix="side-by-side-")
    meta = {"stamp": stamp, "machine": machine(), "reps": reps, "targets": targets}
    jobs = plan(targets, workloads, a.quick)
    started = time.monotonic()
    results = []
    with open(os.path.join(out, "raw.jsonl"), "w") as raw:
        raw.write(json.dumps(meta) + "\n")
        for rep in range(reps):
            for i, (name, target, args) in enumerate(jobs):
                r = run_job(build, scratch, name, target, args)
                r["rep"] = rep + 1
                results.append(r)
                raw.write(json.dumps(r) + "\n")
                raw.flush()
                brief = r.get("error") or (
                    "%s/s per subscriber" % rate(r.get("per_sub_rate_min")) if "per_sub_rate_min" in r
                    else "p50 %s µs, p99 %s µs" % (micros(r.get("p50_us")), micros(r.get("p99_us"))))
                print("[%d/%d %3d/%d] %-10s %-18s %s%s" % (
                    rep + 1, reps, i + 1, len(jobs), name, NAMES[target], brief,
                    "  LOST %d" % r["lost"] if r.get("lost") else ""), flush=True)
    elapsed = time.monotonic() - started
    summary = summarize(results, targets, workloads, reps, meta)
    summary += "\nThe run took %.0f s (%d runs). Logs of the servers: %s\n" % (elapsed, len(results), scratch)
    with open(os.path.join(out, "summary.md"), "w") as f:
        f.write(summary)
    print()
    print(summary)
    print("results in", out)


if __name__ == "__main__":
    main()
