#!/usr/bin/env python3
"""Latency of large explains.

Starts orinthd (a Release build) on loopback, loads a 1,000,000-item catalog,
then runs 8 concurrent clients, each on its own keep-alive connection, that
send a 10-constraint explain (every operator kind, threshold 5) and prints
the median, 99th percentile and the server's own tookMs.

    bench/explain_latency.py [--bin path/to/orinthd] [--items N]
                             [--clients 8] [--requests 50]
"""
import argparse
import http.client
import json
import os
import random
import statistics
import subprocess
import sys
import tempfile
import threading
import time

KEY = "bench-admin-key-0123456789"

SCHEMA = {"attributes": [
    {"name": "price", "kind": "numeric"}, {"name": "rating", "kind": "numeric"},
    {"name": "stock", "kind": "numeric"}, {"name": "year", "kind": "numeric"},
    {"name": "color", "kind": "text"}, {"name": "brand", "kind": "text"},
    {"name": "size", "kind": "text"}, {"name": "tags", "kind": "set"}]}

REQUEST = {"minItems": 5, "constraints": [
    {"attr": "price", "op": "le", "value": 20},
    {"attr": "rating", "op": "ge", "value": 4.8},
    {"attr": "stock", "op": "ne", "value": 0},
    {"attr": "year", "op": "eq", "value": 2024},
    {"attr": "color", "op": "in", "values": ["red", "blue"]},
    {"attr": "brand", "op": "notIn", "values": ["acme"]},
    {"attr": "size", "op": "eq", "value": "M"},
    {"attr": "tags", "op": "allOf", "values": ["wifi", "gps"]},
    {"attr": "tags", "op": "anyOf", "values": ["5g", "lte"]},
    {"attr": "tags", "op": "noneOf", "values": ["refurb"]}]}


def items_body(n, rng):
    colors = ["red", "green", "blue", "black", "white", "grey"]
    brands = ["acme", "globex", "initech", "umbrella", "hooli", "stark"]
    sizes = ["S", "M", "L", "XL"]
    tags = ["wifi", "gps", "5g", "lte", "nfc", "refurb", "eco"]
    parts = []
    for i in range(n):
        v = {"price": round(rng.uniform(1, 1000), 2), "rating": round(rng.uniform(1, 5), 1),
             "stock": rng.randint(0, 20), "year": rng.randint(2015, 2025),
             "color": rng.choice(colors), "brand": rng.choice(brands), "size": rng.choice(sizes),
             "tags": rng.sample(tags, rng.randint(0, 4))}
        if rng.random() < 0.02:
            del v["price"]
        parts.append(json.dumps({"id": f"p{i}", "values": v}, separators=(",", ":")))
    return ("[" + ",".join(parts) + "]").encode()


def request(conn, method, path, body=None, headers=None):
    conn.request(method, path, body=body, headers=headers or {})
    r = conn.getresponse()
    return r.status, r.read()


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(here, "..", "build", "release", "orinthd"))
    ap.add_argument("--items", type=int, default=1_000_000)
    ap.add_argument("--clients", type=int, default=8)
    ap.add_argument("--requests", type=int, default=50, help="per client")
    ap.add_argument("--port", type=int, default=18232)
    args = ap.parse_args()

    work = tempfile.mkdtemp()
    cfg = os.path.join(work, "config.json")
    with open(cfg, "w") as f:
        json.dump({"rateLimitPerSecond": -1, "adminKey": KEY}, f)
    addr = f"127.0.0.1:{args.port}"
    log = open(os.path.join(work, "log"), "w")
    proc = subprocess.Popen([args.bin, "-config", cfg, "-addr", addr], stderr=log)
    try:
        for _ in range(100):
            try:
                c = http.client.HTTPConnection("127.0.0.1", args.port, timeout=600)
                if request(c, "GET", "/health")[0] == 200:
                    break
            except OSError:
                time.sleep(0.1)
        admin = {"X-Admin-Key": KEY, "Content-Type": "application/json"}
        st, _ = request(c, "PUT", "/v1/catalogs/big", json.dumps(SCHEMA), admin)
        assert st in (200, 201), st
        t0 = time.time()
        body = items_body(args.items, random.Random(5))
        st, out = request(c, "PUT", "/v1/catalogs/big/items", body, admin)
        assert st == 200, (st, out[:200])
        print(f"loaded {args.items} items in {time.time() - t0:.1f} s", file=sys.stderr)

        payload = json.dumps(REQUEST).encode()
        st, out = request(c, "POST", "/v1/catalogs/big/explain", payload)
        print("sample reply:", out.decode()[:400])
        assert st == 200, st

        lat, took, errors = [], [], []
        lock = threading.Lock()

        def client():
            conn = http.client.HTTPConnection("127.0.0.1", args.port, timeout=600)
            request(conn, "POST", "/v1/catalogs/big/explain", payload)  # warm-up
            for _ in range(args.requests):
                t = time.perf_counter()
                st, out = request(conn, "POST", "/v1/catalogs/big/explain", payload)
                dt = (time.perf_counter() - t) * 1000
                with lock:
                    if st != 200:
                        errors.append(st)
                    else:
                        lat.append(dt)
                        took.append(json.loads(out)["tookMs"])

        threads = [threading.Thread(target=client) for _ in range(args.clients)]
        t0 = time.time()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        wall = time.time() - t0
        lat.sort()
        took.sort()
        p = lambda xs, q: xs[min(len(xs) - 1, int(q * len(xs)))]
        print(f"{len(lat)} explains with {args.clients} clients in {wall:.1f} s "
              f"({len(lat) / wall:.1f}/s), errors {len(errors)}")
        print(f"latency ms: median {statistics.median(lat):.1f}  p99 {p(lat, 0.99):.1f}  "
              f"max {lat[-1]:.1f}")
        print(f"server tookMs: median {statistics.median(took):.1f}  p99 {p(took, 0.99):.1f}")
    finally:
        proc.terminate()
        proc.wait(timeout=60)


if __name__ == "__main__":
    main()
