#!/bin/sh
# Results out, end to end, against its limit measured in the same run:
#   figure  N 'Changed' sections (one per case) sent by the agent to lis-sim, an IS that
#           acknowledges each result at once; sections/s from the first "<Sent>" to the last;
#   limit   one section's send and record through the report model alone (bench/outbound_bench),
#           before and after, averaged.
#   bench/results-out.sh BUILD_DIR [N]
set -eu
build="$(cd "${1:?usage: $0 BUILD_DIR [N]}" && pwd)"
count="${2:-3000}"
dir="$(mktemp -d /tmp/orvane-resultsout.XXXXXX)"
pids=""
cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null; done
  rm -rf "$dir"
}
trap cleanup EXIT

limit() {
  "$build/bench/outbound_bench" --benchmark_filter='SectionStatements/SQLite' \
    --benchmark_out="$dir/$1.json" --benchmark_out_format=json >/dev/null 2>&1
}
limit before

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
is_port="$(free_port)"
database="$dir/zavuda.db"
# The schema the agent would create, then the pending rows.
sqlite3 "$database" <"$(dirname "$0")/../reportdb/schema-sqlite.sql"
python3 - "$database" "$count" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
n = int(sys.argv[2])
db.execute("INSERT INTO users (id, physician_id) VALUES ('ua', 'U1'), ('ub', 'U2')")
db.executemany("INSERT INTO report (report_id, report_type, status, state, onhis, attending_id, owner_id, patient_last) "
               "VALUES (?, 'SURG', '<Changed>', '<Sent>', 1, 'ua', 'ub', 'DOE')", [(f"OUT-{i}",) for i in range(n)])
db.executemany("INSERT INTO section (report_id, section_id, text, num_words, words, state, contributors, sent_to_lis) "
               "VALUES (?, 'DX', ?, 0, ' ', 'Changed', 'ua', 'N')",
               [(f"OUT-{i}", "Benign compound nevus.\r\nMargins free.") for i in range(n)])
db.commit()
PY

"$build/tools/lis-sim" serve "$is_port" >/dev/null 2>&1 &
pids="$!"
ln -s "$build/agent" "$dir/agent"
cat >"$dir/agent.ini" <<INI
lis_host = 127.0.0.1
lis_host_port = $is_port
lis_listen_port = 0
app_listen_port = 0
database = $database
INI
sleep 0.2
(cd "$dir" && exec ./agent /noserv >/dev/null 2>&1) &
pids="$pids $!"

sent() { sqlite3 "$database" "SELECT count(*) FROM section WHERE state = '<Sent>'"; }
first=""
i=0
while :; do
  n="$(sent)"
  now="$(date +%s.%N)"
  [ -z "$first" ] && [ "$n" -gt 0 ] && { first="$now"; first_n="$n"; }
  [ "$n" -ge "$count" ] && break
  i=$((i + 1)); [ $i -gt 6000 ] && { echo "only $n of $count sent" >&2; cat "$dir/agent.err" >&2; exit 1; }
  sleep 0.05
done
last="$now"
limit after

python3 - "$dir" "$count" "$first" "$first_n" "$last" <<'PY'
import json, sys
d, count, first, first_n, last = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])
rate = lambda w: json.load(open(f"{d}/{w}.json"))["benchmarks"][0]["items_per_second"]
b, a = rate("before"), rate("after")
limit = (a + b) / 2
figure = (count - first_n) / (last - first) if last > first else 0.0
print(f"{'results out, SQLite, ' + str(count) + ' sections':44} {'sections/s':>10}")
print(f"{'  agent to an IS that acknowledges at once':44} {figure:10.1f}")
print(f"{'  limit: send and record statements alone':44} {limit:10.1f}   (before {b:.1f}, after {a:.1f})")
ratio = figure / limit
print(f"{'  ratio':44} {ratio:10.3f}   goal >= 0.50 {'met' if ratio >= 0.5 else 'MISSED'}")
PY
