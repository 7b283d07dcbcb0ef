#!/usr/bin/env python3
"""GET /health latency while keyless callers ask a large catalog for its attributes.

  ORINTHD_BIN=build/release/orinthd bench/attributes_health.py

Starts orinthd pinned to two CPUs (taskset -c 0,1; PIN_CPUS to change) with the
1M-item synthetic catalog `big` of the shared perf harness (../shared/perf, or
PERF_HARNESS), configured without a feed and loaded through the admin API. The clients run on the other CPUs. Then,
for PHASE_SECONDS each:
  idle:    GET /health alone, one request every 10 ms on a kept-alive connection;
  callers: the same while CALLERS processes (8) loop on GET
           /v1/catalogs/big/attributes without any key, each on its own
           kept-alive connection, as fast as replies come (rate limiting off);
  writes:  as callers, with an admin upsert of one item every WRITE_EVERY
           seconds (1), so that each write gives the callers a new version of
           the content to describe.
Prints per phase the /health p50 / p99 / max in ms and the callers' replies
by status, then one summary line.
"""
import http.client
import multiprocessing
import os
import sys
import threading
import time

sys.dont_write_bytecode = True
HARNESS = os.environ.get("PERF_HARNESS") or os.path.join(os.getcwd(), "..", "shared", "perf")
sys.path.insert(0, HARNESS)
import perflib as P  # noqa: E402

PIN = os.environ.get("PIN_CPUS", "0,1")


def caller(port, stop_at, pin, out):
    os.sched_setaffinity(0, pin)
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    counts = {}
    while time.monotonic() < stop_at:
        try:
            conn.request("GET", "/v1/catalogs/big/attributes")
            resp = conn.getresponse()
            resp.read()
            counts[resp.status] = counts.get(resp.status, 0) + 1
        except (OSError, http.client.HTTPException):
            counts["error"] = counts.get("error", 0) + 1
            conn.close()
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    out.put(counts)


def health_series(port, seconds):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    lat = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        t = time.perf_counter()
        conn.request("GET", "/health")
        resp = conn.getresponse()
        resp.read()
        lat.append((time.perf_counter() - t) * 1000)
        if resp.status != 200:
            raise P.Failure("/health answered %d" % resp.status)
        time.sleep(0.01)
    conn.close()
    return lat


def writer(server, stop, every):
    c = server.client()
    i = 0
    while not stop.wait(every):
        body = b'[{"id":"w%d","values":{"n0":%d,"t0":"v%d"}}]' % (i, i, i % 50)
        st, data, _ = c.call("POST", "/v1/catalogs/big/items", body, admin=True)
        if st != 200:
            raise P.Failure("upsert answered %d: %s" % (st, data[:200]))
        i += 1
    c.close()


def main():
    n = P.env_int("PERF_ITEMS", 1000000)
    secs = P.env_float("PHASE_SECONDS", 15)
    callers = P.env_int("CALLERS", 8)
    every = P.env_float("WRITE_EVERY", 1)
    pin = {int(c) for c in PIN.split(",")}
    client_cpus = set(os.sched_getaffinity(0)) - pin or pin
    os.sched_setaffinity(0, client_cpus)
    with P.Run("attributes-health", 900) as run:
        binary = P.find_binary()
        P.describe_binary(binary)
        pinned = os.path.join(run.tmp, "orinthd-pinned")
        with open(pinned, "w") as f:
            f.write('#!/bin/sh\nexec taskset -c %s "%s" "$@"\n' % (PIN, binary))
        os.chmod(pinned, 0o755)
        data = P.dataset(run, n)
        # Configured without a feed, so that the admin API may write to it.
        cfg = P.make_config(P.free_port(), {"big": {"schema": P.SYNTH_SCHEMA}})
        s = P.Server(run, pinned, "server", cfg).start()
        s.wait_listening()
        loaded = P.post_items(run, s, "big", os.path.join(data, "items.ndjson"), n, P.env_int("POST_BATCH", 50000))
        P.say("# loaded %d items through POST: %.1f s" % (n, loaded))
        if P.live_items(s, "big") != n:
            raise P.Failure("the catalog holds %s items, not %d" % (P.live_items(s, "big"), n))
        run.add("server_cpus", PIN)
        run.add("callers", callers)
        for phase in ("idle", "callers", "writes"):
            s.truncate_log()
            run.quiet(phase)
            procs, q = [], multiprocessing.Queue()
            stop_at = time.monotonic() + secs
            if phase != "idle":
                for _ in range(callers):
                    p = multiprocessing.Process(target=caller, args=(s.port, stop_at, client_cpus, q))
                    p.start()
                    procs.append(p)
            stop = threading.Event()
            w = threading.Thread(target=writer, args=(s, stop, every)) if phase == "writes" else None
            if w:
                w.start()
            cpu0 = s.cpu_seconds()
            lat = health_series(s.port, secs)
            cpu1 = s.cpu_seconds()
            stop.set()
            if w:
                w.join()
            counts = {}
            for p in procs:
                for k, v in q.get(timeout=120).items():
                    counts[k] = counts.get(k, 0) + v
                p.join()
            replies = ",".join("%s:%d" % (k, v) for k, v in sorted(counts.items(), key=str))
            P.say("# %s: /health n=%d p50 %.2f p99 %.2f max %.2f ms; attributes replies %s; server cpu %.0f%%" % (
                phase, len(lat), P.pct(lat, 50), P.pct(lat, 99), max(lat), replies or "-",
                100 * (cpu1 - cpu0) / secs))
            run.sep(phase)
            run.add("health_p50_ms", P.r(P.pct(lat, 50)))
            run.add("health_p99_ms", P.r(P.pct(lat, 99)))
            run.add("health_max_ms", P.r(max(lat)))
            if counts:
                run.add("attributes", replies)
            run.add("server_cpu_pct", "%.0f" % (100 * (cpu1 - cpu0) / secs))
        s.report_errors()


if __name__ == "__main__":
    main()
