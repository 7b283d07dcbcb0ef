#!/usr/bin/env bash
# Throughput of small explains against a trivial reply of the same stack.
#
# Starts orinthd (a Release build) on loopback, loads a 10,000-item catalog,
# then alternates wrk runs (2 threads, 64 keep-alive connections) on
# GET /health and on a 5-constraint explain that succeeds, and prints the
# requests per second of each and their ratio, per round and as medians
# over the rounds.
#
#   bench/explain_wrk.sh [path/to/orinthd] [seconds per run] [rounds]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
bin=${1:-$here/../build/release/orinthd}
secs=${2:-10}
rounds=${3:-2}
port=${PORT:-18231}
addr=127.0.0.1:$port
key=bench-admin-key-0123456789
work=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT

cat >"$work/config.json" <<JSON
{"rateLimitPerSecond": -1, "adminKey": "$key"}
JSON
"$bin" -config "$work/config.json" -addr "$addr" 2>"$work/log" &
pid=$!
for _ in $(seq 100); do
  curl -sf "http://$addr/health" >/dev/null && break
  sleep 0.1
done

python3 - "$work" <<'PY'
import json, random, sys
work = sys.argv[1]
rng = random.Random(1)
colors = ["red", "green", "blue", "black", "white"]
brands = ["acme", "globex", "initech", "umbrella"]
tags = ["wifi", "gps", "5g", "lte", "nfc"]
items = []
for i in range(10000):
    items.append({"id": f"p{i}", "values": {
        "price": round(rng.uniform(5, 1000), 2),
        "weight": round(rng.uniform(0.1, 5), 2),
        "color": rng.choice(colors),
        "brand": rng.choice(brands),
        "tags": rng.sample(tags, rng.randint(0, 3))}})
json.dump({"attributes": [{"name": "price", "kind": "numeric"}, {"name": "weight", "kind": "numeric"},
           {"name": "color", "kind": "text"}, {"name": "brand", "kind": "text"},
           {"name": "tags", "kind": "set"}]}, open(f"{work}/schema.json", "w"))
json.dump(items, open(f"{work}/items.json", "w"))
json.dump({"constraints": [
    {"attr": "price", "op": "le", "value": 600},
    {"attr": "weight", "op": "ge", "value": 1},
    {"attr": "color", "op": "in", "values": ["red", "blue"]},
    {"attr": "brand", "op": "ne", "value": "acme"},
    {"attr": "tags", "op": "anyOf", "values": ["wifi", "gps"]}], "minItems": 10},
    open(f"{work}/explain.json", "w"))
PY

curl -sf -X PUT -H "X-Admin-Key: $key" --data-binary @"$work/schema.json" "http://$addr/v1/catalogs/bench" >/dev/null
curl -sf -X PUT -H "X-Admin-Key: $key" --data-binary @"$work/items.json" "http://$addr/v1/catalogs/bench/items" >/dev/null
echo "sample reply: $(curl -sf -X POST --data-binary @"$work/explain.json" "http://$addr/v1/catalogs/bench/explain")"

export EXPLAIN_BODY=$work/explain.json
rps() { awk '/Requests\/sec/ {print $2}'; }
for r in $(seq "$rounds"); do
  h=$(wrk -t2 -c64 -d"${secs}s" "http://$addr/health" | tee "$work/health.$r" | rps)
  e=$(wrk -t2 -c64 -d"${secs}s" -s "$here/explain_wrk.lua" "http://$addr/v1/catalogs/bench/explain" |
    tee "$work/explain.$r" | rps)
  grep -h "non-2xx" "$work/explain.$r" || true
  awk -v h="$h" -v e="$e" -v r="$r" \
    'BEGIN { printf "round %d: health %.0f req/s, explain %.0f req/s, ratio %.1f%%\n", r, h, e, 100 * e / h }'
  echo "$h $e" >>"$work/rounds"
done
# The machine's noise moves single rounds a lot: the medians say more.
median() { sort -n | awk '{ v[NR] = $1 } END { print (v[int((NR + 1) / 2)] + v[int(NR / 2) + 1]) / 2 }'; }
printf "median health %.0f req/s, explain %.0f req/s; median ratio %.1f%%\n" \
  "$(cut -d' ' -f1 "$work/rounds" | median)" "$(cut -d' ' -f2 "$work/rounds" | median)" \
  "$(awk '{ print 100 * $2 / $1 }' "$work/rounds" | median)"
