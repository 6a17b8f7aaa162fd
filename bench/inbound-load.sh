#!/bin/sh
# End-to-end inbound throughput: runs the built agent in a temporary directory, sends N typical
# orders back to back over one connection with orvane-load, then checks that every order was
# stored whole (one header, one section and one part per order, nothing else).
#   bench/inbound-load.sh BUILD_DIR [N] [sqlite|postgresql]
# PostgreSQL needs a server: run it as  tools/with-postgres bench/inbound-load.sh BUILD_DIR N postgresql
# (WITH_POSTGRES_FSYNC=on for figures with durable commits, as SQLite's are).
# JOURNAL=off runs the agent without its message journal (default on).
set -eu
build="$(cd "${1:?usage: $0 BUILD_DIR [N] [sqlite|postgresql]}" && pwd)"
count="${2:-10000}"
engine="${3:-sqlite}"

dir="$(mktemp -d /tmp/orvane-load.XXXXXX)"
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  [ -n "${dbname:-}" ] && psql "$ORVANE_TEST_PG" -qc "DROP DATABASE IF EXISTS $dbname WITH (FORCE)" >/dev/null 2>&1
  rm -rf "$dir"
}
trap cleanup EXIT

port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
case "$engine" in
  sqlite)
    database="$dir/zavuda.db"
    sql() { sqlite3 "$database"; }
    ;;
  postgresql)
    : "${ORVANE_TEST_PG:?run under tools/with-postgres}"
    dbname="orvane_load_$$"
    psql "$ORVANE_TEST_PG" -qc "CREATE DATABASE $dbname" >/dev/null
    database="$ORVANE_TEST_PG dbname=$dbname"
    sql() { psql -qAt "$database"; }
    ;;
  *) echo "unknown engine $engine" >&2; exit 2 ;;
esac

ln -s "$build/agent" "$dir/agent"
cat >"$dir/agent.ini" <<EOF
lis_host = 127.0.0.1
lis_host_port = 9
lis_listen_port = $port
app_listen_port = 0
database = $database
journal = ${JOURNAL:-on}
EOF
(cd "$dir" && exec ./agent /noserv >/dev/null 2>&1) &
pid=$!
i=0
until grep -q "isserver: accepting IS clients" "$dir/agent.log" 2>/dev/null; do
  i=$((i + 1)); [ $i -gt 200 ] && { echo "agent did not start" >&2; cat "$dir/agent.err" >&2; exit 1; }
  sleep 0.05
done
sql <<EOF >/dev/null
INSERT INTO reportdef (report_type, section_id, status, status_priority) VALUES ('SURG', 'HIST', '', 99);
INSERT INTO users (id, physician_id) VALUES ('ua', 'U1'), ('ub', 'U2');
EOF

echo "engine $engine, $count orders, one connection:"
status=0
"$build/tools/orvane-load" -p "$port" -n "$count" -r L || status=$?

counts="$(echo "SELECT (SELECT count(*) FROM report WHERE status = '<Accessioned>' AND attending_id = 'ua'), (SELECT count(*) FROM section), (SELECT count(*) FROM part);" | sql | tr '|' ' ')"
echo "stored: headers, sections, parts = $counts"
[ "$counts" = "$count $count $count" ] || { echo "NOT all stored whole" >&2; status=1; }
exit $status
