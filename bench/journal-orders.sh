#!/bin/sh
# Orders in with the message journal on against the same agent with it off, in one run: rounds of
# N orders each (bench/inbound-load.sh), off and on in turn so that both see the same machine, and
# the ratio of the mean rates. Goal: on >= 0.90 of off.
#   bench/journal-orders.sh BUILD_DIR [N] [sqlite|postgresql] [ROUNDS]
# PostgreSQL: WITH_POSTGRES_FSYNC=on tools/with-postgres bench/journal-orders.sh BUILD_DIR N postgresql
set -eu
build="$(cd "${1:?usage: $0 BUILD_DIR [N] [sqlite|postgresql] [ROUNDS]}" && pwd)"
count="${2:-2000}"
engine="${3:-sqlite}"
rounds="${4:-3}"
here="$(cd "$(dirname "$0")" && pwd)"
off=""
on=""
i=0
while [ $i -lt "$rounds" ]; do
  for mode in off on; do
    rate="$(JOURNAL=$mode "$here/inbound-load.sh" "$build" "$count" "$engine" | sed -n 's/.* \([0-9.]*\) orders\/s.*/\1/p')"
    [ -n "$rate" ] || { echo "round $i journal $mode: no rate" >&2; exit 1; }
    echo "round $((i + 1)) journal $mode: $rate orders/s"
    if [ $mode = off ]; then off="$off $rate"; else on="$on $rate"; fi
  done
  i=$((i + 1))
done
python3 - "$engine" "$off" "$on" <<'PY'
import sys
engine, off, on = sys.argv[1], [float(x) for x in sys.argv[2].split()], [float(x) for x in sys.argv[3].split()]
mo, mn = sum(off) / len(off), sum(on) / len(on)
ratio = mn / mo
print(f"orders in, {engine}: journal off {mo:.1f} orders/s, on {mn:.1f} orders/s, ratio {ratio:.3f}  goal >= 0.90 {'met' if ratio >= 0.9 else 'MISSED'}")
PY
