#!/usr/bin/env python3
"""Write throughput and latency of 100-item upserts from 8 concurrent
writers, with and without the journal, next to this disk's own fsync time.

    bench/journal_write.py [build/release/orinthd] [seconds]

Each setting starts the binary on a fresh data directory under $TMPDIR (the
disk measured), creates one catalog and runs the writers for the given time
(10 s). Prints one line per setting: writes/s, items/s, p50/p99 latency.
"""
import http.client, json, os, random, statistics, subprocess, sys, tempfile, threading, time

BIN = sys.argv[1] if len(sys.argv) > 1 else "build/release/orinthd"
SECONDS = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0
WRITERS, ITEMS = 8, 100
KEY = "bench-admin-key-0123456789"


def fsync_ms(d, n=200):
    path = os.path.join(d, "fsync-probe")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    times = []
    for i in range(n):
        os.write(fd, b"x" * 4096)
        t = time.perf_counter()
        os.fsync(fd)
        times.append((time.perf_counter() - t) * 1000)
    os.close(fd)
    os.unlink(path)
    times.sort()
    return statistics.median(times), times[int(len(times) * 0.99) - 1]


def run(journal):
    d = tempfile.mkdtemp(prefix="orinthd-jbench-")
    cfg = {"dataDir": os.path.join(d, "data"), "rateLimitPerSecond": -1, "snapshotSeconds": 3600}
    if journal is not None:
        cfg["journal"] = journal
    with open(os.path.join(d, "cfg.json"), "w") as f:
        json.dump(cfg, f)
    env = {"ORINTHD_ADMIN_KEY": KEY, "PATH": os.environ.get("PATH", "")}
    p = subprocess.Popen([BIN, "-config", os.path.join(d, "cfg.json"), "-addr", "127.0.0.1:0"],
                         env=env, stderr=subprocess.PIPE, text=True)
    addr = None
    for line in p.stderr:
        if '"orinthd listening"' in line:
            addr = json.loads(line)["addr"]
            break
    threading.Thread(target=lambda: [None for _ in p.stderr], daemon=True).start()
    host, port = addr.rsplit(":", 1)
    hdr = {"X-Admin-Key": KEY, "Content-Type": "application/json"}

    def conn():
        return http.client.HTTPConnection(host, int(port), timeout=60)

    c = conn()
    c.request("PUT", "/v1/catalogs/w", json.dumps({"attributes": [{"name": "n", "kind": "numeric"},
                                                                   {"name": "t", "kind": "text"}]}), hdr)
    c.getresponse().read()
    lat, stop = [], time.time() + SECONDS
    lock = threading.Lock()

    def writer(w):
        c = conn()
        rng = random.Random(w)
        mine = []
        while time.time() < stop:
            body = json.dumps([{"id": "w%d-%d" % (w, rng.randrange(100000)),
                                "values": {"n": rng.random(), "t": "v%d" % rng.randrange(50)}} for _ in range(ITEMS)])
            t = time.perf_counter()
            c.request("POST", "/v1/catalogs/w/items", body, hdr)
            r = c.getresponse()
            r.read()
            if r.status != 200:
                raise SystemExit("status %d" % r.status)
            mine.append((time.perf_counter() - t) * 1000)
        with lock:
            lat.extend(mine)

    ts = [threading.Thread(target=writer, args=(w,)) for w in range(WRITERS)]
    t0 = time.time()
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    took = time.time() - t0
    p.terminate()
    p.wait()
    subprocess.run(["rm", "-rf", d])
    lat.sort()
    return len(lat) / took, statistics.median(lat), lat[int(len(lat) * 0.99) - 1]


if __name__ == "__main__":
    m50, m99 = fsync_ms(tempfile.gettempdir())
    print("disk fsync (4 KiB append): p50 %.2f ms p99 %.2f ms" % (m50, m99))
    for name, j in (("journal off", None), ("sync always", {}), ("sync everysec", {"sync": "everysec"})):
        wps, p50, p99 = run(j)
        print("%-13s %7.0f writes/s %8.0f items/s  p50 %.2f ms  p99 %.2f ms" % (name, wps, wps * ITEMS, p50, p99))
