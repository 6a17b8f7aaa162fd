#!/bin/sh
# Orders in, end to end, against its limits measured in the same run:
#   figure  the agent under orvane-load (bench/inbound-load.sh): one connection, N typical orders,
#           each sent after the previous acknowledgement;
#   limits  the same orders' database statements through the report model alone, one transaction
#           per order, and the loopback round trip of a 1 KB message with a 100-byte reply
#           (bench/inbound_bench), measured before and after the load and averaged, since the
#           disk's flush time drifts with whatever else the machine does.
#   bench/orders-in.sh BUILD_DIR [N] [sqlite|postgresql]
# PostgreSQL: WITH_POSTGRES_FSYNC=on tools/with-postgres bench/orders-in.sh BUILD_DIR N postgresql
set -eu
build="$(cd "${1:?usage: $0 BUILD_DIR [N] [sqlite|postgresql]}" && pwd)"
count="${2:-2000}"
engine="${3:-sqlite}"
case "$engine" in
  sqlite) name=SQLite ;;
  postgresql) name=PostgreSQL ;;
  *) echo "unknown engine $engine" >&2; exit 2 ;;
esac
here="$(cd "$(dirname "$0")" && pwd)"
tmp="$(mktemp -d /tmp/orvane-ordersin.XXXXXX)"
trap 'rm -rf "$tmp"' EXIT

limits() {
  "$build/bench/inbound_bench" --benchmark_filter="^(OrderStatements/$name|RoundTrip)/" --benchmark_min_time=1 \
    --benchmark_out="$tmp/$1.json" --benchmark_out_format=json >/dev/null 2>&1
}

limits before
status=0
"$here/inbound-load.sh" "$build" "$count" "$engine" >"$tmp/load.txt" 2>&1 || status=$?
cat "$tmp/load.txt"
limits after

python3 - "$tmp" "$name" <<'PY'
import json, re, sys
tmp, name = sys.argv[1], sys.argv[2]
def rates(which):
    out = {}
    for b in json.load(open(f"{tmp}/{which}.json"))["benchmarks"]:
        out[b["name"].split("/")[0]] = b["items_per_second"]
    return out
before, after = rates("before"), rates("after")
db = (before["OrderStatements"] + after["OrderStatements"]) / 2
rtt = (before["RoundTrip"] + after["RoundTrip"]) / 2
load = open(f"{tmp}/load.txt").read()
figure = float(re.search(r"([0-9.]+) orders/s", load).group(1))
p50, p99 = re.search(r"p50 (\d+)\s+p99 (\d+)", load).groups()
limit = min(db, rtt)
print()
print(f"{'orders in, ' + name:40} {'orders/s':>10} {'mean us':>9}")
print(f"{'  agent under orvane-load':40} {figure:10.1f} {1e6 / figure:9.0f}   p50 {p50} us, p99 {p99} us")
print(f"{'  limit: database statements alone':40} {db:10.1f} {1e6 / db:9.0f}   (before {before['OrderStatements']:.1f}, after {after['OrderStatements']:.1f})")
print(f"{'  limit: loopback round trip 1 KB/100 B':40} {rtt:10.1f} {1e6 / rtt:9.0f}")
ratio = figure / limit
print(f"{'  ratio to the smaller limit':40} {ratio:10.3f}   goal >= 0.60 {'met' if ratio >= 0.6 else 'MISSED'}")
PY
exit $status
