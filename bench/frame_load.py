#!/usr/bin/env python3
"""Reliability figures of the HTTP frame under hostile and heavy load.

  bench/frame_load.py [path/to/orinthd] [scenario ...]

Starts the binary on a free loopback port and measures (all scenarios when
none is named):
  flood:   2,000 kept-alive idle connections plus 200 connections streaming
           junk (chunked bodies past the cap, endless chunk extensions),
           reconnecting when refused: resident memory growth, and the p50 /
           p99 of GET /health meanwhile;
  explain: every gate slot busy with slow analyses: GET /health p50 / p99
           and the time of an admin upsert of 1,000 items meanwhile;
  bodies:  2,000 connections each sending all but the last byte of a body
           to a route that takes none (1 MiB to GET /health), then of a
           largest explain body (64 KiB): resident memory growth, and how
           the connections were answered;
  drain:   30 keyless uploads declaring 1 GiB and streaming it without
           pause: time from the 401 to the server closing the connection;
  upload:  an admin upload of 1 GiB, chunked, refused at the 512 MiB cap:
           the process's peak resident memory.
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


def status_kb(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return -1


class rss_sampler:
    """The highest VmRSS seen while running, sampled every 5 ms."""

    def __init__(self, pid):
        self.pid, self.peak, self.stop = pid, 0, threading.Event()
        self.t = threading.Thread(target=self.run, daemon=True)
        self.t.start()

    def run(self):
        while not self.stop.is_set():
            self.peak = max(self.peak, rss_kb(self.pid))
            time.sleep(0.005)

    def done(self):
        self.stop.set()
        self.t.join()
        return self.peak


def body_flood(port, pid, path, declared, method):
    """2,000 connections, each sending the header and declared-1 body bytes,
    held open; returns (growth MB, peak growth MB, replies by status)."""
    head = f"{method} {path} HTTP/1.1\r\nHost: x\r\nContent-Length: {declared}\r\n\r\n".encode()
    part = b" " * (declared - 1)
    time.sleep(0.3)
    before = rss_kb(pid)
    sampler = rss_sampler(pid)
    socks, lock = [], threading.Lock()

    def one(_):
        s = socket.create_connection(("127.0.0.1", port))
        try:
            s.sendall(head + part)
        except OSError:
            pass
        with lock:
            socks.append(s)

    from concurrent.futures import ThreadPoolExecutor
    with ThreadPoolExecutor(64) as pool:
        list(pool.map(one, range(2000)))
    time.sleep(1.0)
    held = rss_kb(pid)
    replies = {}
    for s in socks:
        s.setblocking(False)
        try:
            data = s.recv(256)
            st = int(data.split(b" ")[1]) if data.startswith(b"HTTP/1.1 ") else "closed"
        except BlockingIOError:
            st = "waiting"
        except OSError:
            st = "reset"
        replies[st] = replies.get(st, 0) + 1
    peak = sampler.done()
    for s in socks:
        s.close()
    return (held - before) / 1024, (peak - before) / 1024, replies


def bodies():
    p, port = start()
    g1, pk1, r1 = body_flood(port, p.pid, "/health", 1048576, "GET")
    g2, pk2, r2 = body_flood(port, p.pid, "/v1/catalogs/x/explain", 65536, "POST")
    p.terminate()
    p.wait()
    print(f"bodies: health 2000x(1 MiB - 1): growth={g1:.1f}MB peak_growth={pk1:.1f}MB replies={r1}")
    print(f"bodies: explain 2000x(64 KiB - 1): growth={g2:.1f}MB peak_growth={pk2:.1f}MB replies={r2}")


def drain():
    p, port = start()
    times = []
    junk = b"j" * 65536
    for _ in range(30):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(b"PUT /v1/catalogs/x/items HTTP/1.1\r\nHost: x\r\nContent-Length: 1073741824\r\n\r\n")
        stop, replied = threading.Event(), []

        def reader():
            data = b""
            while b"\r\n\r\n" not in data:
                try:
                    chunk = s.recv(65536)
                except OSError:
                    break
                if not chunk:
                    break
                data += chunk
            replied.append(time.perf_counter())

        t = threading.Thread(target=reader, daemon=True)
        t.start()
        sent = 0
        try:
            while sent < 1 << 30:
                s.sendall(junk)
                sent += len(junk)
        except OSError:
            pass
        closed = time.perf_counter()
        t.join()
        times.append((closed - replied[0]) * 1000 if replied else float("inf"))
        s.close()
    p.terminate()
    p.wait()
    times.sort()
    within = sum(1 for t in times if t < 1000)
    print(f"drain: closed after the reply in median={times[15]:.0f}ms min={times[0]:.0f}ms "
          f"max={times[-1]:.0f}ms; within 1 s: {within}/30")


def upload():
    p, port = start()
    schema = json.dumps({"attributes": [{"name": "price", "kind": "numeric"}]}).encode()
    assert request(port, "PUT", "/v1/catalogs/x", schema, {"X-Admin-Key": KEY})[0] in (200, 201)
    time.sleep(0.3)
    before = status_kb(p.pid, "VmHWM")
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(f"PUT /v1/catalogs/x/items HTTP/1.1\r\nHost: x\r\nX-Admin-Key: {KEY}\r\n"
              "Transfer-Encoding: chunked\r\n\r\n".encode())
    chunk = b"100000\r\n" + b" " * (1 << 20) + b"\r\n"
    sent = 0
    try:
        for _ in range(1024):
            s.sendall(chunk)
            sent += 1
    except OSError:
        pass
    s.settimeout(10)
    try:
        reply = s.recv(4096)
    except OSError:
        reply = b""
    time.sleep(0.2)
    peak = status_kb(p.pid, "VmHWM")
    s.close()
    p.terminate()
    p.wait()
    st = reply.split(b" ")[1].decode() if reply.startswith(b"HTTP/1.1 ") else "none"
    print(f"upload: 1 GiB chunked past the 512 MiB cap: status={st} sent={sent}MiB "
          f"peak_rss_before={before // 1024}MB peak_rss={peak // 1024}MB")


if __name__ == "__main__":
    resource.setrlimit(resource.RLIMIT_NOFILE, (20000, 20000))
    scenarios = {"flood": flood, "explain": explain_load, "bodies": bodies, "drain": drain, "upload": upload}
    for name in sys.argv[2:] or list(scenarios):
        scenarios[name]()
