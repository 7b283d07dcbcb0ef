#!/usr/bin/env python3
"""Restart time with the journal: a catalog of 1,000,000 items in its
snapshot plus 100,000 item writes (1,000 upserts of 100) in the journal.

    bench/journal_restart.py [build/release/orinthd]

Prints the time from process start to "orinthd listening" (the restore and
the replay), three restarts, and the restarted server's peak memory.
"""
import http.client, json, os, random, subprocess, sys, tempfile, threading, time

BIN = sys.argv[1] if len(sys.argv) > 1 else "build/release/orinthd"
KEY = "bench-admin-key-0123456789"
N, WRITES, ITEMS = 1_000_000, 1000, 100

d = tempfile.mkdtemp(prefix="orinthd-jrestart-")
cfgPath = os.path.join(d, "cfg.json")
with open(cfgPath, "w") as f:
    json.dump({"dataDir": os.path.join(d, "data"), "rateLimitPerSecond": -1, "snapshotSeconds": 86400,
               "journal": {}, "maxAdminBodyBytes": 1 << 30, "readTimeoutSeconds": 600}, f)


def start():
    t = time.time()
    p = subprocess.Popen([BIN, "-config", cfgPath, "-addr", "127.0.0.1:0"],
                         env={"ORINTHD_ADMIN_KEY": KEY}, stderr=subprocess.PIPE, text=True)
    for line in p.stderr:
        if '"orinthd listening"' in line:
            took = time.time() - t
            threading.Thread(target=lambda: [None for _ in p.stderr], daemon=True).start()
            return p, json.loads(line)["addr"], took
    raise SystemExit("no listening line")


def req(addr, method, path, body=None):
    host, port = addr.rsplit(":", 1)
    c = http.client.HTTPConnection(host, int(port), timeout=600)
    c.request(method, path, body, {"X-Admin-Key": KEY, "Content-Type": "application/json"})
    r = c.getresponse()
    data = r.read()
    if r.status >= 300:
        raise SystemExit("%s %s: %d %s" % (method, path, r.status, data[:200]))
    return data


def hwm(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM"):
                return int(line.split()[1]) // 1024


p, addr, _ = start()
req(addr, "PUT", "/v1/catalogs/big", json.dumps({"attributes": [
    {"name": "n0", "kind": "numeric"}, {"name": "n1", "kind": "numeric"},
    {"name": "t0", "kind": "text"}, {"name": "s0", "kind": "set"}]}))
rng = random.Random(1)
body = "[" + ",".join('{"id":"item%d","values":{"n0":%d,"n1":%.1f,"t0":"v%d","s0":["f%d","f%d"]}}' % (
    i, i % 1000, rng.random() * 100, i % 50, i % 30, (i * 7) % 30) for i in range(N)) + "]"
req(addr, "PUT", "/v1/catalogs/big/items", body)
p.terminate()
p.wait()  # the final snapshot covers the replace
p, addr, _ = start()


def writer(w):
    r = random.Random(w)
    for i in range(w, WRITES, 8):
        req(addr, "POST", "/v1/catalogs/big/items", json.dumps([
            {"id": "item%d" % r.randrange(N * 11 // 10), "values": {"n0": r.randrange(1000), "t0": "w%d" % i}}
            for _ in range(ITEMS)]))


ts = [threading.Thread(target=writer, args=(w,)) for w in range(8)]
for t in ts:
    t.start()
for t in ts:
    t.join()
p.kill()
p.wait()
for k in range(3):
    p, addr, took = start()
    health = json.loads(req(addr, "GET", "/health"))
    print("restart %d: start to listening %.2f s, peak %d MB, items %d, revision %d" % (
        k + 1, took, hwm(p.pid), health["catalogs"]["big"]["items"], health["catalogs"]["big"]["revision"]))
    p.kill()
    p.wait()
subprocess.run(["rm", "-rf", d])
