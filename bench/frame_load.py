#!/usr/bin/env python3
"""Reliability figures of the HTTP frame under hostile and heavy load.

  bench/frame_load.py [path/to/orinthd]

Starts the binary on a free loopback port and measures:
  flood:   2,000 kept-alive idle connections plus 200 connections streaming
           junk (chunked bodies past the cap, endless chunk extensions),
           reconnecting when refused: resident memory growth, and the p50 /
           p99 of GET /health meanwhile;
  explain: every gate slot busy with slow analyses: GET /health p50 / p99
           and the time of an admin upsert of 1,000 items meanwhile.
"""
import json, multiprocessing, os, random, re, resource, socket, subprocess, sys, threading, time

BIN = sys.argv[1] if len(sys.argv) > 1 else "build/release/orinthd"
KEY = "bench-admin-key-0123456789"


def start(extra_env=None):
    env = {"PATH": os.environ.get("PATH", ""), "ORINTHD_ADMIN_KEY": KEY,
           "ORINTHD_RATE_PER_SECOND": "-1"}
    env.update(extra_env or {})
    p = subprocess.Popen([BIN, "-addr", "127.0.0.1:0"], env=env, stderr=subprocess.PIPE, text=True)
    for line in p.stderr:
        m = re.search(r'"orinthd listening","addr":"([^"]+)"', line)
        if m:
            threading.Thread(target=lambda: [None for _ in p.stderr], daemon=True).start()
            host, port = m.group(1).rsplit(":", 1)
            return p, int(port)
    raise SystemExit("orinthd did not start")


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def request(port, method, path, body=b"", headers=None, sock=None):
    own = sock is None
    s = sock or socket.create_connection(("127.0.0.1", port))
    h = f"{method} {path} HTTP/1.1\r\nHost: x\r\nContent-Length: {len(body)}\r\n"
    for k, v in (headers or {}).items():
        h += f"{k}: {v}\r\n"
    s.sendall(h.encode() + b"\r\n" + body)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    m = re.search(rb"content-length: (\d+)", head, re.I)
    n = int(m.group(1)) if m else 0
    while len(rest) < n:
        chunk = s.recv(65536)
        if not chunk:
            break
        rest += chunk
    if own:
        s.close()
    status = int(head.split(b" ")[1]) if head else 0
    return status, rest


def health_latencies(port, seconds):
    """p50 and p99 of GET /health, measured from a process of its own so the
    load generators' threads do not delay the probe."""
    with multiprocessing.get_context("fork").Pool(1) as pool:
        return pool.apply(probe_health, (port, seconds))


def probe_health(port, seconds):
    out = []
    s = socket.create_connection(("127.0.0.1", port))
    end = time.time() + seconds
    while time.time() < end:
        t0 = time.perf_counter()
        status, _ = request(port, "GET", "/health", sock=s)
        out.append((time.perf_counter() - t0) * 1000)
        if status != 200:
            out[-1] = float("inf")
        time.sleep(0.01)
    s.close()
    out.sort()
    return out[len(out) // 2], out[int(len(out) * 0.99)]


def flood():
    p, port = start()
    time.sleep(0.5)
    before = rss_kb(p.pid)
    idle = []
    for _ in range(2000):
        s = socket.create_connection(("127.0.0.1", port))
        request(port, "GET", "/health", sock=s)
        idle.append(s)
    stop = threading.Event()

    def junk(kind):
        while not stop.is_set():
            try:
                s = socket.create_connection(("127.0.0.1", port))
                s.sendall(b"POST /v1/catalogs/x/explain HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n")
                if kind == 0:
                    piece = b"4000\r\n" + b"j" * 0x4000 + b"\r\n"
                else:
                    s.sendall(b"1;")
                    piece = b"e" * 16384
                while not stop.is_set():
                    s.sendall(piece)
                    time.sleep(0.005)
            except OSError:
                pass
            finally:
                s.close()

    threads = [threading.Thread(target=junk, args=(i % 2,), daemon=True) for i in range(200)]
    for t in threads:
        t.start()
    time.sleep(1)
    p50, p99 = health_latencies(port, 10)
    peak = rss_kb(p.pid)
    stop.set()
    for s in idle:
        s.close()
    p.terminate()
    p.wait()
    print(f"flood: rss_before={before//1024}MB rss_during={peak//1024}MB growth={(peak-before)/1024:.1f}MB "
          f"health_p50={p50:.2f}ms health_p99={p99:.2f}ms")


def explain_load():
    p, port = start({"ORINTHD_MAX_CONNECTIONS": "0"})
    n_attr, n_items = 30, 200000
    schema = {"attributes": [{"name": f"a{i}", "kind": "numeric"} for i in range(n_attr)]}
    assert request(port, "PUT", "/v1/catalogs/heavy", json.dumps(schema).encode(), {"X-Admin-Key": KEY})[0] in (200, 201)
    rnd = random.Random(7)
    items = [{"id": f"i{k}", "values": {f"a{i}": rnd.randint(0, 1) for i in range(n_attr)}} for k in range(n_items)]
    assert request(port, "PUT", "/v1/catalogs/heavy/items", json.dumps(items).encode(), {"X-Admin-Key": KEY})[0] == 200
    slow = json.dumps({"minItems": n_items, "maxSize": 6,
                       "constraints": [{"attr": f"a{i}", "op": "eq", "value": 0} for i in range(24)]}).encode()
    stop = threading.Event()

    def explainer():
        while not stop.is_set():
            request(port, "POST", "/v1/catalogs/heavy/explain", slow)

    cpus = os.cpu_count() or 1
    threads = [threading.Thread(target=explainer, daemon=True) for _ in range(4 * cpus + 4)]
    for t in threads:
        t.start()
    time.sleep(2)
    p50, p99 = health_latencies(port, 10)
    upsert = json.dumps([{"id": f"u{k}", "values": {"a0": 1}} for k in range(1000)]).encode()
    t0 = time.perf_counter()
    status, _ = request(port, "POST", "/v1/catalogs/heavy/items", upsert, {"X-Admin-Key": KEY})
    up_ms = (time.perf_counter() - t0) * 1000
    stop.set()
    p.kill()
    p.wait()
    print(f"explain: health_p50={p50:.2f}ms health_p99={p99:.2f}ms upsert1000={up_ms:.0f}ms status={status}")


if __name__ == "__main__":
    resource.setrlimit(resource.RLIMIT_NOFILE, (20000, 20000))
    flood()
    explain_load()
