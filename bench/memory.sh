#!/bin/sh
# Resident memory of the agent against its limits: idle after start; after 10,000 orders over one
# connection and after 10,000 more (no growth between the two: the first 10,000 fill SQLite's page
# cache, which its cache_size caps at about 2 MB); and with 1,000 application connections held open
# at once. The agent runs on SQLite in a temporary directory.
#   bench/memory.sh BUILD_DIR
set -eu
build="$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)"
dir="$(mktemp -d /tmp/orvane-memory.XXXXXX)"
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
port="$(free_port)"
app_port="$(free_port)"
ln -s "$build/agent" "$dir/agent"
cat >"$dir/agent.ini" <<INI
lis_host = 127.0.0.1
lis_host_port = 9
lis_listen_port = $port
app_listen_port = $app_port
INI
# 1,000 application connections need more descriptors than the usual soft limit of 1,024.
ulimit -n 4096
(cd "$dir" && exec ./agent /noserv >/dev/null 2>&1) &
pid=$!
i=0
until grep -q "isserver: accepting IS clients" "$dir/agent.log" 2>/dev/null; do
  i=$((i + 1)); [ $i -gt 200 ] && { echo "agent did not start" >&2; cat "$dir/agent.err" >&2; exit 1; }
  sleep 0.05
done
sqlite3 "$dir/zavuda.db" <<SQL
INSERT INTO reportdef (report_type, section_id, status, status_priority) VALUES ('SURG', 'HIST', '', 99);
INSERT INTO users (id, physician_id) VALUES ('ua', 'U1'), ('ub', 'U2');
SQL
rss() { awk '/^VmRSS/ {print $2}' "/proc/$pid/status"; }

idle="$(rss)"
"$build/tools/orvane-load" -p "$port" -n 10000 -r M1- >/dev/null
after10k="$(rss)"
"$build/tools/orvane-load" -p "$port" -n 10000 -r M2- >/dev/null
after20k="$(rss)"
# Opens the connections, waits until the agent has accepted them all, reads its RSS, then closes.
connected="$(python3 - "$app_port" "$pid" <<'PY'
import socket, sys, time
port, pid = int(sys.argv[1]), sys.argv[2]
conns = []
for _ in range(1000):
    s = socket.create_connection(("127.0.0.1", port))
    conns.append(s)
def open_fds():
    import os
    return len(os.listdir(f"/proc/{pid}/fd"))
base = None
deadline = time.time() + 20
while time.time() < deadline:
    n = open_fds()
    if base is not None and n == base:
        break
    base = n
    time.sleep(0.5)
rss = [l.split()[1] for l in open(f"/proc/{pid}/status") if l.startswith("VmRSS")][0]
print(rss, open_fds())
for s in conns:
    s.close()
PY
)"
with1k="${connected% *}"
fds="${connected#* }"
kill -0 "$pid" || { echo "agent ended" >&2; exit 1; }

awk -v idle="$idle" -v a1="$after10k" -v a10="$after20k" -v c="$with1k" -v fds="$fds" 'BEGIN {
  printf "%-46s %10s %10s %7s\n", "resident memory against its limit", "figure", "limit", "ratio"
  printf "%-46s %8.1fMB %8.1fMB %7.2f  %s\n", "idle", idle/1024, 10, idle/1024/10, idle/1024 < 10 ? "met" : "MISSED"
  printf "%-46s %8.1fMB %8.1fMB %7.2f\n", "after 10,000 orders", a1/1024, 10, a1/1024/10
  printf "%-46s %8.1fMB %8.1fMB %7.2f  %s\n", "after 10,000 more (limit: after the first)", a10/1024, a1/1024, a10/a1, a10 <= a1 * 1.05 ? "met (no growth)" : "MISSED (grew)"
  printf "%-46s %8.1fMB %8.1fMB %7.2f  %s  (%d descriptors open)\n", "with 1,000 application connections", c/1024, 50, c/1024/50, c/1024 < 50 ? "met" : "MISSED", fds
}'
