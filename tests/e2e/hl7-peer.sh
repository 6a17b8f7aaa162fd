#!/bin/sh
# Runs hl7_peer.py with the system python3 and its python3-hl7 package, installing the package
# first when it is missing (needs root or sudo then).
#   hl7-peer.sh PORT ORDER_FILE
set -e
PY=/usr/bin/python3
if ! "$PY" -c "import hl7.client" 2>/dev/null; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq python3-hl7 >&2
fi
exec "$PY" "$(dirname "$0")/hl7_peer.py" "$@"
